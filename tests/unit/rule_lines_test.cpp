// Unit tests of rule lines: operators, attributes, :: sub-cells, .UPDATEALL groups,
// recipe binding, special targets and meta-rules, read back from the graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "radad.h"

namespace {

// Feeds short makefile texts to the parser and checks the cells, links, recipe strings, flags and
// warnings that result. Small helpers find a cell by name and flatten its linked lists into
// vectors, so a test can compare whole lists at once. Parses within a test add to the same graph,
// so their order matters and a cell fetched early shows what later text did to it. Lines that end
// the program run in a child process, and captured stderr covers those that only warn.
class RulesBase : public Makefile_test {};
class RuleOp : public RulesBase {};
class RuleLines : public RulesBase {};
class Recipes : public RulesBase {};
class Special : public RulesBase {};
class MetaRules : public RulesBase {};

// Parses `text` as a makefile.
void parse(const std::string &text) { ASSERT_TRUE(Parse_text(text)); }

// The cell of `name`, or nullptr when there is none.
CELLPTR cell(const char *name) {
  // The last argument makes this a pure lookup: an unknown name gives null and is not entered in
  // the table.
  HASHPTR hp = Get_name(name, Defs, FALSE);
  return hp ? hp->var.val.ht.ht_owner : nullptr;
}

// The names of the prerequisites of `cp`, in order.
std::vector<std::string> prq(CELLPTR cp) {
  // A null cell gives an empty list, so comparing a missing target with expected names fails with
  // a readable message and does not crash.
  std::vector<std::string> out;
  for (LINKPTR lp = cp ? cp->ce_prq : nullptr; lp; lp = lp->cl_next)
    out.push_back(lp->cl_prq->ce_name->ht_name);
  return out;
}

// The recipe lines of `cp`.
std::vector<std::string> rcp(CELLPTR cp) {
  // Unlike prq, this reads through cp at once, so the cell must exist.
  std::vector<std::string> out;
  for (STRINGPTR sp = cp->ce_recipe; sp; sp = sp->st_next) out.push_back(sp->st_string);
  return out;
}

// The sub-cells of a :: parent or %-target.
std::vector<CELLPTR> subs(CELLPTR cp) {
  // Returns cells and not names, because the sub-cells of a :: target all carry the parent's name
  // and could not be told apart by it.
  std::vector<CELLPTR> out;
  for (LINKPTR lp = cp->ce_prq; lp; lp = lp->cl_next) out.push_back(lp->cl_prq);
  return out;
}

// Lists of this type stand in parentheses inside the test macros, since the preprocessor would
// otherwise split the braces at their commas.
typedef std::vector<std::string> Names;

}  // namespace

// Each modifier adds its bit to RO_COLON, so "::!" gives colon, double and each together. One
// unknown character voids the whole token: ":x" gives 0, not RO_COLON.
TEST_F(RuleOp, OperatorBits) {
  struct {
    const char *tok;
    int bits;
  } table[] = {
      {":", RO_COLON},
      {"::", RO_COLON | RO_DOUBLE},
      {":!", RO_COLON | RO_EACH},
      {":^", RO_COLON | RO_PREPEND},
      {":-", RO_COLON | RO_CLEAR},
      {":|", RO_COLON | RO_PERCENT_EACH},
      {"::!", RO_COLON | RO_DOUBLE | RO_EACH},
      {":-^", RO_COLON | RO_CLEAR | RO_PREPEND},
      {":x", 0},
      {"a:", 0},
      {"", 0},
  };
  for (auto &t : table) EXPECT_EQ(Rule_op(t.tok), t.bits) << t.tok;
}

// A keyword must match in full and in case. .SETDIR counts only with its '=', though the value
// after it may be empty.
TEST_F(RuleOp, AttributeKeywords) {
  struct {
    const char *name;
    t_attr bit;
  } table[] = {
      {".PRECIOUS", AT_PRECIOUS}, {".SETDIR=src", AT_SETDIR}, {".SETDIR=", AT_SETDIR},
      {".SETDIR", 0},             {".setdir=x", 0},           {".GROUP", AT_GROUP},
      {".FIRST", AT_FIRST},       {".IGNOREGROUP", AT_IGNOREGROUP},
      {".ERRREMOVE", AT_ERRREMOVE}, {"PHONY", 0},             {".PHONYX", 0},
      {".", 0},
  };
  for (auto &t : table) EXPECT_EQ(_is_attribute(t.name), t.bit) << t.name;
}

TEST_F(RuleLines, PrerequisitesAccumulatePrependAndClear) {
  parse("acc_x : acc_a\nacc_x : acc_b\n");
  EXPECT_EQ(prq(cell("acc_x")), (Names{"acc_a", "acc_b"}));
  parse("acc_x :^ acc_c acc_e\n");
  // New names go in front as a block and keep their own order: c, e before the old a, b.
  EXPECT_EQ(prq(cell("acc_x")), (Names{"acc_c", "acc_e", "acc_a", "acc_b"}));
  parse("acc_x :^ acc_a acc_f\n");  // present ones stay where they are
  // Of acc_a and acc_f only acc_f is new, so it alone moves to the front.
  EXPECT_EQ(prq(cell("acc_x")), (Names{"acc_f", "acc_c", "acc_e", "acc_a", "acc_b"}));
  parse("acc_x :- acc_d\n");
  // The clearing operator drops all five earlier names before acc_d is added.
  EXPECT_EQ(prq(cell("acc_x")), (Names{"acc_d"}));
  parse("acc_y :| acc_a acc_b\n");
  // For an ordinary target this operator just lists its prerequisites; it splits the rule only for
  // a % target, as the meta-rule tests show.
  EXPECT_EQ(prq(cell("acc_y")), (Names{"acc_a", "acc_b"}));
}

// A repeated target or prerequisite counts once. Quotes make the colon part of the name, so dup:q
// is one target and not a rule operator.
TEST_F(RuleLines, DuplicatesAndQuotedNames) {
  parse("dup_a dup_a : dup_b dup_b\n\"dup:q\" : dup_b\n");
  EXPECT_EQ(prq(cell("dup_a")), (Names{"dup_b"}));
  ASSERT_NE(cell("dup:q"), nullptr);
  EXPECT_EQ(prq(cell("dup:q")), (Names{"dup_b"}));
  EXPECT_TRUE(cell("dup_a")->ce_flag & CF_RULE_TARGET);
  // These marks must not outlast the line that set them, on targets or on prerequisites.
  EXPECT_FALSE(cell("dup_a")->ce_flag & (CF_TEMP_MARK | CF_SEEN));
  EXPECT_FALSE(cell("dup_b")->ce_flag & (CF_TEMP_MARK | CF_SEEN));
}

TEST_F(RuleLines, DuplicateWarningOnlyWithVerboseWarn) {
  Verbose = VB_WARN;
  testing::internal::CaptureStderr();
  parse("dw_a : dw_b dw_b\n");
  std::string err = testing::internal::GetCapturedStderr();
  // Reset before the check, so later parses are quiet again whatever the outcome.
  Verbose = 0;
  EXPECT_NE(err.find("Warning -- Duplicate entry [dw_b] in prerequisite list"), std::string::npos)
      << err;
}

TEST_F(RuleLines, FatalLines) {
  struct {
    const char *text;
    const char *msg;
  } table[] = {
      {"circ_a : circ_a\n", "Detected circular dependency in graph at \\[circ_a\\]"},
      {": fat_b\n", "Missing targets or attributes in rule"},
      {"fat_c : %.fat\n", "Syntax error in % rule, missing % target"},
      {".ERROR fat_d :\n", "Special target must appear alone"},
      {"fat_d .ERROR :\n", "Special target must appear alone"},
      {".UPDATEALL : fat_e\n", ".UPDATEALL attribute requires non-empty list of targets"},
      {"fat_f :: a\nfat_f : b\n", "':' vs '::' inconsistency in rules for fat_f"},
      {"fat_g : a\n\techo 1\nfat_g : b\n\techo 2\n", "Multiply defined recipe for target fat_g"},
      {"fat_h fat_i .UPDATEALL : x\nfat_h .UPDATEALL : y\n",
       "Inconsistent .UPDATEALL lists for target \\[fat_h\\]"},
      {"fat_l fat_m .UPDATEALL : x\nfat_k fat_m .UPDATEALL : y\n",
       "Target \\[fat_m\\] appears on multiple .UPDATEALL lists"},
  };
  // Each row runs in a child process, so its half-built graph never reaches the next row. The
  // message is a regular expression, which is why the brackets in some rows are escaped.
  for (auto &t : table)
    EXPECT_EXIT(parse(t.text), testing::ExitedWithCode(255), t.msg) << t.text;
}

// A member in parentheses is linked under its own name, lm_x.o, so a library may list its members
// without depending on itself.
TEST_F(RuleLines, LibraryMemberIsNoCircle) {
  parse("lib_z.a : lib_z.a(lm_x.o) lib_z.a(lm_y.o)\n");
  EXPECT_EQ(prq(cell("lib_z.a")), (Names{"lm_x.o", "lm_y.o"}));
}

TEST_F(RuleLines, UpdateAllGroup) {
  parse("ua_b ua_a .UPDATEALL : ua_c\n\ttouch both\n");
  CELLPTR a = cell("ua_a"), b = cell("ua_b");
  // The group is headed by ua_a although ua_b is written first. Both cells name that head in
  // ce_set, and the chain of members starts there.
  EXPECT_EQ(a->ce_set, a);
  EXPECT_EQ(b->ce_set, a);
  ASSERT_NE(a->ce_all.cl_next, nullptr);
  EXPECT_EQ(a->ce_all.cl_prq, a);
  EXPECT_EQ(a->ce_all.cl_next->cl_prq, b);
  EXPECT_EQ(a->ce_all.cl_next->cl_next, nullptr);
  EXPECT_EQ(prq(a), (Names{"ua_c"}));
  // Prerequisites and recipe are kept at the head only; the other member has neither.
  EXPECT_EQ(prq(b), Names{});
  EXPECT_EQ(rcp(a), (Names{"touch both"}));
  EXPECT_EQ(b->ce_recipe, nullptr);
  EXPECT_TRUE(a->ce_attr & AT_UPDATEALL);
  parse("ua_a ua_b .UPDATEALL : ua_d\n");  // the same group again, other order
  EXPECT_EQ(prq(a), (Names{"ua_c", "ua_d"}));
}

// Each :: line becomes a sub-cell with its own prerequisites and recipe, and the parent's
// prerequisite list holds these sub-cells in order. The parent has no recipe of its own.
TEST_F(RuleLines, DoubleColonSubCells) {
  parse("dc_x :: dc_a\n\techo one\ndc_x :: dc_a\n\techo two\n");
  CELLPTR x = cell("dc_x");
  EXPECT_TRUE(x->ce_flag & CF_MULTI_PARENT);
  EXPECT_TRUE(x->ce_flag & CF_RULES_BOUND);
  EXPECT_TRUE(x->ce_attr & AT_SEQUENTIAL);
  EXPECT_EQ(x->ce_recipe, nullptr);
  auto s = subs(x);
  ASSERT_EQ(s.size(), 2u);
  for (int i = 0; i < 2; i++) {
    // Ordinals start at 1, in the order of the rule lines.
    EXPECT_EQ(s[i]->ce_count, i + 1);
    EXPECT_EQ(s[i]->ce_name, x->ce_name);
    EXPECT_EQ(s[i]->ce_all.cl_prq, s[i]);
    EXPECT_FALSE(s[i]->ce_flag & CF_MULTI_PARENT);
    // dc_a appears under both sub-cells, as duplicates are dropped within one rule and not across
    // the rules of a target.
    EXPECT_EQ(prq(s[i]), (Names{"dc_a"}));
  }
  EXPECT_EQ(rcp(s[0]), (Names{"echo one"}));
  EXPECT_EQ(rcp(s[1]), (Names{"echo two"}));
  // The name still leads to the parent, so a lookup never lands on a sub-cell.
  EXPECT_EQ(x->ce_name->var.val.ht.ht_owner, x);
}

// The earlier ':' rule, recipe included, moves into sub-cell 1 and the :: line becomes sub-cell 2.
// The opposite order, '::' and then ':', is fatal.
TEST_F(RuleLines, SingleThenDoubleColonKeepsFirstRule) {
  parse("sd_x : sd_a\n\techo a\nsd_x :: sd_b\n");
  auto s = subs(cell("sd_x"));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(prq(s[0]), (Names{"sd_a"}));
  EXPECT_EQ(rcp(s[0]), (Names{"echo a"}));
  EXPECT_EQ(prq(s[1]), (Names{"sd_b"}));
  EXPECT_EQ(s[1]->ce_recipe, nullptr);
  EXPECT_EQ(s[0]->ce_count, 1);
  EXPECT_EQ(s[1]->ce_count, 2);
}

TEST_F(RuleLines, DefaultGoalsFromFirstRuleLine) {
  // Emptying the goal list and zeroing Target lets the parser choose default goals afresh from the
  // text below.
  Clear_prerequisites(Targets);
  Target = 0;
  parse(".PHONY : dg_p\n%.dgo : %.dgc\n\tcc\ndg_all dg_prog : dg_x\ndg_late : dg_y\n");
  // The .PHONY line and the % rule supply no goals. The first ordinary rule line gives both its
  // targets, and dg_late comes too late to be added.
  EXPECT_EQ(prq(Targets), (Names{"dg_all", "dg_prog"}));
  EXPECT_TRUE(cell("dg_all")->ce_attr & AT_GOAL_ENTRY);
  EXPECT_TRUE(cell("dg_all")->ce_flag & CF_IS_TARGET);
  EXPECT_NE(Target, 0);
}

TEST_F(RuleLines, AttributeLines) {
  // With only attributes left of the colon, the line applies them to the names on the right, which
  // gain no prerequisites.
  parse(".PRECIOUS .SETDIR=al_d : al_f al_g\n");
  EXPECT_TRUE(cell("al_f")->ce_attr & AT_PRECIOUS);
  EXPECT_TRUE(cell("al_g")->ce_attr & AT_PRECIOUS);
  EXPECT_STREQ(cell("al_f")->ce_dir, "al_d");
  EXPECT_EQ(prq(cell("al_f")), Names{});
  testing::internal::CaptureStderr();
  // al_f already has al_d, so the second directory is refused. The other line names no cells, and
  // .SETDIR cannot be set for the whole run, hence the second warning.
  parse(".SETDIR=al_e : al_f\n.SETDIR=al_d :\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning -- Multiple .SETDIR for al_f ignored"), std::string::npos) << err;
  EXPECT_NE(err.find("Warning -- Non global attribute(s) ignored"), std::string::npos) << err;
  EXPECT_STREQ(cell("al_f")->ce_dir, "al_d");
  // An attribute line with nothing on the right sets the attribute globally, and this shows as a
  // macro of that name with the value "y".
  parse(".PRECIOUS :\n");
  HASHPTR hp = Get_name(".PRECIOUS", Macs, FALSE);
  ASSERT_NE(hp, nullptr);
  EXPECT_STREQ(hp->ht_value, "y");
  EXPECT_TRUE(hp->ht_flag & MF_NO_EXPAND);
}

TEST_F(RuleLines, TargetSideAttributes) {
  parse("ta_x .PHONY .SETDIR=ta_dir .IGNORE : ta_y\n");
  CELLPTR x = cell("ta_x");
  // Comparing the masked value with the full mask demands all three bits; a plain truth test would
  // pass with one.
  EXPECT_EQ(x->ce_attr & (AT_PHONY | AT_SETDIR | AT_IGNORE), AT_PHONY | AT_SETDIR | AT_IGNORE);
  EXPECT_STREQ(x->ce_dir, "ta_dir");
  EXPECT_EQ(prq(x), (Names{"ta_y"}));
  testing::internal::CaptureStderr();
  parse("ta_z .SETDIR=a .SETDIR=b : ta_y\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning -- Multiple .SETDIR attribute ignored"), std::string::npos) << err;
  // The first of two directories on a line wins.
  EXPECT_STREQ(cell("ta_z")->ce_dir, "a");
}

TEST_F(Recipes, SemicolonLine) {
  parse("sc_f : sc_g ; @echo x;y\nsc_e : sc_g ;\n");
  // Only the first semicolon separates the recipe, so the second stays in the text. The leading @
  // is taken off and kept as AT_SILENT.
  EXPECT_EQ(rcp(cell("sc_f")), (Names{"echo x;y"}));
  EXPECT_TRUE(cell("sc_f")->ce_recipe->st_attr & AT_SILENT);
  // A semicolon with nothing after it still gives a recipe of one empty line, so the target counts
  // as bound.
  EXPECT_EQ(rcp(cell("sc_e")), (Names{""}));
  EXPECT_TRUE(cell("sc_e")->ce_flag & CF_RULES_BOUND);
}

TEST_F(Recipes, SharedByAllTargetsOfALine) {
  parse("sh_a sh_b : sh_c\n\techo $@\n");
  // The pointers are equal: both targets hold the same list, not copies, so a change to its
  // strings through one shows in the other.
  EXPECT_EQ(cell("sh_a")->ce_recipe, cell("sh_b")->ce_recipe);
  // Rules out that the two were equal merely because both were null.
  EXPECT_NE(cell("sh_a")->ce_recipe, nullptr);
}

TEST_F(Recipes, LinkFlagsOfPlainAndRecipeRules) {
  parse("lf_a : lf_b\nlf_a : lf_c\n\techo\nlf_a : lf_d\n");
  LINKPTR lp = cell("lf_a")->ce_prq;
  ASSERT_EQ(prq(cell("lf_a")), (Names{"lf_b", "lf_c", "lf_d"}));
  // The flag follows the line a link came from: lf_b and lf_d stand on lines without recipe, lf_c
  // on the one with it. A plain line after the recipe line is marked like one before it.
  EXPECT_EQ(lp->cl_flag & (LF_FROM_PLAIN_RULE | LF_RECIPE_PRQ), LF_FROM_PLAIN_RULE);
  EXPECT_TRUE(lp->cl_next->cl_flag & LF_RECIPE_PRQ);
  EXPECT_EQ(lp->cl_next->cl_next->cl_flag & (LF_FROM_PLAIN_RULE | LF_RECIPE_PRQ),
            LF_FROM_PLAIN_RULE);
}

TEST_F(Recipes, GroupsAndFlags) {
  parse("gr_a : gr_b\n@[\n\t@echo one\n\n  two\n]\ngr_c :! gr_d\n\techo $?\n"
        "gr_e .GROUP : gr_f\n\techo g\n");
  CELLPTR a = cell("gr_a");
  EXPECT_TRUE(a->ce_flag & CF_GROUP_RECIPE);
  // The @ before the bracket silences the whole group, so it is recorded on the cell.
  EXPECT_TRUE(a->ce_attr & AT_SILENT);
  // Lines inside a group are kept as written, with leading blanks, the @ and the empty line. Their
  // own attributes therefore stay 0.
  EXPECT_EQ(rcp(a), (Names{"\t@echo one", "", "  two"}));
  EXPECT_EQ(a->ce_recipe->st_attr, 0u);
  EXPECT_TRUE(cell("gr_c")->ce_flag & CF_EACH_PRQ);
  EXPECT_TRUE(cell("gr_e")->ce_flag & CF_GROUP_RECIPE);
}

TEST_F(Recipes, IgnoreGroupMakesBracketAPlainLine) {
  parse("ig_a .IGNOREGROUP : ig_b\n\t[\n\techo\n");
  EXPECT_FALSE(cell("ig_a")->ce_flag & CF_GROUP_RECIPE);
  // The bracket opens no group here, so it needs no closing one and is stored as the first recipe
  // line.
  EXPECT_EQ(rcp(cell("ig_a")), (Names{"[", "echo"}));
}

TEST_F(Special, GeneralTargetRecipeIsReplaced) {
  parse(".GROUPEPILOG :\n\techo one\n.GROUPEPILOG :\n\techo two\n");
  CELLPTR e = cell(".GROUPEPILOG");
  // A second recipe replaces the first here, whereas for an ordinary target it is fatal.
  EXPECT_EQ(rcp(e), (Names{"echo two"}));
  EXPECT_TRUE(e->ce_flag & CF_SPECIAL_TARGET);
  EXPECT_TRUE(e->ce_flag & CF_IS_TARGET);
  for (LINKPTR lp = Targets->ce_prq; lp; lp = lp->cl_next) EXPECT_NE(lp->cl_prq, e);
}

TEST_F(Special, SearchLists) {
  parse(".SOURCE.sx :- sx_d1 sx_d2\n");
  EXPECT_EQ(prq(cell(".SOURCE.sx")), (Names{"sx_d1", "sx_d2"}));
  parse(".SOURCE.sx :^ sx_d0\n");
  EXPECT_EQ(prq(cell(".SOURCE.sx")), (Names{"sx_d0", "sx_d1", "sx_d2"}));
  // Prepending nothing leaves the three directories alone, while a plain colon with nothing after
  // it empties the list.
  parse(".SOURCE.sx :^\n");
  EXPECT_EQ(prq(cell(".SOURCE.sx")).size(), 3u);
  parse(".SOURCE.sx :\n");
  EXPECT_EQ(prq(cell(".SOURCE.sx")), Names{});
  testing::internal::CaptureStderr();
  parse(".SOURCE.sx :: sx_d3\n.SOURCE.sx .PHONY :^\n");
  std::string err = testing::internal::GetCapturedStderr();
  // Only the extra colon and the attribute are ignored: sx_d3 is still added to the emptied list,
  // and the empty :^ line leaves it there.
  EXPECT_EQ(prq(cell(".SOURCE.sx")), (Names{"sx_d3"}));
  EXPECT_NE(err.find("Warning -- Modifier(s) for operator ignored"), std::string::npos) << err;
  EXPECT_NE(err.find("Warning -- Extra attributes ignored"), std::string::npos) << err;
}

TEST_F(Special, ImportAndExport) {
  setenv("RULPARSE_IMP", "  spaced  ", 1);
  // The value is taken over with its blanks. .IGNORE makes a missing variable no error, and no
  // macro is created for it.
  parse(".IMPORT : RULPARSE_IMP\n.IMPORT .IGNORE : RULPARSE_NONE\n");
  HASHPTR hp = Get_name("RULPARSE_IMP", Macs, FALSE);
  ASSERT_NE(hp, nullptr);
  EXPECT_STREQ(hp->ht_value, "  spaced  ");
  EXPECT_EQ(Get_name("RULPARSE_NONE", Macs, FALSE), nullptr);
  EXPECT_EXIT(parse(".IMPORT : RULPARSE_NONE\n"), testing::ExitedWithCode(255),
              "Imported macro 'RULPARSE_NONE' not found");
  parse("RULPARSE_EXP = hello\n.EXPORT : RULPARSE_EXP RULPARSE_NOTMAC\n");
  ASSERT_NE(getenv("RULPARSE_EXP"), nullptr);
  EXPECT_STREQ(getenv("RULPARSE_EXP"), "hello");
  // A name that is no macro is passed over and puts nothing in the environment.
  EXPECT_EQ(getenv("RULPARSE_NOTMAC"), nullptr);
}

TEST_F(Special, RecipeTextOnDirectiveLineIsRefused) {
  EXPECT_EXIT(parse(".EXPORT : RT_X ; echo leak\n"), testing::ExitedWithCode(255),
              "line 1:  Error -- Special target .EXPORT takes no recipe");
  // With Continue set, the errors are reported and parsing goes on, so one text can show several
  // of them.
  Continue = 1;
  testing::internal::CaptureStderr();
  parse(".EXPORT : RT_X ; echo leak\n.PHONY : rt_p ; echo leak2\n.PHONY :\n\techo leak3\n"
        "rt_next : rt_y\n\techo mine\n");
  std::string err = testing::internal::GetCapturedStderr();
  Continue = 0;
  EXPECT_NE(err.find("line 2:  Error -- Rule line without targets takes no recipe"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("line 5:  Warning -- Recipe lines without targets ignored"),
            std::string::npos)
      << err;
  // None of the refused text may end up in the recipe of the rule that follows.
  EXPECT_EQ(rcp(cell("rt_next")), (Names{"echo mine"}));
}

TEST_F(MetaRules, AlternativesAndRedefinition) {
  parse("%.mo1 : %.mc1\n\tcc one\n%.mo1 : %.mcpp1\n\tcxx\n%.mo1 : %.mc1\n\tcc two\n"
        "%.mo1 : %.mc1 mx.h\n\tcc three\n");
  CELLPTR t = cell("%.mo1");
  EXPECT_TRUE(t->ce_flag & CF_PERCENT_RULE);
  EXPECT_TRUE(t->ce_flag & CF_MULTI_PARENT);
  EXPECT_TRUE(t->ce_flag & CF_IN_NFA);
  auto s = subs(t);
  // Four rules give three alternatives. The third has the same prerequisites as the first and
  // replaces its recipe in place, so "cc two" is at index 0; the fourth adds mx.h and so counts as
  // a new one.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(prq(s[0]), (Names{"%.mc1"}));
  EXPECT_EQ(rcp(s[0]), (Names{"cc two"}));
  EXPECT_EQ(prq(s[1]), (Names{"%.mcpp1"}));
  EXPECT_EQ(prq(s[2]), (Names{"%.mc1", "mx.h"}));
  // Here ce_all leads back to the % target, unlike a :: sub-cell, whose ce_all starts with itself.
  EXPECT_EQ(s[0]->ce_all.cl_prq, t);
  EXPECT_EQ(t->ce_all.cl_next, nullptr);
}

TEST_F(MetaRules, SuffixRules) {
  parse(".msc.mso :\n\tcc suffix\n");
  CELLPTR old = cell(".msc.mso");
  EXPECT_EQ(old->ce_flag & (CF_PERCENT_RULE | CF_NOT_PREREQ), CF_PERCENT_RULE | CF_NOT_PREREQ);
  // The suffix rule .msc.mso is stored as %.mso : %.msc. An explicit % rule with the same
  // prerequisite then redefines it and adds no second alternative.
  auto s = subs(cell("%.mso"));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(prq(s[0]), (Names{"%.msc"}));
  EXPECT_EQ(rcp(s[0]), (Names{"cc suffix"}));
  parse("%.mso : %.msc\n\tcc explicit\n");
  s = subs(cell("%.mso"));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(rcp(s[0]), (Names{"cc explicit"}));

  parse(".msone :\n\tcp\n");
  bool found = false;
  // A single suffix becomes a rule for the bare % target. The list is searched, as that target may
  // hold other rules too.
  for (CELLPTR e : subs(cell("%")))
    if (prq(e) == Names{"%.msone"}) found = true;
  EXPECT_TRUE(found);

  parse(".msh.msq : dep.h\n");
  // Prerequisites on the line make a suffix-like name an ordinary target.
  EXPECT_FALSE(cell(".msh.msq")->ce_flag & CF_PERCENT_RULE);
  EXPECT_EQ(prq(cell(".msh.msq")), (Names{"dep.h"}));
}

TEST_F(MetaRules, AugmakeSingleSuffixIsOrdinary) {
  char yes[] = "y";
  Augmake = yes;
  // With Augmake set, a single suffix is no meta-rule and the name stays an ordinary target.
  parse(".mag :\n\techo\n");
  Augmake = nullptr;
  EXPECT_FALSE(cell(".mag")->ce_flag & CF_PERCENT_RULE);
  EXPECT_EQ(rcp(cell(".mag")), (Names{"echo"}));
  Augmake = yes;
  parse(".mat~.mau :\n\tget\n");
  Augmake = nullptr;
  auto s = subs(cell("%.mau"));
  ASSERT_EQ(s.size(), 1u);
  // The tilde turns the source suffix into a name with the s. prefix: .mat~ becomes s.%.mat.
  EXPECT_EQ(prq(s[0]), (Names{"s.%.mat"}));
}

TEST_F(MetaRules, NamesThatAreNoSuffixRules) {
  // A slash, a third dot, a doubled leading dot or a blank each keeps a name from being read as a
  // suffix rule.
  parse("./nsa :\n\techo\n.nsa.b.c :\n\techo\n..nsb :\n\techo\n\".ns c\" :\n\techo\n");
  for (const char *name : {"./nsa", ".nsa.b.c", "..nsb", ".ns c"}) {
    ASSERT_NE(cell(name), nullptr) << name;
    EXPECT_FALSE(cell(name)->ce_flag & CF_PERCENT_RULE) << name;
    EXPECT_EQ(rcp(cell(name)), (Names{"echo"})) << name;
  }
}

TEST_F(MetaRules, IndirectPrerequisites) {
  parse("%.io : %.ic 'ind.h'\n\tcc\n");
  auto s = subs(cell("%.io"));
  ASSERT_EQ(s.size(), 1u);
  // A prerequisite in single quotes goes to the separate list ce_indprq and does not show among
  // the ordinary ones.
  EXPECT_EQ(prq(s[0]), (Names{"%.ic"}));
  ASSERT_NE(s[0]->ce_indprq, nullptr);
  EXPECT_STREQ(s[0]->ce_indprq->cl_prq->ce_name->ht_name, "ind.h");
  testing::internal::CaptureStderr();
  parse("%.io2 : %.ic2 'ind2.h'\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning -- Empty recipe for special target %.io2"), std::string::npos)
      << err;
  // Without a recipe the rule draws a warning and its indirect prerequisite is not kept.
  EXPECT_EQ(subs(cell("%.io2"))[0]->ce_indprq, nullptr);
}

TEST_F(MetaRules, EachPrerequisiteDoubleColonAndSetdir) {
  testing::internal::CaptureStderr();
  parse("%.eo :| %.ec %.ecpp\n\tcc\n%.eo2 :: %.ec\n\tcc\n"
        ".SETDIR=md %.eo3 : %.ec\n\tcc d\n%.eo3 : %.ec\n\tcc plain\n");
  std::string err = testing::internal::GetCapturedStderr();
  auto s = subs(cell("%.eo"));
  // For a % target this operator makes one alternative per prerequisite, and all of them share one
  // recipe list.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(prq(s[0]), (Names{"%.ec"}));
  EXPECT_EQ(prq(s[1]), (Names{"%.ecpp"}));
  EXPECT_EQ(s[0]->ce_recipe, s[1]->ce_recipe);
  EXPECT_NE(s[0]->ce_recipe, nullptr);
  EXPECT_NE(err.find("Warning -- '::' operator for meta-target '%.eo2' ignored, ':' operator "
                     "assumed."),
            std::string::npos)
      << err;
  EXPECT_EQ(subs(cell("%.eo2")).size(), 1u);
  s = subs(cell("%.eo3"));
  // The directory is part of what tells alternatives apart: both rules have the prerequisite %.ec,
  // yet the one without .SETDIR does not replace the other.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_STREQ(s[0]->ce_dir, "md");
  EXPECT_EQ(s[1]->ce_dir, nullptr);
  EXPECT_EQ(rcp(s[1]), (Names{"cc plain"}));
}

TEST_F(MetaRules, ModifiersIgnoredWarning) {
  testing::internal::CaptureStderr();
  parse("%.wo :^ %.wc\n\tcc\n");
  std::string err = testing::internal::GetCapturedStderr();
  // The message names both modifiers in fixed form, although this line uses only the first.
  EXPECT_NE(err.find("Warning -- Modifier(s) '^!' for %-meta target ignored"), std::string::npos)
      << err;
}

// A target named on many lines without recipe is bound in steps linear in the
// number of lines, and its links keep the flags of a walk over the whole list.
TEST_F(Recipes, TargetNamedOnManyLinesBindsInLinearSteps) {
  // The counter gives each run target names of its own, so the second run does not add to the
  // first one's list.
  static int round = 0;
  auto run = [](int n) {
    std::string t = "many_" + std::to_string(++round);
    std::string text;
    for (int i = 0; i < n; i++) text += t + " : " + t + "_p" + std::to_string(i) + "\n";
    // The last line carries the recipe, so binding happens with all n plain links already in
    // place.
    text += t + " : " + t + "_last\n\techo\n";
    unsigned long before = Walk_steps;
    parse(text);
    double s = (double)(Walk_steps - before);
    size_t plain = 0, recipe = 0;
    for (LINKPTR lp = cell(t.c_str())->ce_prq; lp; lp = lp->cl_next) {
      if (lp->cl_flag & LF_FROM_PLAIN_RULE) plain++;
      if (lp->cl_flag & LF_RECIPE_PRQ) recipe++;
    }
    // The flags must come out exact: n links from lines without recipe and one from the line with
    // it.
    EXPECT_EQ(plain, (size_t)n);
    EXPECT_EQ(recipe, 1u);
    return s;
  };
  double small = run(3000), large = run(30000);
  // Ten times the lines should cost about ten times the steps, while quadratic work would cost
  // about a hundred times. The limit of 40 lies between the two.
  EXPECT_LT(large / small, 40.0);
}
