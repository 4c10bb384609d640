// Unit tests of expansion, brace expansion, modifiers, edits and escapes.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "radad.h"

namespace {

// Runs macro text through expansion and compares the result, the warning or the exit status with
// fixed values. The ExpandTest cases define their macros first and mostly walk a table of source
// and wanted text, while the last three tests call Apply_edit, Map_esc and _scan_ballanced_parens
// directly on writable text. Fatal errors go through EXPECT_EXIT, which runs the statement in a
// child process, so the remaining tests still run.
static char kBackslash[] = "\\";
static char kSlash[] = "/";

class ExpandTest : public Expansion_test {
 protected:
  void SetUp() override {
    // The base goes first, so the slash set afterwards is what the tests see.
    Expansion_test::SetUp();
    DirSepStr = kSlash;
  }
};

struct Case {
  const char *src;
  const char *want;
};

TEST_F(ExpandTest, ReferencesAndDollars) {
  Def("X", "v");
  Def("N", "X");
  Def("DD", "a$$b");
  Def("Q", "hello world");
  // Without brackets a name is one character, so "$XY" is the value of X followed by Y. An
  // unterminated "$(abc" loses only its opening, and a dollar at the end disappears.
  const Case cases[] = {
      {"$$", "$"},
      {"a$ b", "a b"},
      {"x$", "x"},
      {"$X", "v"},
      {"$(X)", "v"},
      {"${X}", "v"},
      {"$XY", "vY"},
      {"$(UNDEFINED_ONE)", ""},
      {"$($(N))", "v"},
      {"$(DD)", "a$b"},
      {"  $(X)\t $X  ", "  v\t v  "},
      {"$(Q)", "hello world"},
      {"$(abc", "abc"},
      {"pre$(abc)post", "prepost"},
  };
  for (const Case &c : cases) EXPECT_EQ(X(c.src), c.want) << c.src;
  EXPECT_EQ(X(nullptr), "");
}

TEST_F(ExpandTest, FinalTextIsNotExpandedAgain) {
  // With MF_NO_EXPAND both dollars survive; the ordinary macro DD with the same value gives "a$b"
  // above.
  std::string v = "a$$b";
  Def_macro("FINAL", &v[0], MF_NO_EXPAND | MF_OVERRIDE | MF_QUIET_REDEF);
  EXPECT_EQ(X("$(FINAL)"), "a$$b");
  // An unterminated "${abc" is read as a reference to the macro named "{", followed by "abc".
  Def("{", "P");
  EXPECT_EQ(X("${abc"), "Pabc");
}

TEST_F(ExpandTest, UseMarksReferencedOutsideConditionals) {
  HASHPTR a = Def("USED1", "x");
  HASHPTR b = Def("USED2", "y");
  X("$(USED1)");
  If_expand = 1;
  X("$(USED2)");
  // Reset so that later expansions count as uses again.
  If_expand = 0;
  EXPECT_TRUE(a->ht_flag & MF_REFERENCED);
  EXPECT_FALSE(b->ht_flag & MF_REFERENCED);
  EXPECT_FALSE(a->ht_flag & MF_EXPANDING);
}

TEST_F(ExpandTest, BraceExpansion) {
  Def("L", "p q");
  // Two lists combine with the first varying slowest. An empty list drops the text before it, and
  // a macro inside braces is expanded before the list is split into words.
  const Case cases[] = {
      {"a{b c}d", "abd acd"},
      {"x{1 2}{a b}", "x1a x1b x2a x2b"},
      {"{a b}", "a b"},
      {"x{}y", "y"},
      {"{{", "{"},
      {"}}", "}"},
      {"{abc", "{abc"},
      {"a{ b", "a{ b"},
      {"x{$(L)}", "xp xq"},
      {"a}b", "a}b"},
  };
  for (const Case &c : cases) EXPECT_EQ(X(c.src), c.want) << c.src;
}

TEST_F(ExpandTest, CircularMacroIsFatal) {
  Def("CA", "$(CB)");
  Def("CB", "$(CA)");
  EXPECT_EXIT(X("$(CA)"), ::testing::ExitedWithCode(255), "Detected circular macro \\[CA\\]");
}

TEST_F(ExpandTest, DeepNestingIsFatalNotACrash) {
  std::string deep;
  for (int i = 0; i < 100000; i++) deep += "$(";
  deep += "X";
  for (int i = 0; i < 100000; i++) deep += ")";
  EXPECT_EXIT(X(deep.c_str()), ::testing::ExitedWithCode(255), "nested too deeply");
}

TEST_F(ExpandTest, LongUnterminatedRunIsQuick) {
  std::string open;
  // Without closing brackets the same 100000 openings give empty text, not the nesting error.
  for (int i = 0; i < 100000; i++) open += "$(";
  EXPECT_EQ(X(open.c_str()), "");
}

TEST_F(ExpandTest, LetterModifiers) {
  Def("F", "dir/sub/file.c other.h");
  Def("G", "a.c dir/x.c");
  // A word without a folder gives an empty part: the leading blank in " dir/" comes from "a.c".
  // Part letters combine, so "db" keeps folder and base name but drops the suffix.
  const Case cases[] = {
      {"$(F:d)", "dir/sub/"},
      {"$(F:b)", "file other"},
      {"$(F:e)", ".c .h"},
      {"$(F:f)", "file.c other.h"},
      {"$(F:db)", "dir/sub/file other"},
      {"$(F:df)", "dir/sub/file.c other.h"},
      {"$(F:dbe)", "dir/sub/file.c other.h"},
      {"$(F:u)", "DIR/SUB/FILE.C OTHER.H"},
      {"$(F:lu)", "dir/sub/file.c other.h"},
      {"$(F:1)", "dir/sub/file.c"},
      {"$(F:1:b)", "file"},
      {"$(F:b1)", "file"},
      {"${F:B}", "file other"},
      {"$(G:d)", " dir/"},
  };
  for (const Case &c : cases) EXPECT_EQ(X(c.src), c.want) << c.src;
}

TEST_F(ExpandTest, SubstitutionsAndEdits) {
  Def("Y", "a.c b.c");
  Def("Z", "a.c.c");
  Def("O", ".o");
  // The form with "=" changes only the end of a word, so "a.c.c" becomes "a.c.o". An "=" inside an
  // s edit belongs to its pattern, and the dot there is an ordinary character.
  const Case cases[] = {
      {"$(Y:.c=.o)", "a.o b.o"},
      {"$(Y:c=x)", "a.x b.x"},
      {"$(Z:.c=.o)", "a.c.o"},
      {"$(Y:.c=$(O))", "a.o b.o"},
      {"$(Y:s/c/x/)", "a.x b.x"},
      {"$(Y:s/c/x)", "a.x b.x"},
      {"$(Y:s/a=b/)", "a.c b.c"},
      {"$(Y:=x)", "a.c b.c"},
      {"$(Y:.c=)", "a b"},
      {"$(Y:s/./_/:u)", "A_C B_C"},
  };
  for (const Case &c : cases) EXPECT_EQ(X(c.src), c.want) << c.src;
}

TEST_F(ExpandTest, TokenizeModifiers) {
  Def("Y", "a.c b.c");
  Def("SEP", ",");
  const Case cases[] = {
      {"$(Y:t\"+\")", "a.c+b.c"},
      {"$(Y:^\"-I\")", "-Ia.c -Ib.c"},
      {"$(Y:+\".o\")", "a.c.o b.c.o"},
      {"$(Y:t\"\\n\")", "a.c\nb.c"},
      {"$(Y:t$(SEP))", "a.c,b.c"},
      {"$(Y:t\"\\\"\")", "a.c\"b.c"},
  };
  for (const Case &c : cases) EXPECT_EQ(X(c.src), c.want) << c.src;
}

TEST_F(ExpandTest, ModifierWarningsKeepGoing) {
  Def("Y", "a.c b.c");
  testing::internal::CaptureStderr();
  // Only the t is refused; the b after it still applies and strips the suffixes.
  EXPECT_EQ(X("$(Y:utb)"), "a b");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning -- Tokenize modifier must appear alone, ignored"), std::string::npos);

  testing::internal::CaptureStderr();
  EXPECT_EQ(X("$(Y:xb)"), "a b");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning -- Illegal modifier in macro, ignored"), std::string::npos);

  testing::internal::CaptureStderr();
  // Here the b has no effect either, and the words come back unchanged.
  EXPECT_EQ(X("$(Y:bs/a/b/)"), "a.c b.c");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Edit modifier must appear alone, ignored"), std::string::npos);

  testing::internal::CaptureStderr();
  EXPECT_EQ(X("$(Y:tx)"), "a.c b.c");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Separator must be a quoted string or macro expression"),
            std::string::npos);

  testing::internal::CaptureStderr();
  EXPECT_EQ(X("$(Y:s/c)"), "a.c b.c");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Syntax error in edit pattern, ignored"),
            std::string::npos);

  // A missing closing quote ends the program, unlike the faults above, which only warn.
  EXPECT_EXIT(X("$(Y:t\"abc)"), ::testing::ExitedWithCode(255), "Unterminated separator string");
}

TEST_F(ExpandTest, FunctionCallNotModifierWithBlankBeforeColon) {
  // The blank ends the name, so ":u" becomes the argument that $0 stands for, not a modifier.
  Def("name", "$0");
  EXPECT_EQ(X("$(name :u)"), ":u");
}

TEST(ApplyEdit, ReplacesOrLeavesSource) {
  char src[] = "a.c b.cc";
  char pat[] = ".c", rep[] = ".o", empty[] = "";
  // Compares pointers: with an empty or unmatched pattern the source itself is returned, so a
  // caller must not free it as a new string.
  EXPECT_EQ(Apply_edit(src, empty, rep, 0, 0), src);
  char none[] = ".z";
  EXPECT_EQ(Apply_edit(src, none, rep, 0, 0), src);
  // The last argument limits the edit to word ends: "b.cc" does not end in ".c" and stays, while
  // with 0 it becomes "b.oc".
  char *r = Apply_edit(src, pat, rep, 0, 1);
  EXPECT_STREQ(r, "a.o b.cc");
  free(r);
  r = Apply_edit(src, pat, rep, 0, 0);
  EXPECT_STREQ(r, "a.o b.oc");
  free(r);
}

TEST(MapEsc, TableAndOctal) {
  Escape_char = kBackslash;
  const struct {
    const char *in;
    // "\101" is 64 + 1 = 65, the letter A. The digit 8 is accepted too, so "\18" is 8 + 8 = 16,
    // one byte. Unknown escapes and a lone backslash stay.
    std::string out;
  } cases[] = {
      {"\\101x", "Ax"}, {"\\18", std::string("\x10")}, {"\\q", "\\q"}, {"\\n", "\n"},
      {"\\\\", "\\"},   {"\\\"", "\""},                {"\\t-", "\t-"}, {"\\", "\\"},
  };
  for (auto &c : cases) {
    std::string s = c.in;
    Map_esc(&s[0]);
    // Map_esc shortens the text in place but s keeps its old length, so the comparison stops at
    // the null byte.
    EXPECT_EQ(std::string(s.c_str()), c.out) << c.in;
  }
}

TEST(ScanBalanced, StopsWhereDocumented) {
  char a[] = "(a{b)c}d)x";
  // Parentheses and braces are counted separately. After ")" at 4 the brace is still open; both
  // counts reach zero at 6, and the result is one past it.
  EXPECT_EQ(_scan_ballanced_parens(a, 0), a + 7);
  char b[] = "abc";
  EXPECT_EQ(_scan_ballanced_parens(b, 0), b + 1);
  char c[] = "a(b)c)d";
  // With a delimiter the result points at its first occurrence outside brackets, here 5, since the
  // one at 3 closes a pair.
  EXPECT_EQ(_scan_ballanced_parens(c, ')'), c + 5);
  char d[] = "(ab";
  EXPECT_EQ(_scan_ballanced_parens(d, ')'), d + 3);
}

}  // namespace
