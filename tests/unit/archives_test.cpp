// Unit tests of member time stamps read from ar archives: the name forms,
// the tables that are skipped, archives that cannot be read, and an archive
// rewritten between two queries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "radad.h"

namespace {

// One member header and its data, padded to an even length.
std::string Member(const std::string &name, unsigned long date, const std::string &data) {
  char hdr[61];
  snprintf(hdr, sizeof hdr, "%-16s%-12lu%-6d%-6d%-8o%-10zu`\n", name.c_str(), date, 0, 0, 0644, data.size());
  std::string m = std::string(hdr, 60) + data;
  if (data.size() & 1) m += '\n';
  return m;
}

class ArlibTest : public ::testing::Test {
 protected:
  std::string dir;
  int saved_namemax = 0;
  void SetUp() override {
    saved_namemax = NameMax;
    NameMax = 255;  // the library file is looked at
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/archives_testXXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    dir = tmpl;
    Glob_attr |= AT_SILENT;  // the fallback warning is not the subject here
  }
  void TearDown() override {
    Glob_attr &= ~AT_SILENT;
    NameMax = saved_namemax;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Writes an archive and gives it the modification time mtime.
  std::string Write(const std::string &name, const std::string &bytes, time_t mtime) {
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
    return path;
  }
  // The time stamp of a file last changed at the given second, in the unit
  // the rest of the program uses.
  ftime_t At(time_t seconds) {
    std::string path = Write("clock", "", seconds);
    return Do_stat(path.c_str(), nullptr, nullptr, TRUE);
  }
};

TEST_F(ArlibTest, MemberDatesInEveryNameForm) {
  std::string longnames = "a_long_member_name.o/\nanother_long_name.o/\n";
  std::string ar = "!<arch>\n" + Member("/", 0, std::string(9, 's')) + Member("/SYM64/", 0, "xy") +
                   Member("//", 0, longnames) + Member("short.o/", 1000, "odd") + Member("/0", 2000, "d") +
                   Member("/22", 3000, "") + Member("#1/8", 4000, "bsd_name" "data") + Member("plain.o", 5000, "");
  std::string lib = Write("lib.a", ar, 9000);
  struct {
    const char *member;
    time_t date;
  } cases[] = {{"short.o", 1000}, {"a_long_member_name.o", 2000}, {"another_long_name.o", 3000},
               {"bsd_name", 4000}, {"plain.o", 5000}};
  for (auto &c : cases) EXPECT_EQ(seek_arch(c.member, lib.c_str()), At(c.date)) << c.member;
  for (const char *absent : {"missing.o", "/", "SYM64", "//"})
    EXPECT_EQ(seek_arch(absent, lib.c_str()), (ftime_t)0) << absent;
}

TEST_F(ArlibTest, ZeroDateTakesTheLibraryTime) {
  std::string lib = Write("lib.a", "!<arch>\n" + Member("m.o/", 0, "x"), 7000);
  EXPECT_EQ(seek_arch("m.o", lib.c_str()), At(7000));
}

TEST_F(ArlibTest, UnreadableArchivesFallBackToTheLibraryTime) {
  std::string good = Member("m.o/", 1000, "data");
  std::string bad[] = {
      "",                                             // empty file
      "not an archive\n",                             // no magic
      "!<arch>\n" + good.substr(0, 40),               // header cut short
      "!<arch>\n" + good.substr(0, 62),               // data cut short
      "!<arch>\n" + Member("/99", 1000, "x"),         // long name without a table
      "!<arch>\n" + Member("m.o/", 1000, "x").replace(58, 2, "xx"),  // bad header end
  };
  int i = 0;
  for (auto &bytes : bad) {
    std::string lib = Write("bad" + std::to_string(i) + ".a", bytes, 6000 + i);
    EXPECT_EQ(seek_arch("m.o", lib.c_str()), At(6000 + i)) << "case " << i;
    i++;
  }
  EXPECT_EQ(seek_arch("m.o", (dir + "/none.a").c_str()), (ftime_t)0);  // no library yet: missing
}

TEST_F(ArlibTest, RewrittenArchiveIsReadAgain) {
  std::string lib = Write("lib.a", "!<arch>\n" + Member("m.o/", 1000, "x"), 8000);
  EXPECT_EQ(seek_arch("m.o", lib.c_str()), At(1000));
  Write("lib.a", "!<arch>\n" + Member("m.o/", 2000, "x"), 8001);
  EXPECT_EQ(seek_arch("m.o", lib.c_str()), At(2000));
}

}  // namespace
