// Unit tests of time stamps searched through .SOURCE lists: which file name a
// cell gets for each setfname mode, pretend-new cells, and remembered times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "globals_guard.h"
#include "radad.h"

namespace {

static char kName[] = "radad";
static char kBreaks[] = "/\\:";
static char kSlash[] = "/";

class StatTest : public ::testing::Test {
 protected:
  Globals_guard guard_;
  static std::string dir;  // holds src/, the first directory of .SOURCE.zq

  static void SetUpTestSuite() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/timestamps_testXXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    dir = tmpl;
    mkdir((dir + "/src").c_str(), 0755);
    DirBrkStr = kBreaks;
    DirSepStr = kSlash;
    // .SOURCE.zq : <dir>/src .NULL
    CELLPTR list = Cell(".SOURCE.zq");
    Add_prerequisite(list, Cell(dir + "/src"), FALSE, FALSE);
    Add_prerequisite(list, Cell(".NULL"), FALSE, FALSE);
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void SetUp() override {
    Pname = kName;
    DirBrkStr = kBreaks;
    DirSepStr = kSlash;
    NameMax = 255;
    UseDirCache = NULL;
    Verbose = 0;
    Stat_cache_clear();
  }
  static CELLPTR Cell(const std::string &name) {
    std::string n = name;
    return Def_cell(&n[0]);
  }
  static void Make_file(const std::string &path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  static std::string Src(const char *name) { return dir + "/src/" + name; }
};

std::string StatTest::dir;

TEST_F(StatTest, FoundFileGivesItsPathAndTime) {
  Make_file(Src("st1.zq"));
  CELLPTR cp = Cell("st1.zq");
  Stat_target(cp, 1, FALSE);
  EXPECT_NE(cp->ce_time, 0u);
  EXPECT_TRUE(cp->ce_flag & CF_TIME_KNOWN);
  EXPECT_STREQ(cp->ce_fname, Src("st1.zq").c_str());
  EXPECT_TRUE(cp->ce_attr & AT_OWNS_FNAME);
}

TEST_F(StatTest, FileFoundNowhereModes) {
  // setfname 1: the first candidate becomes the file name.
  CELLPTR a = Cell("st2.zq");
  Stat_target(a, 1, FALSE);
  EXPECT_EQ(a->ce_time, 0u);
  EXPECT_FALSE(a->ce_flag & CF_TIME_KNOWN);
  EXPECT_STREQ(a->ce_fname, Src("st2.zq").c_str());

  // setfname -1: a file still missing keeps the name it had.
  Stat_target(a, -1, TRUE);
  EXPECT_STREQ(a->ce_fname, Src("st2.zq").c_str());

  // setfname 0: the file name is never touched.
  CELLPTR b = Cell("st3.zq");
  Stat_target(b, 0, FALSE);
  EXPECT_EQ(b->ce_fname, b->ce_name->ht_name);
}

TEST_F(StatTest, FoundAfterRecipeUpdatesName) {
  CELLPTR cp = Cell("st4.zq");
  Stat_target(cp, 1, FALSE);
  ASSERT_EQ(cp->ce_time, 0u);
  Make_file("st4.zq");  // made in the current directory, found through .NULL
  Stat_target(cp, -1, TRUE);
  unlink("st4.zq");
  EXPECT_NE(cp->ce_time, 0u);
  EXPECT_EQ(cp->ce_fname, cp->ce_name->ht_name);
  EXPECT_FALSE(cp->ce_attr & AT_OWNS_FNAME);
}

TEST_F(StatTest, TimesAreRememberedUntilCleared) {
  CELLPTR a = Cell("st5.zq");
  Stat_target(a, 0, FALSE);
  EXPECT_EQ(a->ce_time, 0u);
  Make_file(Src("st5.zq"));
  Stat_target(a, 0, FALSE);
  EXPECT_EQ(a->ce_time, 0u) << "read again although no command ran";
  Stat_cache_clear();
  Stat_target(a, 0, FALSE);
  EXPECT_NE(a->ce_time, 0u);
}

TEST_F(StatTest, PretendNewOnlyForExistingFiles) {
  Make_file(Src("st6.zq"));
  CELLPTR old = Cell("st6.zq");
  old->ce_attr |= AT_PRETEND_NEW;
  ftime_t before = Do_time();
  Stat_target(old, 1, FALSE);
  EXPECT_GE(old->ce_time, before);

  CELLPTR missing = Cell("st7.zq");
  missing->ce_attr |= AT_PRETEND_NEW;
  Stat_target(missing, 1, FALSE);
  EXPECT_EQ(missing->ce_time, 0u);
}

}  // namespace
