// Unit tests of the system interface: argument vectors, results, files and temporary files.
#include <gtest/gtest.h>

#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "fixtures.h"
#include "radad.h"

namespace {

// Writable arrays rather than string literals, because a literal does not convert to the plain
// char * that these globals are given. Static storage keeps the pointers valid however long a
// global goes on pointing there.
static char kName[] = "radad";
static char kSh[] = "/bin/sh";
static char kFlags[] = "-c";
static char kMetas[] = ";|&<>$`\"'*?[]()";
static char kYes[] = "y";
static char kNo[] = "n";

// A scratch folder per test, entered for its duration.
class SysTest : public Scratch_folder_test {
 protected:
  // Being a member, the guard is built before SetUp changes the first global and destroyed after
  // the test body has ended, also when an ASSERT leaves the body early.
  Globals_guard guard_;
  // The base class goes first, so the test is already in its scratch folder. Every setting the
  // tests lean on is then given a fixed value, so that a test changes just what it is about and
  // does not depend on the tests run before it.
  void SetUp() override {
    Scratch_folder_test::SetUp();
    Pname = kName;
    Continue = 0;
    Verbose = 0;
    Glob_attr = 0;
    Error_count = 0;
    NameMax = 255;
    UseDirCache = kYes;
    Augmake = nullptr;
    Shell = kSh;
    Shell_flags = kFlags;
    GShell = nullptr;
    Shell_metas = kMetas;
  }
  // A bare target cell whose file name is name.
  CELLPTR cell(const char *name) { return Loose_cell(name); }
  // The time is set after fclose, because the buffered text reaches the file only then and would
  // move the modification time again. Access and modification time both become t, in whole
  // seconds.
  void write(const char *name, time_t t) {
    FILE *f = fopen(name, "w");
    fputs("x\n", f);
    fclose(f);
    struct utimbuf ut = {t, t};
    utime(name, &ut);
  }
  // F_OK asks just for presence, so this is true for a directory as well as for a file.
  bool exists(const char *name) { return access(name, F_OK) == 0; }
};

// Walks up to the null pointer that ends the vector and copies each word, so the result can be
// compared after the vector itself has been reused or changed.
std::vector<std::string> words(char **av) {
  std::vector<std::string> v;
  for (; *av; av++) v.push_back(*av);
  return v;
}

// A command run without a shell is cut at blanks and tabs alone. Quotes have no meaning there, so
// "a b" comes out as two words, each keeping its one quote character.
TEST_F(SysTest, DirectCommandsSplitAtBlanksAndTabsKeepingQuotes) {
  // The default metacharacters include the double quote, which occurs in this command and would
  // send it to the shell.
  Shell_metas = nullptr;
  char cmd[] = "  cc\t -c  \"a b\" x.c ";
  EXPECT_EQ(words(Pack_argv(0, 0, cmd)), (std::vector<std::string>{"cc", "-c", "\"a", "b\"", "x.c"}));
  EXPECT_EQ(Packed_shell, 0);
}

// 150 words exceed not only 64 but also twice that, 128, so a vector that could grow just once by
// doubling would fail here.
TEST_F(SysTest, ArgumentVectorGrowsPastSixtyFourWords) {
  std::string s;
  for (int i = 0; i < 150; i++) s += "w" + std::to_string(i) + " ";
  std::vector<char> buf(s.begin(), s.end());
  // The iterators of a std::string leave out its terminator, which has to be added for a C string.
  buf.push_back('\0');
  auto v = words(Pack_argv(0, 0, buf.data()));
  ASSERT_EQ(v.size(), 150u);
  EXPECT_EQ(v[149], "w149");
}

// Three ways to choose: a metacharacter in the text, a request through the second argument, and an
// empty command, which gives a vector that starts with its null end.
TEST_F(SysTest, ShellIsUsedForMetacharactersPrefixAndGroups) {
  char a[] = "echo a > f";
  EXPECT_EQ(words(Pack_argv(0, 0, a)), (std::vector<std::string>{"/bin/sh", "-c", "echo a > f"}));
  EXPECT_EQ(Packed_shell, 1);
  // This text has no metacharacter, so only the 1 in the call brings in the shell. With
  // Shell_flags null the flag word is left out altogether; an empty word in its place would be
  // taken by the shell as an argument.
  char b[] = "echo a";
  Shell_flags = nullptr;
  EXPECT_EQ(words(Pack_argv(0, 1, b)), (std::vector<std::string>{"/bin/sh", "echo a"}));
  char c[] = "";
  EXPECT_EQ(Pack_argv(0, 0, c)[0], nullptr);
}

TEST_F(SysTest, ContinuedFailureIsCountedMarkedAndReported) {
  Continue = 1;
  Verbose = VB_MAKE;
  CELLPTR t = cell("x");
  testing::internal::CaptureStderr();
  // The status has the form wait() gives: an exit code sits in the bits above the low eight, so 1
  // << 8 is exit code 1. The plain 9 of the next call is death by signal 9, reported the way
  // shells do, as 128 + 9 = 137.
  Handle_result(1 << 8, 0, 0, t);
  Handle_result(9, 0, 0, t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "radad:  Error code 1, while making 'x' (Ignored,Continuing)\n"
            "radad:  Error code 137, while making 'x' (Ignored,Continuing)\n");
  EXPECT_TRUE(t->ce_attr & AT_CMD_FAILED);
  EXPECT_EQ(Error_count, 2);
}

// Silence concerns the message only: the target is still marked as failed and the error counted,
// so the outcome of the run does not depend on what was printed.
TEST_F(SysTest, FailureUnderGlobalSilentStillMarksAndCounts) {
  Continue = 1;
  Verbose = VB_MAKE;
  Glob_attr = AT_SILENT;
  CELLPTR t = cell("x");
  testing::internal::CaptureStderr();
  Handle_result(2 << 8, 0, 0, t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(t->ce_attr & AT_CMD_FAILED);
  EXPECT_EQ(Error_count, 1);
}

// The second argument asks for the failure to be ignored. The loop tries this with Continue off
// and on, since neither setting may turn an ignored failure into a counted one.
TEST_F(SysTest, IgnoredFailureIsNeitherMarkedNorCounted) {
  CELLPTR t = cell("x");
  for (int k = 0; k < 2; k++) {
    Continue = k;
    testing::internal::CaptureStderr();
    Handle_result(1 << 8, 1, 0, t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no -v: silent
  }
  EXPECT_FALSE(t->ce_attr & AT_CMD_FAILED);
  EXPECT_EQ(Error_count, 0);
  // Status 0 is success and must leave the count alone even though nothing is ignored here.
  Handle_result(0, 0, 0, t);
  EXPECT_EQ(Error_count, 0);
}

// Which files a failure under -k removes: only those the recipe left behind, unless
// the user protected them; .ERRREMOVE always.
TEST_F(SysTest, FailedRecipeRemovesOnlyTheFilesItChanged) {
  Continue = 1;
  struct Row {
    const char *name;
    // AT_PRECIOUS alone protects a file. Together with AT_AUTO_PRECIOUS it does not, as the
    // protection then did not come from the user.
    t_attr attr;
    bool before;  // the file's time stamp was taken before the recipe
    int ignore;
    bool removed;
  } rows[] = {
      {"untouched", 0, true, 0, false},
      {"new", 0, false, 0, true},
      {"old_auto_precious", AT_PRECIOUS | AT_AUTO_PRECIOUS, false, 0, true},
      {"user_precious", AT_PRECIOUS, false, 0, false},
      {"ignored", 0, false, 1, false},
      {"errremove", AT_ERRREMOVE | AT_PRECIOUS, true, 1, true},
  };
  for (const Row &r : rows) {
    write(r.name, 1000000);
    CELLPTR t = cell(r.name);
    t->ce_attr = r.attr;
    // A ce_time equal to the stamp of the file on disk means the recipe left the file as it was.
    // With 0 the two differ, so the file counts as written by the recipe and may be removed.
    t->ce_time = r.before ? Ftime_from_seconds(1000000) : 0;
    testing::internal::CaptureStderr();
    Handle_result(1 << 8, r.ignore, 0, t);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exists(r.name), !r.removed) << r.name;
    // -k names a failure it did not ignore
    std::string named = r.ignore ? "" : "radad:  Error code 1, while making '" + std::string(r.name) + "' (Ignored,Continuing)\n";
    // The error line comes before the removal line. For example "new" gives both, "untouched" and
    // "user_precious" just the error, "errremove" just the removal because its failure is ignored,
    // and "ignored" nothing.
    EXPECT_EQ(err, named + (r.removed ? "radad:  '" + std::string(r.name) + "' removed.\n" : "")) << r.name;
  }
}

// With the third argument set, the half-made target is removed without either of the messages that
// an ordinary failure prints.
TEST_F(SysTest, InterruptedRecipeRemovesItsTargetSilently) {
  write("t", 1000000);
  CELLPTR t = cell("t");
  testing::internal::CaptureStderr();
  Handle_result(-1, 0, 1, t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(exists("t"));
}

// The folder d is empty, so the C library's remove() would delete it. Remove_file must report
// failure for it all the same, and success is the value 0.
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
  // The name has 20 characters, twice the limit, yet it is found while the directory cache is on.
  // Once UseDirCache is "n" the limit counts, and the same file reads as missing and cannot be
  // touched.
  NameMax = 10;
  EXPECT_EQ(Do_stat(longname.c_str(), nullptr, nullptr, 0), Ftime_from_seconds(1234567));
  UseDirCache = kNo;
  EXPECT_EQ(Do_stat(longname.c_str(), nullptr, nullptr, 0), 0u);
  EXPECT_NE(Do_touch(longname.c_str(), nullptr, nullptr), 0);
  NameMax = 255;
  EXPECT_EQ(Do_stat("missing", nullptr, nullptr, 0), 0u);
  EXPECT_NE(Do_touch("missing", nullptr, nullptr), 0);
  EXPECT_EQ(Do_touch(longname.c_str(), nullptr, nullptr), 0);
  // Do_touch has moved the stamp from 1234567 to the present. The five seconds allow for a slow
  // run and for the rounding of time() to whole seconds.
  EXPECT_GE(Do_stat(longname.c_str(), nullptr, nullptr, 0), Ftime_from_seconds(time(nullptr) - 5));

  // A name ending in a break character has that break as its last component.
  mkdir("d", 0755);
  static char brk[] = "/";
  char *saved_brk = DirBrkStr;
  DirBrkStr = brk;
  NameMax = 0;
  // The last component is "/" with length 1: too long for a limit of 0, just right for a limit of
  // 1.
  EXPECT_EQ(Do_stat("d/", nullptr, nullptr, 0), 0u);
  NameMax = 1;
  EXPECT_NE(Do_stat("d/", nullptr, nullptr, 0), 0u);
  DirBrkStr = saved_brk;
  NameMax = 255;
  // Shows that the folder has a time of its own, so that the 0 after Augmake is set can only come
  // from that switch.
  EXPECT_NE(Do_stat("d", nullptr, nullptr, 0), 0u);
  Augmake = kYes;
  EXPECT_EQ(Do_stat("d", nullptr, nullptr, 0), 0u);
}

TEST_F(SysTest, TimeStampsKeepNanosecondsAndTheirOrderBefore1970AndAfter2038) {
  // in increasing order; the printed seconds are those the second began at
  struct {
    // Half a second before 1970 is {-1, 500000000}, and its second is -1. Seconds are thus rounded
    // down and not towards zero, which would give 0.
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
  // Starting from 1 makes the first row prove that even a time in 1900 lies above the two low
  // values 0 and 1. Those are no points on the time scale, and Ftime_seconds hands them back
  // unchanged.
  ftime_t prev = 1;
  for (const auto &r : rows) {
    ftime_t t = Ftime_of(r.ts);
    EXPECT_GT(t, prev) << r.secs;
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
  // b is set one nanosecond after a. When the nanoseconds stand at 999999999 the step carries:
  // they become 0 and the seconds go up by one, since utimensat rejects a nanosecond count of
  // 1000000000.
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
  // An empty value must read back as an empty string. A null pointer would mean that the variable
  // is not set.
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
  EXPECT_EQ(s1.rfind(dir_ + "/mk", 0), 0u);
  // After the folder and its slash come 8 characters, the leading "mk" among them, and then the 3
  // of ".sh".
  EXPECT_EQ(s1.size(), dir_.size() + 1 + 8 + 3);
  EXPECT_EQ(s1.substr(s1.size() - 3), ".sh");
  EXPECT_STRNE(p1, p2);
  struct stat st;
  ASSERT_EQ(stat(p1, &st), 0);
  // Only the owner may read or write the file, which matters in a shared temporary folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(f1);
  close(f2);
  // A folder that does not exist gives a negative descriptor, as open() does, and does not end the
  // program.
  EXPECT_LT(Create_temp((dir_ + "/missing").c_str(), &p1, ""), 0);
}

TEST_F(SysTest, TempFilesWithSuffixComeWithCompanionAndGoTogether) {
  // Start_temp takes no folder, so the environment directs its files into the scratch folder,
  // where the test can look for them.
  setenv("TMPDIR", dir_.c_str(), 1);
  CELLPTR t = cell("t");
  char *name = nullptr;
  FILE *fp = Start_temp(".cmd", t, &name);
  ASSERT_NE(fp, nullptr);
  // Cutting the 4 characters of ".cmd" gives the companion's name. Both files must exist while the
  // target needs them, and both must go in one Unlink_temp_files call.
  std::string path = name, base = path.substr(0, path.size() - 4);
  EXPECT_TRUE(exists(path.c_str()));
  EXPECT_TRUE(exists(base.c_str()));
  fputs("data\n", fp);
  // The stream is closed before the files are unlinked, so no open handle is left when the list of
  // the target is emptied.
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
  // The path is copied before p is handed to Link_temp, so the checks below do not depend on what
  // happens to p from then on.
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
  // Lets the failing commands below return to the test, where their reports can be compared.
  Continue = 1;
  Verbose = VB_MAKE;
  char e[] = "echo  a\tb";
  char n[] = "echo -n a";
  char noop[] = "noop anything";
  testing::internal::CaptureStdout();
  runargv(t, 0, 0, 0, 0, e);
  runargv(t, 0, 0, 0, 0, n);
  runargv(t, 0, 0, 0, 0, noop);
  // The built-in echo joins its words with single blanks, whatever stood between them, and -n
  // drops the newline. The three commands thus print "a b\n", "a" and nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a b\na");
  // The $ is a metacharacter, so a shell runs this and kills itself through $$. Its death by
  // signal 9 has to arrive as 128 + 9 = 137.
  char killed[] = "kill -9 $$";
  char exit3[] = "exit 3";
  testing::internal::CaptureStderr();
  runargv(t, 0, 0, 0, 0, killed);
  // The text has no metacharacter, so the 1 before it is what asks for a shell; exit is a shell
  // built-in and not a program.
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
  // The links are built from last to first, because la needs the address of lb. Of the two times,
  // 100 and 300, the phony target takes the later one.
  LINK lb = {b, nullptr, 0}, la = {a, &lb, 0};
  t->ce_prq = &la;
  Update_time_stamp(t);
  EXPECT_EQ(t->ce_time, 300u);
  EXPECT_TRUE(t->ce_flag & CF_DONE);
  EXPECT_TRUE(t->ce_attr & AT_REMADE);

  // Taken before the updates and cut to whole seconds, so any stamp read from the clock afterwards
  // is at least this large. Without prerequisites a phony target has no time to inherit and gets
  // the current one.
  ftime_t now = Ftime_from_seconds(time(nullptr));
  CELLPTR lone = cell("lone");
  lone->ce_attr = AT_PHONY;
  Update_time_stamp(lone);
  EXPECT_GE(lone->ce_time, now);

  Trace = 1;
  CELLPTR traced = cell("no-such-file");
  Update_time_stamp(traced);
  // Put back right after the one call that needs it, ahead of the checks.
  Trace = 0;
  EXPECT_GE(traced->ce_time, now);
  EXPECT_TRUE(traced->ce_flag & CF_TIME_KNOWN);
}

}  // namespace
