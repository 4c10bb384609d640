// Unit tests of inference: which %-rule makes a target without recipe, and
// the chain of intermediate cells written into the graph.  Files are cells
// whose time is set and marked known, so no file is looked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "radad.h"

namespace {

class InferTest : public Makefile_test {
 protected:
  void SetUp() override {
    Makefile_test::SetUp();
    Transitive = 1;
    Prep = 0;
  }
};

// The cell of name, made when new, whose file has time t (0: no file).
CELLPTR file(const std::string &name, ftime_t t) {
  std::string copy = name;
  CELLPTR cp = Def_cell(&copy[0]);
  cp->ce_time = t;
  cp->ce_flag |= CF_TIME_KNOWN;
  return cp;
}

// Infers the recipe of the target name (a cell without file).
CELLPTR infer(const std::string &name) {
  CELLPTR cp = file(name, 0);
  Infer_recipe(cp, NULL);
  return cp;
}

// The names of cp's prerequisites, in order.
std::vector<std::string> prq(CELLPTR cp) {
  std::vector<std::string> out;
  for (LINKPTR lp = cp->ce_prq; lp; lp = lp->cl_next) out.push_back(lp->cl_prq->ce_name->ht_name);
  return out;
}

// The first recipe line of cp, "<none>" without recipe.
std::string recipe(CELLPTR cp) { return cp->ce_recipe ? cp->ce_recipe->st_string : "<none>"; }

typedef std::vector<std::string> Names;

// Of two rules for one pattern, the one whose prerequisite exists is used,
// with the stem as $* and the prerequisite as a recipe prerequisite.
TEST_F(InferTest, RuleWhosePrerequisiteExistsIsUsed) {
  ASSERT_TRUE(Parse_text("%.o1 : %.c1\n\tcc-rule\n%.o1 : %.f1\n\tf77-rule\n"));
  file("x.c1", 0);
  file("x.f1", 100);
  file("y.c1", 100);
  file("y.f1", 0);
  CELLPTR x = infer("x.o1"), y = infer("y.o1");
  EXPECT_EQ(prq(x), Names{"x.f1"});
  EXPECT_EQ(recipe(x), "f77-rule");
  EXPECT_STREQ(x->ce_per, "x");
  EXPECT_TRUE(x->ce_prq->cl_flag & LF_RECIPE_PRQ);
  EXPECT_EQ(prq(y), Names{"y.c1"});
  EXPECT_EQ(recipe(y), "cc-rule");
}

// A prerequisite that exists is preferred to one that only has a rule; when
// none exists, a rule with a prerequisite to one without.
TEST_F(InferTest, ExistingFileThenRuleWithPrerequisiteIsPreferred) {
  ASSERT_TRUE(Parse_text("%.o2 : %.c2\n\tcc-rule\n%.o2 : %.f2\n\tf77-rule\n"
                         "x.c2 :\n\tmake-x.c2\n"
                         "%.o3 :\n\tbare-rule\n%.o3 : %.c3\n\tcc-rule\n"
                         "y.c3 :\n\tmake-y.c3\n"));
  file("x.c2", 0);
  file("x.f2", 100);
  CELLPTR x = infer("x.o2");
  EXPECT_EQ(prq(x), Names{"x.f2"});
  EXPECT_EQ(recipe(x), "f77-rule");

  file("y.c3", 0);
  CELLPTR y = infer("y.o3");
  EXPECT_EQ(prq(y), Names{"y.c3"});
  EXPECT_EQ(recipe(y), "cc-rule");
}

// With no prerequisite at hand, a chain of rules leads to one that exists;
// the intermediate cell is inferred and may be removed, the source may not.
// Under -T the chain is not followed.
TEST_F(InferTest, ChainLeadsThroughAnIntermediate) {
  ASSERT_TRUE(Parse_text("%.o4 : %.c4\n\tcc-rule\n%.c4 : %.y4\n\tyacc-rule\n"));
  file("x.c4", 0);
  file("x.y4", 100);
  CELLPTR x = infer("x.o4");
  ASSERT_EQ(prq(x), Names{"x.c4"});
  EXPECT_EQ(recipe(x), "cc-rule");
  CELLPTR mid = x->ce_prq->cl_prq;
  EXPECT_EQ(prq(mid), Names{"x.y4"});
  EXPECT_EQ(recipe(mid), "yacc-rule");
  EXPECT_TRUE(mid->ce_flag & CF_INFERRED);
  EXPECT_TRUE(mid->ce_flag & CF_REMOVABLE);
  EXPECT_FALSE(mid->ce_prq->cl_prq->ce_flag & CF_REMOVABLE);

  Transitive = 0;
  file("y.c4", 0);
  file("y.y4", 100);
  CELLPTR y = infer("y.o4");
  EXPECT_EQ(prq(y), Names{});
  EXPECT_EQ(recipe(y), "<none>");
}

// A shorter chain wins over a longer one that would also end at a file.
TEST_F(InferTest, ShortestChainWins) {
  ASSERT_TRUE(Parse_text("%.o5 : %.c5\n\tcc-rule\n%.c5 : %.y5\n\tyacc-rule\n%.o5 : %.s5\n\tas-rule\n"));
  file("x.c5", 0);
  file("x.y5", 100);
  file("x.s5", 100);
  CELLPTR x = infer("x.o5");
  EXPECT_EQ(prq(x), Names{"x.s5"});
  EXPECT_EQ(recipe(x), "as-rule");
}

// .NOINFER targets are left alone.
TEST_F(InferTest, NoinferTargetIsLeftAlone) {
  ASSERT_TRUE(Parse_text("%.o6 : %.c6\n\tcc-rule\n"));
  file("x.c6", 100);
  CELLPTR x = file("x.o6", 0);
  x->ce_attr |= AT_NOINFER;
  Infer_recipe(x, NULL);
  EXPECT_EQ(prq(x), Names{});
  EXPECT_EQ(recipe(x), "<none>");
}

// Two chains of the same length to existing files are ambiguous.
TEST_F(InferTest, TwoEqualChainsAreFatal) {
  ASSERT_TRUE(Parse_text("%.o7 : %.c7\n\tcc-rule\n%.o7 : %.f7\n\tf77-rule\n"));
  file("x.c7", 100);
  file("x.f7", 100);
  EXPECT_DEATH(infer("x.o7"),
               "Ambiguous inference chains for target 'x.o7'[^\n]*\n"
               ".*  1\\. x\\.o7\\(%\\.o7\\) --> x\\.[cf]7\\(%\\.[cf]7\\)\n"
               ".*  2\\. x\\.o7\\(%\\.o7\\) --> x\\.[cf]7\\(%\\.[cf]7\\)\n"
               ".*resolve ambiguity before proceeding");
}

}  // namespace
