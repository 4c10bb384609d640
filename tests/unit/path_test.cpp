// Unit tests of the path helpers: suffix, last component, joining and cleaning.
#include <gtest/gtest.h>

#include <string>

#include "globals_guard.h"
#include "radad.h"

namespace {

// Holds the results of the path helpers against literal tables, with the directory characters
// fixed through two globals. SetUp points DirBrkStr and DirSepStr at these arrays before each
// test, so a test may set them to null without harm to the next. Build_path hands out one shared
// buffer, so a result has to be compared or copied before the next call.
static char kBrk[] = "/\\:";
static char kSep[] = "/";

// Runs each test with the start-up directory characters.
class PathTest : public ::testing::Test {
 protected:
  Globals_guard guard_;
  void SetUp() override {
    DirBrkStr = kBrk;
    DirSepStr = kSep;
  }
};

TEST_F(PathTest, GetSuffix) {
  char a[] = "a.b.c", b[] = "abc";
  // The last dot counts and belongs to the suffix: the result points into the argument, at ".c".
  EXPECT_EQ(Get_suffix(a), a + 3);
  EXPECT_STREQ(Get_suffix(b), ".NULL");
  EXPECT_STREQ(Get_suffix(nullptr), ".NULL");
}

TEST_F(PathTest, Basename) {
  // Trailing separators are themselves the last component, so "a/b/" yields "/" and not "b".
  struct { const char *path, *want; } cases[] = {
      {"a/b", "b"}, {"c:x", "x"}, {"a/b/", "/"}, {"a/b//", "//"},
      {"/", "/"}, {"//", "//"}, {"", ""}, {"plain", "plain"}, {"a\\b", "b"},
  };
  for (auto &c : cases) {
    std::string buf = c.path;
    char *p = &buf[0];
    EXPECT_STREQ(Basename(p), c.want) << c.path;
  }
  EXPECT_EQ(Basename(nullptr), nullptr);
}

TEST_F(PathTest, BuildPathJoinsAndCleans) {
  // A leading ".." in the name takes away the directory's last component, "a/b" with "../c" giving
  // "a/c", but a name that is only ".." is appended as it stands.
  struct { const char *dir, *name, *want; } cases[] = {
      {"a/b", "../c", "a/c"},
      {"x", "./b/c", "x/b/c"},
      {"a", "./c", "a/./c"},
      {"a/b", "..", "a/b/.."},
      {"c:", "x", "c:x"},
      {nullptr, "/x", "x"},
      {"d", "/x", "d/x"},
      {"d/", "x", "d/x"},
      {"", "", ""},
      {nullptr, nullptr, ""},
      {"dir", nullptr, "dir/"},
      {"a/b/c", "../../d/e", "a/d/e"},
      {"../a", "../b/c", "../b/c"},
      {"./a", "b/c", "a/b/c"},
  };
  for (auto &c : cases)
    EXPECT_STREQ(Build_path(c.dir, c.name), c.want) << (c.dir ? c.dir : "<null>") << " + " << (c.name ? c.name : "<null>");
}

TEST_F(PathTest, BuildPathBufferIsSharedAndGrows) {
  std::string longdir(5000, 'd');
  char *p1 = Build_path(longdir.c_str(), "x");
  EXPECT_EQ(std::string(p1), longdir + "/x");
  char *p2 = Build_path("a", "b");
  EXPECT_EQ(p1, p2);
  EXPECT_STREQ(p2, "a/b");
}

TEST_F(PathTest, BuildPathTakesItsOwnEarlierResult) {
  char *p = Build_path("a", "b");
  EXPECT_STREQ(Build_path(p, "c"), "a/b/c");
  p = Build_path("x", "y");
  std::string longname(3000, 'n');
  // Here p lies in the very buffer being written, and the long name may force that buffer to grow.
  EXPECT_EQ(std::string(Build_path(p, longname.c_str())), "x/y/" + longname);
  p = Build_path("q", "../r");
  EXPECT_STREQ(Build_path("s", p), "s/r");
}

TEST_F(PathTest, EmptyDirectoryStringsReadAsEmpty) {
  DirSepStr = nullptr;
  EXPECT_STREQ(Build_path("a", "b"), "ab");
  DirBrkStr = nullptr;
  char p[] = "a/b";
  // Without break characters the whole text is one component.
  EXPECT_EQ(Basename(p), p);
}

TEST_F(PathTest, IfRootPath) {
  EXPECT_EQ(If_root_path("/x"), 1);
  EXPECT_EQ(If_root_path("/"), 1);
  EXPECT_EQ(If_root_path("x/y"), 0);
  EXPECT_EQ(If_root_path("c:x"), 0);
  EXPECT_EQ(If_root_path("1:x"), 0);
  EXPECT_EQ(If_root_path(""), 0);
  // Any directory-break character at the start roots a name, "/" always.
  EXPECT_EQ(If_root_path("\\x"), 1);
  EXPECT_EQ(If_root_path(":x"), 1);
  DirBrkStr = nullptr;
  EXPECT_EQ(If_root_path("\\x"), 0);
  EXPECT_EQ(If_root_path("/x"), 1);
}

}  // namespace
