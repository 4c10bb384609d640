// Unit tests of the out-of-date decision of the update driver.  Every cell's
// time stamp is set by the test and marked known, so no file is ever read:
// the cells are a file system of their own, with times far in the past of
// the clock that stamps what is remade.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "radad.h"

namespace {

static char kName[] = "radad";

// Runs under -n, so that recipes are shown, never run; time stamps of
// remade cells come from the clock, not from files.
class MakeTest : public ::testing::Test {
 protected:
  Globals_guard guard_;
  void SetUp() override {
    Pname = kName;
    Trace = 1;
    Check = 0;
    Force = 0;
    Touch = 0;
    Verbose = 0;
    Glob_attr = 0;
    Augmake = nullptr;
  }
};

// A cell in no table whose file has time t (0: no file).  With a recipe
// ("echo NAME") it is a target; without one it is a plain file.
CELLPTR cell(const std::string &name, ftime_t t, bool target = true) {
  CELLPTR cp = Loose_cell(name);
  cp->ce_time = t;
  cp->ce_flag = CF_TIME_KNOWN;
  if (target) {
    std::string line = "echo " + name;
    cp->ce_recipe = Def_recipe(&line[0], NULL, FALSE, FALSE);
    cp->ce_flag |= CF_IS_TARGET;
  }
  return cp;
}

// Makes cp depend on each of prqs, in order.
void depends(CELLPTR cp, std::vector<CELLPTR> prqs) {
  for (CELLPTR p : prqs) Add_prerequisite(cp, p, FALSE, FALSE)->cl_flag |= LF_RECIPE_PRQ;
}

// Makes goal; returns the recipe lines shown, in order.
std::vector<std::string> make(CELLPTR goal, int *rval = nullptr) {
  testing::internal::CaptureStdout();
  int r = Make(goal, NULL);
  std::istringstream out(testing::internal::GetCapturedStdout());
  if (rval) *rval = r;
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

typedef std::vector<std::string> Lines;

// A target with two prerequisite files is remade when one is newer than it
// or when it is missing; equal times count as up to date.
TEST_F(MakeTest, TargetIsRemadeWhenAPrerequisiteIsNewer) {
  struct {
    ftime_t target, a, b;
    bool remade;
  } table[] = {
      {200, 100, 150, false}, {200, 300, 150, true}, {200, 150, 201, true},
      {200, 200, 200, false}, {0, 100, 100, true},
  };
  for (auto &row : table) {
    CELLPTR t = cell("t", row.target);
    depends(t, {cell("a", row.a, false), cell("b", row.b, false)});
    Lines want = row.remade ? Lines{"echo t"} : Lines{};
    EXPECT_EQ(make(t), want) << row.target << " " << row.a << " " << row.b;
    EXPECT_TRUE(t->ce_flag & CF_DONE);
  }
}

// A remade prerequisite takes the clock's time, which makes every target
// above it out of date in turn; prerequisites come first.
TEST_F(MakeTest, RemadePrerequisiteMakesItsUsersOutOfDate) {
  CELLPTR top = cell("top", 300), mid = cell("mid", 200), src = cell("src.c", 250, false);
  depends(top, {mid});
  depends(mid, {src});
  EXPECT_EQ(make(top), (Lines{"echo mid", "echo top"}));

  CELLPTR top2 = cell("top2", 300), mid2 = cell("mid2", 200), src2 = cell("src2.c", 100, false);
  depends(top2, {mid2});
  depends(mid2, {src2});
  EXPECT_EQ(make(top2), Lines{});
}

// A prerequisite shared by two others is made once.
TEST_F(MakeTest, SharedPrerequisiteIsMadeOnce) {
  CELLPTR t = cell("d_top", 500), l = cell("d_left", 400), r = cell("d_right", 400);
  CELLPTR s = cell("d_shared", 300);
  depends(t, {l, r});
  depends(l, {s});
  depends(r, {s});
  depends(s, {cell("d_src", 350, false)});
  EXPECT_EQ(make(t), (Lines{"echo d_shared", "echo d_left", "echo d_right", "echo d_top"}));
}

// -u remakes every target whatever the times; plain files stay as they are.
TEST_F(MakeTest, ForceRemakesTargetsThatAreCurrent) {
  Force = 1;
  CELLPTR t = cell("f_top", 300), m = cell("f_mid", 200);
  depends(t, {m});
  depends(m, {cell("f_src", 100, false)});
  EXPECT_EQ(make(t), (Lines{"echo f_mid", "echo f_top"}));
}

// -q shows nothing and answers -1 at the first target out of date.
TEST_F(MakeTest, QuestionAnswersWithoutShowingRecipes) {
  Check = 1;
  int rval = 0;
  CELLPTR cur = cell("q_cur", 300);
  depends(cur, {cell("q_src", 100, false)});
  EXPECT_EQ(make(cur, &rval), Lines{});
  EXPECT_EQ(rval, 0);
  EXPECT_TRUE(cur->ce_flag & CF_DONE);

  CELLPTR old = cell("q_old", 100);
  depends(old, {cell("q_new", 300, false)});
  EXPECT_EQ(make(old, &rval), Lines{});
  EXPECT_EQ(rval, -1);
  EXPECT_FALSE(old->ce_flag & CF_DONE);
}

// A missing file that no rule makes stops the run.
TEST_F(MakeTest, MissingFileWithoutRuleIsFatal) {
  CELLPTR t = cell("m_top", 300);
  depends(t, {cell("m_gone.c", 0, false)});
  EXPECT_DEATH(make(t), "'m_gone.c' not found, and can't be made");
}

}  // namespace
