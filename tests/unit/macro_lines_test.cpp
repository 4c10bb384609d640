// Unit tests of macro definition lines applied as target-conditional (stacked) definitions.
#include <gtest/gtest.h>

#include <string>

#include "globals_guard.h"
#include "radad.h"

namespace {

// The tests pass definition lines to Parse_macro and inspect the Macs table and LastMacName. Apply
// makes a stacked definition: a new entry goes in front of the old one, visible finds it first,
// and drop removes it so that the old value shows again. After Apply, LastMacName is null when the
// line pushed nothing, and then there is nothing to drop. Macros outlive the test that made them,
// so the tests use different names.
static char kName[] = "radad";

// Errors continue; no file is open, so messages carry no position.
class MacparseTest : public ::testing::Test {
 protected:
  Globals_guard guard_;
  void SetUp() override {
    Pname = kName;
    Continue = 1;
    Verbose = 0;
    Readenv = 0;
  }
  // Parses line as the make engine applies a conditional definition.
  int Apply(const std::string &line) {
    // Parse_macro takes writable text, so it gets a copy.
    std::string s = line;
    return Parse_macro(&s[0], MF_STACKED | MF_QUIET_REDEF);
  }
};

HASHPTR visible(const char *name) { return Get_name(name, Macs, FALSE); }

// Pops and frees a stacked entry as its creator does.
void drop(HASHPTR hp) {
  // Popping hands the entry, its name and its value to the caller. If the pop fails, the assertion
  // returns before the frees, so an entry still in the table is not freed.
  ASSERT_EQ(Pop_macro(hp), hp);
  free(hp->ht_name);
  free(hp->ht_value);
  free(hp);
}

TEST_F(MacparseTest, StackedDefinitionHidesAndNamesTheNewEntry) {
  char v[] = "old";
  HASHPTR old = Def_macro("MPT_A", v, 0);
  ASSERT_EQ(Apply("MPT_A = new"), 1);
  ASSERT_NE(LastMacName, nullptr);
  EXPECT_STREQ(LastMacName, "MPT_A");
  HASHPTR hp = visible("MPT_A");
  EXPECT_NE(hp, old);
  EXPECT_STREQ(hp->ht_value, "new");
  drop(hp);
  EXPECT_EQ(visible("MPT_A"), old);
  EXPECT_STREQ(old->ht_value, "old");
}

TEST_F(MacparseTest, StackedAppendBuildsOnTheVisibleValue) {
  char v[] = "a";
  HASHPTR old = Def_macro("MPT_B", v, 0);
  ASSERT_EQ(Apply("MPT_B += b"), 1);
  HASHPTR hp = visible("MPT_B");
  ASSERT_NE(hp, old);
  // The new entry starts from the visible value and adds a blank and the text; the old entry keeps
  // "a".
  EXPECT_STREQ(hp->ht_value, "a b");
  drop(hp);
  EXPECT_STREQ(visible("MPT_B")->ht_value, "a");
}

TEST_F(MacparseTest, ProtectedMacroKeepsItsValueAndNothingIsPushed) {
  char v[] = "cmd";
  HASHPTR old = Def_macro("MPT_P", v, MF_PROTECTED);
  for (const char *line : {"MPT_P = x", "MPT_P := x", "MPT_P += x", "MPT_P *= x"}) {
    // The result 1 says only that the line is a definition. Whether an entry was pushed shows in
    // LastMacName, and popping without looking at it would remove the older macro.
    ASSERT_EQ(Apply(line), 1) << line;
    EXPECT_EQ(LastMacName, nullptr) << line;
    EXPECT_EQ(visible("MPT_P"), old) << line;
    EXPECT_STREQ(old->ht_value, "cmd") << line;
  }
  // The forced form does redefine it, on a new entry.
  ASSERT_EQ(Apply("MPT_P != forced"), 1);
  ASSERT_NE(LastMacName, nullptr);
  HASHPTR hp = visible("MPT_P");
  ASSERT_NE(hp, old);
  EXPECT_STREQ(hp->ht_value, "forced");
  drop(hp);
  EXPECT_STREQ(visible("MPT_P")->ht_value, "cmd");
}

TEST_F(MacparseTest, DefinitionThatDefinesNothingNamesNoEntry) {
  char v[] = "set";
  HASHPTR old = Def_macro("MPT_U", v, 0);
  // The *= form leaves a macro that already has a value alone.
  ASSERT_EQ(Apply("MPT_U *= other"), 1);
  EXPECT_EQ(LastMacName, nullptr);
  EXPECT_EQ(visible("MPT_U"), old);

  testing::internal::CaptureStderr();
  // A stacked line is already the conditional part of a target, so a further ?= in it is refused.
  ASSERT_EQ(Apply("MPT_U ?= MPT_V = 1"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "radad:  Error -- Nested conditional definition [MPT_U ?= MPT_V = 1] ignored\n");
  EXPECT_EQ(LastMacName, nullptr);
  EXPECT_EQ(visible("MPT_U"), old);
  EXPECT_EQ(visible("MPT_V"), nullptr);
}

TEST_F(MacparseTest, ConditionalLinesGoToTheTargetNewestFirst) {
  std::string a = "mpt_t ?= MPT_X = 1", b = "mpt_t ?= MPT_X = 2";
  std::string keep = "MPT_LAST = 1";
  // This ordinary definition sets LastMacName, so the check below can show that conditional lines
  // leave it as it was.
  ASSERT_EQ(Parse_macro(&keep[0], 0), 1);
  ASSERT_EQ(Parse_macro(&a[0], 0), 1);
  ASSERT_EQ(Parse_macro(&b[0], 0), 1);
  EXPECT_STREQ(LastMacName, "MPT_LAST");
  EXPECT_EQ(visible("MPT_X"), nullptr);
  char name[] = "mpt_t";
  CELLPTR cp = Def_cell(name);
  ASSERT_NE(cp->ce_cond, nullptr);
  EXPECT_STREQ(cp->ce_cond->st_string, "MPT_X = 2");
  ASSERT_NE(cp->ce_cond->st_next, nullptr);
  EXPECT_STREQ(cp->ce_cond->st_next->st_string, "MPT_X = 1");
}

TEST_F(MacparseTest, NonDefinitionsAreLeftUnchanged) {
  for (const char *line : {"A B = 1", "a : b", ".SETDIR=/x", "a::b", "\"q r\" x"}) {
    std::string s = line;
    EXPECT_EQ(Parse_macro(&s[0], 0), 0) << line;
    // A line that is refused must come back intact, so that it can still be read as something
    // else.
    EXPECT_EQ(s, line);
  }
}

// Appends extend the value in place only while nothing else has touched the
// macro: a redefinition, a stacked entry in front and its pop all start over.
TEST_F(MacparseTest, AppendsFollowEveryOtherChangeOfTheMacro) {
  auto line = [](const char *text) {
    std::string s = text;
    return Parse_macro(&s[0], 0);
  };
  ASSERT_EQ(line("MPT_APP += a"), 1);
  line("MPT_APP += b");
  line("MPT_APP += c");
  EXPECT_STREQ(visible("MPT_APP")->ht_value, "a b c");
  line("MPT_APP = x");
  line("MPT_APP += y");
  EXPECT_STREQ(visible("MPT_APP")->ht_value, "x y");
  HASHPTR base = visible("MPT_APP");
  char v[] = "s";
  // The next append must go to this new front entry and give "s t", not continue the "x y" behind
  // it.
  HASHPTR top = Def_macro("MPT_APP", v, MF_STACKED);
  line("MPT_APP += t");
  EXPECT_STREQ(top->ht_value, "s t");
  drop(top);
  EXPECT_EQ(visible("MPT_APP"), base);
  // The entry appended to last has been freed, so this append has to start from the base entry
  // again.
  line("MPT_APP += z");
  EXPECT_STREQ(base->ht_value, "x y z");
  EXPECT_TRUE(base->ht_flag & MF_NO_EXPAND);
  // The value held no macro reference until now. If the flag stayed set, $(Q) would be taken as
  // plain text.
  line("MPT_APP += $(Q)");
  EXPECT_FALSE(base->ht_flag & MF_NO_EXPAND);
  EXPECT_STREQ(base->ht_value, "x y z $(Q)");
}

}  // namespace
