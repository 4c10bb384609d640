// Unit tests of the macro functions reached through expansion.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixtures.h"
#include "radad.h"

namespace {

// Each test sends makefile text through Expand by way of X and compares the resulting string, so
// the functions run as a makefile would run them. Macros go in with Def, and what $(assign ...)
// leaves behind is read back from Macs with Value. The guard of the base fixture restores switches
// but not macros, so a name that proves nothing was assigned, such as SIDE or NEVER, must not be
// defined by another test.
class FunctionTest : public Expansion_test {
 protected:
  void SetUp() override {
    Expansion_test::SetUp();
    Suppress_temp_file = 0;
    Current_target = nullptr;
  }
  static std::string Value(const char *name) {
    HASHPTR hp = Get_name(name, Macs, FALSE);
    return (hp && hp->ht_value) ? hp->ht_value : "<none>";
  }
};

struct Case {
  const char *src;
  const char *want;
};

TEST_F(FunctionTest, Conditionals) {
  Def("EMPTY", "");
  const Case cases[] = {
      {"$(eq,a,a yes no)", "yes"},
      {"$(eq,a,b yes no)", "no"},
      {"$(eq,a,b yes)", ""},
      {"$(!eq,a,b yes no)", "yes"},
      {"$(eqq,a,a y n)", "y"},
      {"$(null,$(EMPTY) yes no)", "yes"},
      {"$(null,x yes no)", "no"},
      {"$(!null,x yes no)", "yes"},
      {"$(and a b)", "t"},
      {"$(and a $(EMPTY) b)", ""},
      {"$(or $(EMPTY) x)", "t"},
      {"$(or $(EMPTY) $(EMPTY))", ""},
      {"$(and   )", ""},
      {"$(or   )", ""},
      {"$(not $(EMPTY))", "t"},
      {"$(not x)", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(X(c.src), c.want) << c.src;
}

TEST_F(FunctionTest, AndStopsAtTheDecidingToken) {
  Def("EMPTY", "");
  // The empty first token settles the result, so the $(assign) behind it must not be expanded; its
  // side effect would show in SIDE. For $(or), the token x does the same.
  X("$(and $(EMPTY) $(assign SIDE := 1))");
  EXPECT_EQ(Value("SIDE"), "<none>");
  X("$(or x $(assign SIDE := 1))");
  EXPECT_EQ(Value("SIDE"), "<none>");
}

TEST_F(FunctionTest, Lists) {
  Def("L", "a b c");
  // In "$(foreach,i,a b $i)" the list is only the word a and the body is "b $i", hence "b a".
  const Case cases[] = {
      {"$(foreach,i,$(L) $i.o)", "a.o b.o c.o"},
      {"$(foreach,i,a b $i)", "b a"},
      {"$(foreach,i,$(L) $(eq,$i,b  $i))", "b"},
      {"$(sort c a b a)", "a a b c"},
      {"$(sortx b a)", "a b"},
      {"$(uniq c a b a)", "a b c"},
      {"$(sort )", ""},
      {"$(strip   a    b  )", "a b"},
      {"$(subst,.c,.o a.c b.c)", " a.o b.o"},
      {"$(echo $(L))", "$(L)"},
      {"$(nil $(assign NEVER := 1))", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(X(c.src), c.want) << c.src;
  EXPECT_EQ(Value("NEVER"), "<none>");
}

TEST_F(FunctionTest, LoopVariableIsRestored) {
  Def("i", "old");
  Def("XY", "x y");
  EXPECT_EQ(X("$(foreach,i,$(XY) [$i])"), "[x] [y]");
  EXPECT_EQ(X("$(i)"), "old");
}

TEST_F(FunctionTest, SortAndUniqScale) {
  std::string list = "$(uniq";
  // The remainders 0 to 4999 come up 20 times each, so 5000 words and 4999 blanks remain. Text
  // order puts w10 after w1, which gives the "w1" that ends the first eight characters.
  for (int i = 100000; i > 0; i--) list += " w" + std::to_string(i % 5000);
  list += ")";
  std::string out = X(list.c_str());
  EXPECT_EQ(std::count(out.begin(), out.end(), ' '), 4999);
  EXPECT_EQ(out.substr(0, 8), "w0 w1 w1");
}

TEST_F(FunctionTest, UserDefinedFunctions) {
  Def("F", "<$0|$1>");
  Def("0", "zero");
  EXPECT_EQ(X("$(F x y)"), "<x|y>");
  EXPECT_EQ(X("$(F \"a b\" c)"), "<a b|c>");
  // Outside a call, $0 is the ordinary macro again.
  EXPECT_EQ(X("$0"), "zero");
  Def("SELF", "$(SELF x)");
  EXPECT_EXIT(X("$(SELF y)"), ::testing::ExitedWithCode(255), "Detected circular macro \\[SELF\\]");
}

TEST_F(FunctionTest, Assign) {
  EXPECT_EQ(X("$(assign AX := 1)"), "AX");
  EXPECT_EQ(Value("AX"), "1");
  Def("V", "two");
  EXPECT_EQ(X("$(assign AY = $(V))"), "AY");
  EXPECT_EQ(X("$(AY)"), "two");
  // With Continue set, the failed assignment is reported and expands to nothing instead of ending
  // the test program.
  Continue = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(X("$(assign not a definition)"), "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Dynamic macro assignment failed, while making [NIL]"), std::string::npos);
  Continue = 0;
}

TEST_F(FunctionTest, MktmpIsSkippedWhenSuppressed) {
  Suppress_temp_file = 1;
  EXPECT_EQ(X("$(mktmp text)"), "");
  EXPECT_EQ(X("$(shell echo hi)"), "");
}

TEST_F(FunctionTest, DeepFunctionNestingIsFatal) {
  std::string deep;
  for (int i = 0; i < 100000; i++) deep += "$(and a ";
  for (int i = 0; i < 100000; i++) deep += ")";
  EXPECT_EXIT(X(deep.c_str()), ::testing::ExitedWithCode(255), "nested too deeply");
}

}  // namespace
