// Unit tests of the state file: its records as written, read back, checked
// against a target's expanded recipe, and kept or dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "radad.h"

namespace {

static char kName[] = "radad";

typedef std::vector<std::string> Lines;

// A scratch folder per test, entered for its duration, holding the state
// file st.txt; the records are forgotten afterwards.
class StateTest : public Scratch_folder_test {
 protected:
  Globals_guard guard_;
  void SetUp() override {
    Scratch_folder_test::SetUp();
    Pname = kName;
    Trace = 0;
    Glob_attr = 0;
    Verbose = 0;
    char file[] = "st.txt";
    Def_macro(".KEEP_STATE", file, MF_NO_EXPAND | MF_OVERRIDE | MF_QUIET_REDEF);
    Clear_state();
  }
  void TearDown() override {
    Clear_state();
    Scratch_folder_test::TearDown();
  }
};

// Gives cp the one recipe line line.
void set_recipe(CELLPTR cp, const char *line) {
  std::string l = line;
  cp->ce_recipe = Def_recipe(&l[0], NULL, FALSE, FALSE);
}

// The target cell name (in the name table) with the one recipe line line.
CELLPTR target(const char *name, const char *line) {
  std::string n = name;
  CELLPTR cp = Def_cell(&n[0]);
  set_recipe(cp, line);
  return cp;
}

// Check_state of cp's own recipe, without keeping the new key.
int compare(CELLPTR cp) {
  STRINGPTR recipes[1] = {cp->ce_recipe};
  return Check_state(cp, recipes, 1);
}

// Check_state of cp's own recipe, cp then made or found current.
int check(CELLPTR cp) {
  int changed = compare(cp);
  Commit_state(cp);
  return changed;
}

// The lines of file name; empty when there is none.
Lines lines_of(const char *name) {
  std::ifstream in(name);
  Lines out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The state file written by this run, then read back as by the next run.
void write_and_reread() {
  Write_state();
  Clear_state();
  char file[] = "st.txt";
  Def_macro(".KEEP_STATE", file, MF_NO_EXPAND | MF_OVERRIDE | MF_QUIET_REDEF);
  Read_state();
}

// The directory key of the records of this run.
std::string dir_key() {
  uint32 key;
  Hash(Pwd ? Pwd : "", &key);
  return std::to_string(key);
}

// A record is four lines after the width line: name, :: ordinal, directory
// key, recipe key.  A target is recorded when first checked, and out of date
// in a later run only when its expanded recipe changed.
TEST_F(StateTest, RecordsSurviveTheFileAndFollowTheRecipe) {
  Read_state();
  CELLPTR cp = target("st_a.o", "cc -O st_a.c");
  EXPECT_FALSE(check(cp));
  write_and_reread();
  Lines file = lines_of("st.txt");
  ASSERT_EQ(file.size(), 5u);
  EXPECT_EQ(file[0], "20");
  EXPECT_EQ(file[1], "st_a.o");
  EXPECT_EQ(file[2], "0");
  EXPECT_EQ(file[3], dir_key());

  EXPECT_FALSE(check(cp));
  set_recipe(cp, "cc -O2 st_a.c");
  EXPECT_TRUE(check(cp));
  EXPECT_FALSE(check(cp)) << "the record follows the new recipe";
  write_and_reread();
  EXPECT_FALSE(check(cp)) << "and so does the file";
  EXPECT_NE(lines_of("st.txt")[4], file[4]);
}

// Each :: ordinal and each directory has a record of its own.
TEST_F(StateTest, OrdinalAndDirectorySeparateRecords) {
  Read_state();
  CELLPTR cp = target("st_b", "echo one");
  EXPECT_FALSE(check(cp));
  cp->ce_count = 1;
  set_recipe(cp, "echo two");
  EXPECT_FALSE(check(cp)) << "a new record for the ordinal";
  char *pwd = Pwd;
  static char other[] = "/elsewhere";
  Pwd = other;
  cp->ce_count = 0;
  set_recipe(cp, "echo three");
  EXPECT_FALSE(check(cp)) << "a new record for the directory";
  Pwd = pwd;
  write_and_reread();
  EXPECT_EQ(lines_of("st.txt").size(), 13u);
  set_recipe(cp, "echo one");
  EXPECT_FALSE(check(cp));
  cp->ce_count = 1;
  set_recipe(cp, "echo two");
  EXPECT_FALSE(check(cp));
  set_recipe(cp, "echo one");
  EXPECT_TRUE(check(cp));
}

// The longest name widens the first line.
TEST_F(StateTest, WidthLineFollowsTheLongestName) {
  Read_state();
  check(target("st_a_rather_long_target_name", "true"));
  Write_state();
  EXPECT_EQ(lines_of("st.txt")[0], std::to_string(strlen("st_a_rather_long_target_name") + 2));
}

// Lines that do not make a record are skipped one at a time, so a good
// record after them is still found; a file without width line is read from
// its start.  Records of names this run does not know are not written again.
TEST_F(StateTest, DamagedLinesAreSkippedAndGoodRecordsKept) {
  Read_state();
  CELLPTR cp = target("st_c.o", "cc st_c.c");
  check(cp);
  Write_state();
  Lines good = lines_of("st.txt");
  ASSERT_EQ(good.size(), 5u);
  for (const std::string &head : {std::string("20\nbad\nx\n1\n2\n"), std::string("")}) {
    std::ofstream out("st.txt");
    out << head;
    for (size_t i = 1; i < good.size(); i++) out << good[i] << "\n";
    out << "st_unknown_name\n0\n1\n2\n";
    out.close();
    Clear_state();
    char file[] = "st.txt";
    Def_macro(".KEEP_STATE", file, MF_NO_EXPAND | MF_OVERRIDE | MF_QUIET_REDEF);
    Read_state();
    set_recipe(cp, "cc -g st_c.c");
    EXPECT_TRUE(check(cp)) << "the record was read after: " << head;
  }
  Write_state();
  Lines now = lines_of("st.txt");
  EXPECT_EQ(now.size(), 5u);
  EXPECT_EQ(std::find(now.begin(), now.end(), "st_unknown_name"), now.end());
}

// A new key is kept only once the target is current: a target whose recipe
// did not complete keeps its old record, or gets none.
TEST_F(StateTest, KeyIsKeptOnlyOnceTheTargetIsCurrent) {
  Read_state();
  CELLPTR cp = target("st_d.o", "cc st_d.c");
  CELLPTR fresh = target("st_e.o", "cc st_e.c");
  check(cp);
  write_and_reread();
  set_recipe(cp, "cc -g st_d.c");
  EXPECT_TRUE(compare(cp));
  EXPECT_FALSE(compare(fresh));
  Forget_state(cp);
  Forget_state(fresh);
  EXPECT_TRUE(compare(cp)) << "the old key stays";
  Forget_state(cp);
  check(target("st_f.o", "cc st_f.c"));  // the file is written again
  write_and_reread();
  EXPECT_TRUE(compare(cp));
  Lines file = lines_of("st.txt");
  EXPECT_EQ(file.size(), 9u);
  EXPECT_EQ(std::find(file.begin(), file.end(), "st_e.o"), file.end()) << "no record for the target never made";
}

// Phony and .NOSTATE targets, and every target under -n, get no record.
TEST_F(StateTest, PhonyNostateAndTraceKeepNoRecord) {
  Read_state();
  CELLPTR phony = target("st_phony", "echo");
  phony->ce_attr |= AT_PHONY;
  CELLPTR nostate = target("st_nostate", "echo");
  nostate->ce_attr |= AT_NOSTATE;
  EXPECT_FALSE(check(phony));
  EXPECT_FALSE(check(nostate));
  Write_state();
  EXPECT_EQ(access("st.txt", F_OK), -1) << "nothing was recorded";

  Trace = 1;
  EXPECT_FALSE(check(target("st_traced", "echo")));
  Write_state();
  EXPECT_EQ(access("st.txt", F_OK), -1);
}

}  // namespace
