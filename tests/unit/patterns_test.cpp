// Tests of the %-pattern automata: all patterns in one pass, stems, order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "radad.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Matches;

// Runs the automata over name; returns (pattern, stem) in result order and
// checks the back links of the list on the way.
Matches match(const char *name) {
  Matches out;
  std::string copy(name);
  DFALINKPTR prev = NULL;
  for (DFALINKPTR dl = Match_dfa(&copy[0]), next; dl != NULL; dl = next) {
    next = dl->dl_next;
    EXPECT_EQ(dl->dl_prev, prev);
    out.emplace_back(dl->dl_meta->ce_name->ht_name, dl->dl_per);
    if (prev != NULL) Free_dfa_match(prev);
    prev = dl;
  }
  if (prev != NULL) Free_dfa_match(prev);
  return out;
}

void add(const char *pattern) {
  std::string copy(pattern);
  Add_nfa(&copy[0]);
}

}  // namespace

// Each test uses patterns with its own directory prefix, so the patterns of
// other tests in the same process never match its names.
TEST(Percent, StemsOfSimplePatterns) {
  add("s1/%.o");
  add("s1/f%o");
  add("s1/lib%");
  add("s1/lib%.a");
  struct {
    const char *name;
    Matches want;
  } table[] = {
      {"s1/foo.o", {{"s1/%.o", "foo"}, {"s1/f%o", "oo."}}},
      {"s1/.o", {{"s1/%.o", ""}}},
      {"s1/lib", {{"s1/lib%", ""}}},
      {"s1/libx.a", {{"s1/lib%", "x.a"}, {"s1/lib%.a", "x"}}},
      {"s1/xlib1.a", {}},
      {"s1/a.b.o", {{"s1/%.o", "a.b"}}},
      {"s1/a-stem-longer-than-the-room-of-a-match.o", {{"s1/%.o", "a-stem-longer-than-the-room-of-a-match"}}},
      {"s1/foo.c", {}},
      {"", {}},
  };
  for (auto &row : table) EXPECT_EQ(match(row.name), row.want) << row.name;
}

// The text after the % is found even where it restarts inside a partial
// match of itself.
TEST(Percent, SuffixRestartingInsidePartialMatch) {
  add("s2/%.o");
  add("s2/%aab");
  struct {
    const char *name;
    Matches want;
  } table[] = {
      {"s2/a.o.o", {{"s2/%.o", "a.o"}}},
      {"s2/a..o", {{"s2/%.o", "a."}}},
      {"s2/a.x.o", {{"s2/%.o", "a.x"}}},
      {"s2/xaaab", {{"s2/%aab", "xa"}}},
      {"s2/aab", {{"s2/%aab", ""}}},
      {"s2/aabx", {}},
      {"s2/a.o.", {}},
  };
  for (auto &row : table) EXPECT_EQ(match(row.name), row.want) << row.name;
}

TEST(Percent, AllPatternsInOnePassShortestFirstThenOldestFirst) {
  add("s3/%.o");
  add("s3/x%.o");
  add("s3/%.oo");
  add("s3/%x.o");
  Matches want = {{"s3/%.o", "xx"}, {"s3/x%.o", "x"}, {"s3/%x.o", "x"}};
  EXPECT_EQ(match("s3/xx.o"), want);
  EXPECT_EQ(match("s3/xx.o"), want) << "automata are reset after a match";
  EXPECT_EQ(match("s3/q.oo"), (Matches{{"s3/%.oo", "q"}}));
}

// Exits 0 when % is listed before %.o; the pattern % matches every name, so
// this runs in a child process.
static void catch_all_first() {
  add("%.o");
  add("%");
  Matches want = {{"%", "a.o"}, {"%.o", "a"}};
  Matches bare = {{"%", "b"}};
  exit(match("a.o") == want && match("b") == bare ? 0 : 1);
}

TEST(Percent, CatchAllPatternComesFirst) { EXPECT_EXIT(catch_all_first(), ::testing::ExitedWithCode(0), ""); }

// Two %-rules that make each other.
static void circle_of_rules() {
  add("s5/%.a");
  add("s5/%.b");
  char a[] = "s5/%.a", b[] = "s5/%.b";
  CELLPTR ca = Def_cell(a), cb = Def_cell(b);
  Add_prerequisite(ca, cb, FALSE, TRUE);
  Add_prerequisite(cb, ca, FALSE, TRUE);
  Check_circle_dfa();
  exit(0);
}

TEST(Percent, CircleOfPercentRulesIsFatal) {
  EXPECT_EXIT(circle_of_rules(), ::testing::ExitedWithCode(255),
              "Detected circular dependency in inference graph at \\[s5/%\\.[ab]\\]");
}

// The check returns, leaves no mark of its walk and keeps rules and automata.
TEST(Percent, ChainWithoutCircleIsAccepted) {
  add("s6/%.o");
  add("s6/%.c");
  char o[] = "s6/%.o", c[] = "s6/%.c";
  CELLPTR co = Def_cell(o), cc = Def_cell(c);
  Add_prerequisite(co, cc, FALSE, TRUE);
  Check_circle_dfa();
  for (CELLPTR cp : {co, cc}) EXPECT_EQ(cp->ce_flag & (CF_TEMP_MARK | CF_CYCLE_FREE), 0) << cp->ce_name->ht_name;
  ASSERT_NE(co->ce_prq, nullptr);
  EXPECT_EQ(co->ce_prq->cl_prq, cc);
  EXPECT_EQ(co->ce_prq->cl_next, nullptr);
  EXPECT_EQ(match("s6/x.o"), (Matches{{"s6/%.o", "x"}}));
}

// The key of a name built from a rule and a stem, worked out from their
// parts, is the key Hash gives the built name.
TEST(Percent, RuleNameKeyIsTheHashOfTheName) {
  add("s7/%.o");
  char o[] = "s7/%.o", c[] = "s7/pre_%.c";
  CELLPTR co = Def_cell(o), cc = Def_cell(c);
  Add_prerequisite(co, cc, FALSE, TRUE);
  size_t n = 0;
  const RULE_NAMES *rules = Meta_rules(co, &n);
  ASSERT_EQ(n, 1u);
  for (const char *stem : {"", "x", "sub.dir.name", "a-rather-long-stem-of-many-characters\xff"}) {
    STEM st;
    Stem_facts(stem, strlen(stem), &st);
    std::string out(Rule_name_length(rules, &st) + 1, '\0');
    uint32 key = Rule_name(rules, &st, &out[0]);
    uint32 want;
    Hash(out.c_str(), &want);
    EXPECT_EQ(key, want) << stem;
    EXPECT_EQ(Rule_name_key(rules, &st), want) << stem;
    EXPECT_EQ(out.c_str(), "s7/pre_" + std::string(stem) + ".c");
  }
}

// The tail of a name built from a rule and a stem, worked out from their
// parts (and by the shortcut for a rule whose tail does not depend on the
// stem), is the tail of the built name; the stem's facts are those of its text.
TEST(Percent, RuleNameTailIsTheTailOfTheName) {
  const char *prerequisites[] = {"s9/%.c",  "%.c",       "%",         "pre.x_%",  "pre.x_%.c", "a.b.%",
                                 "%x.tar.gz", ".%.",     "%..",       "..%",      "%.c.o",     "%_x"};
  const char *stems[] = {"", "x", "f000123", "a.b", "a.b.c", ".", "x.", ".x", "..", "a%b", "long.stem.of.many.dots.here"};
  int k = 0;
  for (const char *prq : prerequisites) {
    std::string o = "s9/t" + std::to_string(k++) + "/%.o";
    add(o.c_str());
    CELLPTR co = Def_cell(&o[0]), cc = Def_cell(const_cast<char *>(prq));
    Add_prerequisite(co, cc, FALSE, TRUE);
    size_t n = 0;
    const RULE_NAMES *rules = Meta_rules(co, &n);
    ASSERT_EQ(n, 1u);
    for (const char *stem : stems) {
      STEM st;
      Stem_facts(stem, strlen(stem), &st);
      Stem_keys(&st);
      EXPECT_EQ(st.st_fold, Hash_fold(stem, strlen(stem), 0)) << stem;
      EXPECT_EQ(st.st_shift, Hash_shift(strlen(stem))) << stem;
      EXPECT_EQ(st.st_percent, strchr(stem, '%') != NULL) << stem;
      std::string out(Rule_name_length(rules, &st) + 1, '\0');
      Rule_name(rules, &st, &out[0]);
      out.resize(out.size() - 1);
      EXPECT_EQ(Rule_name_tail(rules, &st), Name_tail(out.c_str(), out.size())) << prq << " " << stem << " " << out;
      EXPECT_EQ(Rule_name_tail_parts(rules, &st), Name_tail(out.c_str(), out.size())) << prq << " " << stem;
    }
  }
}

// Names of one tail share a key, and a set of tails lacks only what was not
// put in it, until it has too many to be of use.
TEST(Percent, TailSetsRuleOutOtherTails) {
  auto tail = [](const char *name) { return Name_tail(name, strlen(name)); };
  EXPECT_EQ(tail("f.c"), tail("g000.c"));
  EXPECT_EQ(tail("a.b.c"), tail("x.b.c"));
  EXPECT_EQ(tail("prog"), tail("other"));
  EXPECT_NE(tail("f.c"), tail("f.b.c"));
  EXPECT_NE(tail(".s"), tail("f.s"));  // a name that is all tail
  EXPECT_NE(tail("f.c"), tail("f.cc"));
  TailSet ts;
  EXPECT_TRUE(Tail_lacks(ts, tail("f.c")));
  for (const char *name : {"f.c", "h.h", "prog", "lib.a"}) Tail_add(ts, tail(name));
  for (const char *name : {"x.c", "y.h", "z", "a.a"}) EXPECT_FALSE(Tail_lacks(ts, tail(name))) << name;
  for (const char *name : {"x.cpp", "x.c.o", ".c", "x.s"}) EXPECT_TRUE(Tail_lacks(ts, tail(name))) << name;
  for (uint32 k = 1; k <= TAIL_SET_MAX + 1; k++) Tail_add(ts, k * 7919);
  EXPECT_FALSE(Tail_lacks(ts, tail("x.cpp")));
}

// The patterns a name matches, the stems less the word: for names alike.
static Matches matches_after_word(const std::string &word, const std::string &rest) {
  Matches out = match((word + rest).c_str());
  for (auto &m : out) {
    if (m.second.compare(0, word.size(), word) != 0) return {{"stem without the word", m.second}};
    m.second.erase(0, word.size());
  }
  return out;
}

// Exits 0 when the verdicts on names alike hold: the rests said alike give
// every word the same matches, and those refused for every word are refused
// for each word tried.  Runs in a process of its own, whose automata are
// only these.
static void names_alike() {
  struct {
    const char *target, *prerequisite;  // a %-rule, or a pattern alone
  } rules[] = {{"%.o", "%.c"}, {"%", "%.o"}, {"%.tar.gz", NULL}, {"%_test.c", NULL}, {"lib%.a", NULL}};
  for (auto &r : rules) {
    add(r.target);
    if (r.prerequisite == NULL) continue;
    std::string t(r.target), p(r.prerequisite);
    Add_prerequisite(Def_cell(&t[0]), Def_cell(&p[0]), FALSE, TRUE);
    Rules_changed++;
  }
  const char *words[] = {"abc", "main", "x_y-z9"};
  struct {
    const char *rest;
    bool alike;
  } alike[] = {
      {".o", true},         // %.o and %; the others' texts after the % do not end so
      {"", true},           // no word ends with ".o", ".a" or "_test.c": only %
      {".gz", true},        // nor with ".tar"
      {".tar.gz", true},
      {".a", false},        // lib%.a: the text before the % lies in the word
      {".c", false},        // %_test.c: "_test" may end a word
      {".b.o", true},
  };
  int bad = 0;
  for (auto &row : alike) {
    bool got = Patterns_alike_after(row.rest, strlen(row.rest));
    if (got != row.alike) bad++, fprintf(stderr, "alike [%s]: %d\n", row.rest, got);
    if (!got) continue;
    Matches first = matches_after_word(words[0], row.rest);
    for (const char *w : words)
      if (matches_after_word(w, row.rest) != first) bad++, fprintf(stderr, "matches of %s%s differ\n", w, row.rest);
  }
  struct {
    const char *head, *tail;
    int ndots, dmax;
    bool never;
  } refuse[] = {
      {"", ".c.o", 2, 1, true},   // a source's link-rule name: too many dots but for lib%.a, whose ".a" it lacks
      {"", ".c", 1, 1, false},    // % offers every name of few dots
      {"", ".x.a", 2, 1, false},  // lib%.a may match, depending on the word
      {"", ".b.o", 2, 1, true},
  };
  for (auto &row : refuse) {
    bool got = Never_infer_from(row.head, strlen(row.head), row.tail, strlen(row.tail), row.ndots, row.dmax);
    if (got != row.never) bad++, fprintf(stderr, "never [%s%s]: %d\n", row.head, row.tail, got);
    if (!got) continue;
    for (const char *w : words) {
      std::string name = std::string(row.head) + w + row.tail;
      if (May_infer_from_name(name.c_str(), name.size(), row.ndots, row.dmax)) bad++, fprintf(stderr, "%s offered\n", name.c_str());
    }
  }
  exit(bad == 0 ? 0 : 1);
}

TEST(Percent, NamesAlikeMatchAlikeAndAreRefusedAlike) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no other test's automata
  EXPECT_EXIT(names_alike(), ::testing::ExitedWithCode(0), "");
}
