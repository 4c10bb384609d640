// Unit tests of the heap-string helpers: ownership, blanks, quoting, searches.
#include <gtest/gtest.h>

#include <string>

#include "radad.h"

namespace {

// A fresh heap copy, for the helpers that free their arguments.
char *heap(const char *s) { return QvStrDup(s); }

// Takes a fresh result and returns it as a std::string, freeing it.
std::string take(char *s) {
  std::string r = s ? s : "<null>";
  free(s);
  return r;
}

TEST(QvStrJoin, JoinsCountedPrefixOfData) {
  EXPECT_EQ(take(QvStrJoin(nullptr, nullptr, -1, 1)), "");
  EXPECT_EQ(take(QvStrJoin(heap("ab"), "cdef", 2, 1)), "abcd");
  EXPECT_EQ(take(QvStrJoin(heap("ab"), "cd", 10, 1)), "abcd");
  EXPECT_EQ(take(QvStrJoin(heap("ab"), "cd", 0, 1)), "ab");
  EXPECT_EQ(take(QvStrJoin(nullptr, "xyz", -1, 1)), "xyz");
  char keep[] = "kept";
  EXPECT_EQ(take(QvStrJoin(keep, "!", -1, 0)), "kept!");
  EXPECT_STREQ(keep, "kept");
}

TEST(QvStrAdd, BlankOnlyBetweenNonEmptyWords) {
  struct { const char *a, *b, *want; } cases[] = {
      {"", "x", "x"}, {"a", "", "a"}, {"a", "b", "a b"},
      {nullptr, "x", "x"}, {"a", nullptr, "a"}, {nullptr, nullptr, ""},
  };
  for (auto &c : cases) {
    char *a = c.a ? heap(c.a) : nullptr;
    char *b = c.b ? heap(c.b) : nullptr;
    EXPECT_EQ(take(QvStrAdd(a, b, 1)), c.want) << c.a << "|" << c.b;
  }
}

TEST(QvStrApp, BuildsWordList) {
  char *list = nullptr;
  for (const char *w : {"x", "", "y", "z"}) list = QvStrApp(list, w);
  EXPECT_EQ(take(list), "x y z");
}

TEST(QvStrDup, CopiesAndKeepsNull) {
  EXPECT_EQ(QvStrDup(nullptr), nullptr);
  const char *s = "abc";
  char *d = QvStrDup(s);
  EXPECT_NE(d, s);
  EXPECT_EQ(take(d), "abc");
}

TEST(QvStrDup2, QuotesValueAndEscapesQuotes) {
  EXPECT_EQ(QvStrDup2(nullptr), nullptr);
  EXPECT_EQ(take(QvStrDup2("A=b\"c")), "A=\"b\\\"c\"");
  EXPECT_EQ(take(QvStrDup2("X=")), "X=\"\"");
  EXPECT_EQ(take(QvStrDup2("a\"b=c=d")), "a\\\"b=\"c=d\"");
}

TEST(QvStrDup2Death, WithoutEqualsIsFatal) {
  EXPECT_DEATH(QvStrDup2("novalue"), "QvStrDup2 invoked without argument of form x=y");
}

TEST(QvStrSearch, PbrkSpnStr) {
  char s[] = "abc";
  EXPECT_EQ(QvStrPbrk(s, "x"), s + 3);
  EXPECT_EQ(QvStrPbrk(s, "cb"), s + 1);
  EXPECT_STREQ(QvStrPbrk(nullptr, "x"), "");
  EXPECT_STREQ(QvStrPbrk(s, nullptr), "");
  char w[] = "  \tx y";
  EXPECT_EQ(QvStrSpn(w, " \t"), w + 3);
  EXPECT_EQ(QvStrSpn(s, "abc"), s + 3);
  EXPECT_STREQ(QvStrSpn(nullptr, " "), "");
  char e[] = "";
  EXPECT_EQ(QvStrStr(s, ""), nullptr);
  EXPECT_EQ(QvStrStr(e, "a"), nullptr);
  EXPECT_EQ(QvStrStr(s, "bc"), s + 1);
  EXPECT_EQ(QvStrStr(s, "bd"), nullptr);
  EXPECT_EQ(QvStrStr(nullptr, "a"), nullptr);
}

TEST(QvSubStr, CopiesRangeAndLeavesSource) {
  char s[] = "hello world";
  EXPECT_EQ(take(QvSubStr(s, s + 5)), "hello");
  EXPECT_EQ(take(QvSubStr(s + 6, s + 11)), "world");
  EXPECT_EQ(take(QvSubStr(s, s)), "");
  EXPECT_STREQ(s, "hello world");
}

TEST(QvSubStrDeath, EndBeforeStartIsFatal) {
  char s[] = "abc";
  EXPECT_DEATH(QvSubStr(s + 2, s), "Internal Error:  SubStr fails consistency test");
}

TEST(RadadCalloc, ZeroFilledAndGrows) {
  int *p = (int *)Radad_calloc(64, sizeof(int));
  for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0);
  p = (int *)Radad_realloc(p, 1024 * sizeof(int));
  p[1023] = 7;
  EXPECT_EQ(p[1023], 7);
  free(p);
  free(Radad_calloc(0, 0));
}

}  // namespace
