// Unit tests of the heap-string helpers: ownership, blanks, quoting, searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Some 48 MiB in pieces of many sizes and alignments, records and texts,
// enough to pass from the small blocks to the huge ones: every piece
// aligned, zero-filled and apart from every other (each keeps the pattern
// written into it).
TEST(RadadLasting, PiecesAlignedZeroedAndApart) {
  struct Piece {
    unsigned char *p;
    size_t size;
  };
  std::vector<Piece> pieces;
  const size_t aligns[] = {1, 8, 16, 64};
  size_t total = 0;
  for (size_t i = 0; total < ((size_t)48 << 20); i++) {
    size_t size = 1 + (i * 7919) % 3000, align = aligns[i % 4];
    if (i % 5000 == 0) size = (size_t)1 << 19;  // now and then a piece of half a block
    unsigned char *p = align == 1 && i % 8 == 0 ? (unsigned char *)Radad_lasting_text(size)
                                                : (unsigned char *)Radad_lasting(size, align);
    ASSERT_EQ((uintptr_t)p % align, 0u);
    ASSERT_EQ(p[0], 0);
    ASSERT_EQ(p[size - 1], 0);
    memset(p, (int)(i % 251) + 1, size);
    pieces.push_back(Piece{p, size});
    total += size;
  }
  for (size_t i = 0; i < pieces.size(); i++) {
    unsigned char want = (unsigned char)(i % 251 + 1);
    ASSERT_EQ(pieces[i].p[0], want) << "piece " << i;
    ASSERT_EQ(pieces[i].p[pieces[i].size - 1], want) << "piece " << i;
  }
}

// Every text cut is visited once, in the order cut, across blocks (a text of
// a block of its own among them); empty texts are passed over.
namespace {
std::vector<const char *> &visited = *new std::vector<const char *>();
size_t visit(const char *text) {
  visited.push_back(text);
  return strlen(text);
}
}  // namespace

TEST(RadadLasting, TextsAreVisitedInTheOrderCut) {
  std::vector<const char *> cut;
  for (int i = 0; i < 3000; i++) {
    std::string t = i == 1500 ? std::string((size_t)1 << 19, 'x') : "text" + std::to_string(i);
    if (i % 700 == 0) Radad_lasting_text(1);  // an empty text
    char *p = Radad_lasting_text(t.size() + 1);
    memcpy(p, t.c_str(), t.size() + 1);
    cut.push_back(p);
  }
  visited.clear();
  Radad_lasting_texts(visit);
  std::vector<const char *> ours;
  for (const char *p : visited)
    if (std::find(cut.begin(), cut.end(), p) != cut.end()) ours.push_back(p);
  EXPECT_EQ(ours, cut);
  for (const char *p : visited) EXPECT_NE(*p, '\0');
}

// A table through the sizes where its memory moves from malloc to blocks of
// its own and back: the values survive every move.
TEST(TableAllocator, KeepsValuesThroughGrowthAndShrinking) {
  std::vector<uint32, Table_allocator<uint32>> v;
  for (uint32 i = 0; i < 3000000; i++) v.push_back(i * 3);
  for (uint32 i = 0; i < 3000000; i += 99991) ASSERT_EQ(v[i], i * 3);
  ASSERT_EQ(v.back(), 2999999u * 3);
  v.resize(1000);
  v.shrink_to_fit();
  for (uint32 i = 0; i < 1000; i++) ASSERT_EQ(v[i], i * 3);
  std::vector<uint32, Table_allocator<uint32>> w(2000000, 5);
  w.swap(v);
  EXPECT_EQ(v.size(), 2000000u);
  EXPECT_EQ(v[1999999], 5u);
  EXPECT_EQ(w[999], 999u * 3);
}

}  // namespace
