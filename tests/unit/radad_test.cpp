// The stack of open makefiles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "globals_guard.h"
#include "radad.h"

namespace {

// Drives the stack of open makefiles through Openfile and Closefile, and Search_file, which opens
// the file that a macro or environment variable names. Opening pushes a file and closing pops it,
// and the line number and the INC macros have to follow both ways. Temporary files are made in the
// current directory and noted in a list; after each test the stack is emptied first, then the
// listed files are removed.
struct DriverFileStack : ::testing::Test {
  Globals_guard guard_;
  std::vector<std::string> made;
  void SetUp() override { Pname = (char *)"radad"; }
  void TearDown() override {
    // Closefile returns the file beneath the one it closed, and null once none is left, so the
    // loop also ends at once on an empty stack.
    while (Closefile() != NULL) {
    }
    for (auto &f : made) unlink(f.c_str());
  }
  std::string make_file() {
    char path[] = "filestack_XXXXXX";
    int fd = mkstemp(path);
    // Only the name is wanted; the file stays behind, empty, for Openfile to open.
    close(fd);
    made.push_back(path);
    return path;
  }
  static std::string macro(const char *name) {
    HASHPTR hp = Get_name(name, Macs, FALSE);
    // A macro that does not exist and one without a value both read as "", so a test that must
    // tell them apart looks at the entry itself.
    return (hp && hp->ht_value) ? hp->ht_value : "";
  }
};

TEST_F(DriverFileStack, DashIsStandardInputAndIsNeverClosed) {
  EXPECT_EQ(Openfile("-", FALSE, TRUE), stdin);
  EXPECT_STREQ(Filename(), "stdin");
  EXPECT_EQ(Closefile(), nullptr);
  EXPECT_EQ(fileno(stdin), 0);  // still open
  EXPECT_EQ(Filename(), nullptr);
}

TEST_F(DriverFileStack, LineNumberAndMacrosFollowTheStack) {
  std::string outer = make_file(), inner = make_file();
  FILE *fo = Openfile(outer.c_str(), FALSE, TRUE);
  Line_number = 7;
  Openfile(inner.c_str(), FALSE, TRUE);
  // The outer file's 7 is put aside while the inner one counts from 0, and comes back when the
  // inner one is closed.
  EXPECT_EQ(Line_number, 0);
  EXPECT_EQ(Nestlevel(), 2);
  EXPECT_EQ(macro("INCDEPTH"), "2");
  EXPECT_EQ(macro("INCFILENAME"), inner);

  EXPECT_EQ(Closefile(), fo);
  EXPECT_EQ(Line_number, 7);
  EXPECT_EQ(macro("INCFILENAME"), outer);
  EXPECT_EQ(Closefile(), nullptr);
  EXPECT_EQ(Line_number, 0);
  EXPECT_EQ(macro("INCDEPTH"), "0");
  HASHPTR hp = Get_name("INCFILENAME", Macs, FALSE);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->ht_value, nullptr);
  EXPECT_TRUE(hp->ht_flag & MF_PRIVATE);
}

TEST_F(DriverFileStack, MissingOrEmptyNamesWithoutErrReturnNull) {
  EXPECT_EQ(Openfile("no/such/file", FALSE, FALSE), nullptr);
  EXPECT_EQ(Openfile("", FALSE, FALSE), nullptr);
  EXPECT_EQ(Openfile(NULL, FALSE, FALSE), nullptr);
  EXPECT_EQ(Nestlevel(), 0);
}

TEST_F(DriverFileStack, FailuresWithErrAreFatal) {
  EXPECT_EXIT(Openfile("no/such/file", FALSE, TRUE), ::testing::ExitedWithCode(255),
              "Error -- File no/such/file not found");
  EXPECT_EXIT(Openfile("no/such/dir/out", TRUE, TRUE), ::testing::ExitedWithCode(255),
              "Error -- Cannot open file no/such/dir/out for write");
  EXPECT_EXIT(Openfile("", FALSE, TRUE), ::testing::ExitedWithCode(255),
              "Error -- Openfile:  NIL filename");
}

TEST_F(DriverFileStack, TenFilesNestTheEleventhIsFatal) {
  std::string f = make_file();
  // One file may be open many times over; the limit counts levels, not distinct names.
  for (int i = 0; i < MAX_INC_DEPTH; i++) ASSERT_NE(Openfile(f.c_str(), FALSE, TRUE), nullptr);
  EXPECT_EXIT(Openfile(f.c_str(), FALSE, TRUE), ::testing::ExitedWithCode(255),
              "Too many open files. Max nesting level is 10.");
}

TEST_F(DriverFileStack, SearchFilePrefersCommandLineThenEnvironmentThenMacro) {
  std::string cmd = make_file(), env = make_file(), mac = make_file();
  std::string v = mac;
  Def_macro("SF_TEST", &v[0], 0);
  setenv("SF_TEST", env.c_str(), 1);
  char *name = NULL;
  // The environment wins over a macro defined with no flags.
  FILE *f = Search_file("SF_TEST", &name);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(name, env.c_str());
  Closefile();
  free(name);

  unsetenv("SF_TEST");
  f = Search_file("SF_TEST", &name);
  EXPECT_STREQ(name, mac.c_str());
  Closefile();
  free(name);

  setenv("SF_TEST", env.c_str(), 1);
  v = cmd;
  // With these two flags the macro wins over the environment, which is set again just above to
  // prove it.
  Def_macro("SF_TEST", &v[0], MF_PROTECTED | MF_OVERRIDE);
  f = Search_file("SF_TEST", &name);
  EXPECT_STREQ(name, cmd.c_str());
  Closefile();
  free(name);
  unsetenv("SF_TEST");
}

TEST_F(DriverFileStack, SearchFileReportsTheLastNameTried) {
  std::string v = "no/such/startup.mk";
  Def_macro("SF_MISSING", &v[0], 0);
  char *name = NULL;
  EXPECT_EQ(Search_file("SF_MISSING", &name), nullptr);
  EXPECT_STREQ(name, "no/such/startup.mk");
  // The name is the caller's to free even when no file was opened.
  free(name);
}

TEST_F(DriverFileStack, SearchFileSkipsAnEmptyMacroAfterTheEnvironment) {
  // The environment's name is kept even when that file does not exist yet.
  std::string v;
  Def_macro("SF_EMPTY", &v[0], 0);
  setenv("SF_EMPTY", "no/such/state", 1);
  char *name = NULL;
  EXPECT_EQ(Search_file("SF_EMPTY", &name), nullptr);
  EXPECT_STREQ(name, "no/such/state");
  free(name);
  unsetenv("SF_EMPTY");
  // name still holds the freed pointer here, so the null below shows that Search_file sets it even
  // when it has no name to try.
  EXPECT_EQ(Search_file("SF_EMPTY", &name), nullptr);
  EXPECT_EQ(name, nullptr);
}

}  // namespace
