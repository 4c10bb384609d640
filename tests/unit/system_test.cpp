// Unit tests of the system interface: argument vectors, files and temporary files.
#include <gtest/gtest.h>

#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures.h"
#include "radad.h"

namespace {

// Static arrays rather than literals, because the globals they are assigned to take writable char
// pointers and keep them after a test has ended.
static char kSh[] = "/bin/sh";
static char kFlags[] = "-c";
static char kMetas[] = ";|&<>$`\"'*?[]()";
static char kYes[] = "y";
static char kNo[] = "n";

// A scratch folder per test, entered for its duration.
class SysTest : public Run_folder_test {
 protected:
  // Tests overwrite these globals, often without putting them back. Setting them again before each
  // test keeps a short NameMax or a null Shell_metas from leaking into the next one.
  void SetUp() override {
    Run_folder_test::SetUp();
    NameMax = 255;
    UseDirCache = kYes;
    Augmake = nullptr;
    Shell = kSh;
    Shell_flags = kFlags;
    GShell = nullptr;
    Shell_metas = kMetas;
  }
};

// Stops at the null that must end the vector, and copies each word so the result does not depend
// on what later happens to that vector.
std::vector<std::string> words(char **av) {
  std::vector<std::string> v;
  for (; *av; av++) v.push_back(*av);
  return v;
}

TEST_F(SysTest, DirectCommandsSplitAtBlanksAndTabsKeepingQuotes) {
  // The double quote is listed in kMetas, so with that list in force this command would not be
  // split directly. Splitting ignores quoting: "a b" comes out as two words, each keeping its own
  // quote mark.
  Shell_metas = nullptr;
  char cmd[] = "  cc\t -c  \"a b\" x.c ";
  EXPECT_EQ(words(Pack_argv(0, 0, cmd)), (std::vector<std::string>{"cc", "-c", "\"a", "b\"", "x.c"}));
  EXPECT_EQ(Packed_shell, 0);
}

TEST_F(SysTest, ArgumentVectorGrowsPastSixtyFourWords) {
  std::string s;
  for (int i = 0; i < 150; i++) s += "w" + std::to_string(i) + " ";
  std::vector<char> buf(s.begin(), s.end());
  // The words were copied without a terminator, and Pack_argv needs a writable string that ends in
  // a null.
  buf.push_back('\0');
  auto v = words(Pack_argv(0, 0, buf.data()));
  ASSERT_EQ(v.size(), 150u);
  EXPECT_EQ(v[149], "w149");
}

TEST_F(SysTest, ShellIsUsedForMetacharactersPrefixAndGroups) {
  char a[] = "echo a > f";
  EXPECT_EQ(words(Pack_argv(0, 0, a)), (std::vector<std::string>{"/bin/sh", "-c", "echo a > f"}));
  EXPECT_EQ(Packed_shell, 1);
  char b[] = "echo a";
  // The command "echo a" holds no metacharacter, so here only the second argument, 1, brings in
  // the shell. Null flags are left out of the vector instead of becoming an empty word.
  Shell_flags = nullptr;
  EXPECT_EQ(words(Pack_argv(0, 1, b)), (std::vector<std::string>{"/bin/sh", "echo a"}));
  // An empty command gives a vector holding just its terminator, not a null vector.
  char c[] = "";
  EXPECT_EQ(Pack_argv(0, 0, c)[0], nullptr);
}

TEST_F(SysTest, RemoveFileRefusesMissingFilesAndDirectories) {
  mkdir("d", 0755);
  write("f", 1000000);
  EXPECT_NE(Remove_file("missing"), 0);
  EXPECT_NE(Remove_file("d"), 0);
  EXPECT_EQ(Remove_file("f"), 0);
  EXPECT_FALSE(exists("f"));
}

TEST_F(SysTest, TimeStampsHonourNameLengthCacheSwitchAndAugmake) {
  std::string longname(20, 'a');
  write(longname.c_str(), 1234567);
  // The name has 20 characters against a limit of 10, yet its time is still found: the limit
  // counts only once UseDirCache is "n", as the next lines show.
  NameMax = 10;
  EXPECT_EQ(Do_stat(longname.c_str(), nullptr, nullptr, 0), Ftime_from_seconds(1234567));
  UseDirCache = kNo;
  EXPECT_EQ(Do_stat(longname.c_str(), nullptr, nullptr, 0), 0u);
  EXPECT_NE(Do_touch(longname.c_str(), nullptr, nullptr), 0);
  NameMax = 255;
  EXPECT_EQ(Do_stat("missing", nullptr, nullptr, 0), 0u);
  EXPECT_NE(Do_touch("missing", nullptr, nullptr), 0);
  EXPECT_EQ(Do_touch(longname.c_str(), nullptr, nullptr), 0);
  // The five seconds of slack absorb rounding and any delay between the touch and this check.
  EXPECT_GE(Do_stat(longname.c_str(), nullptr, nullptr, 0), Ftime_from_seconds(time(nullptr) - 5));

  // A name ending in a break character has that break as its last component.
  mkdir("d", 0755);
  // UseDirCache is still "n", so the limit applies. With "/" as the break, the last component of
  // "d/" is "/" itself, one character long: refused at limit 0, accepted at limit 1.
  static char brk[] = "/";
  char *saved_brk = DirBrkStr;
  DirBrkStr = brk;
  NameMax = 0;
  EXPECT_EQ(Do_stat("d/", nullptr, nullptr, 0), 0u);
  NameMax = 1;
  EXPECT_NE(Do_stat("d/", nullptr, nullptr, 0), 0u);
  // SetUp above does not set DirBrkStr, so it is put back by hand.
  DirBrkStr = saved_brk;
  NameMax = 255;
  EXPECT_NE(Do_stat("d", nullptr, nullptr, 0), 0u);
  Augmake = kYes;
  EXPECT_EQ(Do_stat("d", nullptr, nullptr, 0), 0u);
}

TEST_F(SysTest, TimeStampsKeepNanosecondsAndTheirOrderBefore1970AndAfter2038) {
  // in increasing order; the printed seconds are those the second began at
  struct {
    struct timespec ts;
    long secs;
  } rows[] = {
      {{-2208988800, 0}, -2208988800},  // 1900
      {{-1, 500000000}, -1},
      {{0, 0}, 0},                      // exactly 1970: a time, not "missing"
      {{0, 1}, 0},
      {{1, 0}, 1},
      {{2147483647, 999999999}, 2147483647},
      {{2147483648, 0}, 2147483648},    // past 2038
      {{4294967296, 5}, 4294967296},    // past 2106
  };
  // Starting at 1 makes even the 1900 row prove that real times lie above the values 0 and 1,
  // which are therefore free for special use.
  ftime_t prev = 1;
  for (const auto &r : rows) {
    ftime_t t = Ftime_of(r.ts);
    EXPECT_GT(t, prev) << r.secs;
    // Seconds round down, not toward zero: {-1, 500000000} is half a second before 1970 and must
    // give -1, not 0.
    EXPECT_EQ(Ftime_seconds(t), r.secs);
    prev = t;
  }
  EXPECT_EQ(Ftime_seconds(0), 0);
  EXPECT_EQ(Ftime_seconds(1), 1);
  EXPECT_EQ(Ftime_from_seconds(-1), Ftime_of({-1, 0}));

  // A file's time is read to the nanosecond, and the clock is later than a
  // file just given the clock's time.
  write("a", 0);
  write("b", 0);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec ta[2] = {now, now}, tb[2] = {now, now};
  // One nanosecond later, with carry: 999999999 becomes 0 and the next line adds a second, since
  // utimensat rejects a nanosecond field of 1000000000.
  tb[0].tv_nsec = tb[1].tv_nsec = now.tv_nsec < 999999999 ? now.tv_nsec + 1 : 0;
  tb[0].tv_sec = tb[1].tv_sec = now.tv_nsec < 999999999 ? now.tv_sec : now.tv_sec + 1;
  ASSERT_EQ(utimensat(AT_FDCWD, "a", ta, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, "b", tb, 0), 0);
  EXPECT_EQ(Do_stat("a", nullptr, nullptr, 0), Ftime_of(now));
  EXPECT_EQ(Do_stat("b", nullptr, nullptr, 0), Ftime_of(now) + FTIME_STEP);
  EXPECT_GT(Do_time(), Do_stat("b", nullptr, nullptr, 0));
}

TEST_F(SysTest, EnvironmentWritesKeepEmptyValues) {
  EXPECT_EQ(Write_env_string("RADAD_SYS_X", ""), 0);
  // A variable set to an empty value must read back as an empty string; null would mean it is not
  // set.
  ASSERT_NE(Read_env_string("RADAD_SYS_X"), nullptr);
  EXPECT_STREQ(Read_env_string("RADAD_SYS_X"), "");
  Write_env_string("RADAD_SYS_X", "a b");
  EXPECT_STREQ(Read_env_string("RADAD_SYS_X"), "a b");
}

TEST_F(SysTest, CreateTempMakesNewPrivateFiles) {
  char *p1 = nullptr, *p2 = nullptr;
  int f1 = Create_temp(dir_.c_str(), &p1, ".sh");
  int f2 = Create_temp(dir_.c_str(), &p2, ".sh");
  ASSERT_GE(f1, 0);
  ASSERT_GE(f2, 0);
  std::string s1 = p1;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s1.rfind(dir_ + "/mk", 0), 0u);
  // One slash, eight characters of name counting the "mk", and three for ".sh".
  EXPECT_EQ(s1.size(), dir_.size() + 1 + 8 + 3);
  EXPECT_EQ(s1.substr(s1.size() - 3), ".sh");
  EXPECT_STRNE(p1, p2);
  struct stat st;
  ASSERT_EQ(stat(p1, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(f1);
  close(f2);
  EXPECT_LT(Create_temp((dir_ + "/missing").c_str(), &p1, ""), 0);
}

TEST_F(SysTest, TempFilesWithSuffixComeWithCompanionAndGoTogether) {
  setenv("TMPDIR", dir_.c_str(), 1);
  CELLPTR t = cell("t");
  char *name = nullptr;
  FILE *fp = Start_temp(".cmd", t, &name);
  ASSERT_NE(fp, nullptr);
  // Dropping the four characters of ".cmd" gives the companion's name. Both are copies, so the
  // checks after Unlink_temp_files do not read through name.
  std::string path = name, base = path.substr(0, path.size() - 4);
  EXPECT_TRUE(exists(path.c_str()));
  EXPECT_TRUE(exists(base.c_str()));
  fputs("data\n", fp);
  Close_temp(t, fp);
  Unlink_temp_files(t);
  EXPECT_FALSE(exists(path.c_str()));
  EXPECT_FALSE(exists(base.c_str()));
  EXPECT_EQ(t->ce_files, nullptr);
  unsetenv("TMPDIR");
}

TEST_F(SysTest, KeptTempFilesAreReportedAndLeft) {
  CELLPTR t = cell("t");
  char *p = nullptr;
  int fd = Create_temp(dir_.c_str(), &p, "");
  close(fd);
  std::string path = p;
  Link_temp(t, nullptr, p);
  Verbose = VB_KEEP_TEMP;
  testing::internal::CaptureStderr();
  Unlink_temp_files(t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "radad:  Left temp file [" + path + "]\n");
  EXPECT_TRUE(exists(path.c_str()));
}

TEST_F(SysTest, BuiltinsAndProgramsRunWithRealStatus) {
  CELLPTR t = cell("x");
  // Lets the failing commands below be reported and passed over, so the test can go on to the next
  // one.
  Continue = 1;
  Verbose = VB_MAKE;
  char e[] = "echo  a\tb";
  char n[] = "echo -n a";
  char noop[] = "noop anything";
  testing::internal::CaptureStdout();
  runargv(t, 0, 0, 0, 0, e);
  runargv(t, 0, 0, 0, 0, n);
  runargv(t, 0, 0, 0, 0, noop);
  // The builtin echo joins its words with single blanks, so two blanks and a tab shrink to "a b";
  // -n drops the newline and noop prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a b\na");
  // The shell kills itself with signal 9, reported as 128 + 9 = 137. The $ is in kMetas, which
  // sends the command to a shell.
  char killed[] = "kill -9 $$";
  char exit3[] = "exit 3";
  testing::internal::CaptureStderr();
  runargv(t, 0, 0, 0, 0, killed);
  runargv(t, 0, 0, 0, 1, exit3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "radad:  Error code 137, while making 'x' (Ignored,Continuing)\n"
            "radad:  Error code 3, while making 'x' (Ignored,Continuing)\n");
}

TEST_F(SysTest, PhonyAndTracedTargetsGetTimeStampsWithoutFiles) {
  CELLPTR t = cell("phony"), a = cell("a"), b = cell("b");
  t->ce_attr = AT_PHONY;
  a->ce_time = 100;
  b->ce_time = 300;
  // The list runs from a (100) to b (300), and the phony target, having no file, takes the newer
  // time, 300.
  LINK lb = {b, nullptr, 0, 0}, la = {a, &lb, 0, 0};
  t->ce_prq = &la;
  Update_time_stamp(t);
  EXPECT_EQ(t->ce_time, 300u);
  EXPECT_TRUE(t->ce_flag & CF_DONE);
  EXPECT_TRUE(t->ce_attr & AT_REMADE);

  // Cut to whole seconds, so a stamp taken later in the same second still passes the comparisons
  // below.
  ftime_t now = Ftime_from_seconds(time(nullptr));
  CELLPTR lone = cell("lone");
  lone->ce_attr = AT_PHONY;
  Update_time_stamp(lone);
  EXPECT_GE(lone->ce_time, now);

  Trace = 1;
  CELLPTR traced = cell("no-such-file");
  Update_time_stamp(traced);
  Trace = 0;
  EXPECT_GE(traced->ce_time, now);
  EXPECT_TRUE(traced->ce_flag & CF_TIME_KNOWN);
}

}  // namespace
