// Unit tests of the name tables, the macro store, cells, prerequisites and recipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "radad.h"

namespace {

// Pname is printed before each message, which is why the expected texts below start with "radad:".
static char kName[] = "radad";

// Quiet, continuing defaults for every test; the guard puts the globals back.
class DagTest : public ::testing::Test {
 protected:
  Globals_guard guard_;
  void SetUp() override {
    Pname = kName;
    Continue = 1;
    Verbose = 0;
    Readenv = 0;
    Def_targets = 0;
    Glob_attr = 0;
  }
};

// A writable copy of s that lives until the end of the test program.
char *text(const std::string &s) { return QvStrDup(s.c_str()); }

// The value of a macro, "<null>" when it has none or does not exist.
std::string value_of(const char *name) {
  // FALSE makes this a pure lookup, so asking for an unknown name does not create an entry that a
  // later check would find.
  HASHPTR hp = Get_name(name, Macs, FALSE);
  return hp && hp->ht_value ? hp->ht_value : "<null>";
}

// A cell that is in no table, for graph tests that must not fill Defs.
CELLPTR loose_cell(const std::string &name) { return Loose_cell(name); }

// The names of cell's prerequisites, in order, separated by blanks.
std::string prq_names(CELLPTR cp) {
  std::string r;
  for (LINKPTR lp = cp->ce_prq; lp; lp = lp->cl_next) {
    if (!r.empty()) r += ' ';
    r += lp->cl_prq->ce_name->ht_name;
  }
  return r;
}

// Table slots, chain entries and list links visited while f runs.
template <class F>
double steps(F f) {
  // The counter is unsigned and only its difference is used, so the result stays right even if the
  // counter wraps around in between.
  unsigned long before = Walk_steps;
  f();
  return (double)(Walk_steps - before);
}

// The ratio of the steps of run(100000) to those of run(10000): at most
// near 10 when the cost is linear, near 100 when quadratic.
template <class F>
double growth(F run) {
  double small = run(10000);
  // If the small run took no steps, the divisor becomes 1, and the large run then has to stay
  // below the limit by its own count.
  return run(100000) / (small > 0 ? small : 1);
}

// ---------------------------------------------------------------- hash and lookup

TEST(Hash, KeysAndBuckets) {
  // The bucket is the key modulo the 200 buckets: 98 stays 98, while 12613 leaves 13, as 63 * 200
  // = 12600.
  struct { const char *id; uint32 key; uint16 bucket; } cases[] = {
      {"", 0, 0}, {"a", 98, 98}, {"ab", 12613, 13},
  };
  for (auto &c : cases) {
    // Starts at a value no case expects, so the 0 for the empty name proves that Hash writes the
    // key itself.
    uint32 key = 1;
    EXPECT_EQ(Hash(c.id, &key), c.bucket) << c.id;
    EXPECT_EQ(key, c.key) << c.id;
  }
  // Bytes count as signed characters.
  uint32 key;
  // A one-character name has the key of its character plus 1, as 97 + 1 = 98 for "a". The byte
  // 0xff counts as -1 and so gives 0; taken as unsigned it would give 256.
  Hash("\xff", &key);
  EXPECT_EQ(key, (uint32)-1 + 1);
  // The counted key is the key of the prefix, whatever follows it.
  const char *line = "f000123.o : f000123.c \xff.h";
  // The lengths cut the line at places that matter: nothing, one character, the end of the first
  // name (9), the start of the second (12), its end (21), and the whole line with its high byte
  // (25).
  for (size_t n : {0, 1, 9, 12, 21, 25}) {
    Hash(std::string(line, n).c_str(), &key);
    EXPECT_EQ(Hash_key(line, n), key) << n;
  }
}

TEST_F(DagTest, NewNamesGoToTheHeadOfTheirBucket) {
  // Static storage starts out zeroed, which is what an empty table has to look like.
  static HASHPTR tab[HASH_TABLE_SIZE];
  uint32 key;
  uint16 b = Hash("a", &key);
  std::string other;
  // Tries n0, n1 and so on until one falls into the bucket of "a", so the test needs no
  // precomputed pair of colliding names.
  for (int i = 0; other.empty(); i++) {
    std::string n = "n" + std::to_string(i);
    if (Hash(n.c_str(), &key) == b) other = n;
  }
  HASHPTR first = Get_name("a", tab, TRUE);
  HASHPTR second = Get_name(other.c_str(), tab, TRUE);
  EXPECT_EQ(tab[b], second);
  EXPECT_EQ(second->ht_next, first);
  EXPECT_EQ(first->ht_hash, 98u);
  EXPECT_EQ(first->ht_value, nullptr);
  EXPECT_EQ(first->ht_flag, 0);
  // Asking for creation a second time must return the existing entry. A duplicate would hide the
  // first one and its value.
  EXPECT_EQ(Get_name("a", tab, TRUE), first);
  EXPECT_EQ(Get_name("A", tab, FALSE), nullptr);
  uint16 ob;
  uint32 okey;
  // Search_table also reports bucket and key, so a caller that finds nothing can insert without
  // hashing again.
  EXPECT_EQ(Search_table(tab, other.c_str(), &ob, &okey), second);
  EXPECT_EQ(ob, b);
  EXPECT_EQ(okey, second->ht_hash);
}

TEST_F(DagTest, TableChangedBehindTheIndexIsStillSearchedCorrectly) {
  static HASHPTR tab[HASH_TABLE_SIZE];
  HASHPTR a = Get_name("reset_me", tab, TRUE);
  // Empties the table without telling the lookup code. Whatever is remembered beside the table now
  // names an entry that is no longer in it, and must not be returned.
  memset(tab, 0, sizeof tab);
  EXPECT_EQ(Get_name("reset_me", tab, FALSE), nullptr);
  HASHPTR b = Get_name("reset_me", tab, TRUE);
  // The old entry was never freed, so its address cannot be handed out again and the two pointers
  // differ only if a new entry was really made.
  EXPECT_NE(a, b);
  EXPECT_EQ(Get_name("reset_me", tab, FALSE), b);
}

TEST_F(DagTest, NonPrintableNewNameIsFatal) {
  // Looking up a bad name merely finds nothing; creating it is what ends the program. Tab and
  // newline are exempt.
  EXPECT_EQ(Get_name("bad\x01name", Macs, FALSE), nullptr);
  EXPECT_NE(Get_name("tab\tand\nnewline", Macs, TRUE), nullptr);
  // A death test runs its statement in a child process, so this process and its tables live on.
  // The expected text is a regular expression, hence the escaped brackets.
  EXPECT_DEATH(Get_name("bad\x01name", Macs, TRUE), "Name contains non-printable character \\[0x01\\]");
}

// The tails of the names of Defs, gathered when first asked for, hold those
// of the names made before and after, but not of names with % or /.
TEST_F(DagTest, DefsTailsHoldEveryNameOfTheTable) {
  auto tail = [](const char *name) { return Name_tail(name, strlen(name)); };
  // The endings .q1 to .q5 occur in this test alone, so what other tests put into Defs does not
  // decide the answers.
  Get_name("tails_before.q1", Defs, TRUE);
  Get_name("tails.in.dotted.q2", Defs, TRUE);
  Get_name("tails_pattern%.q3", Defs, TRUE);
  Get_name("tails_dir/x.q4", Defs, TRUE);
  const TailSet &ts = Defs_tails();
  EXPECT_FALSE(Tail_lacks(ts, tail("other.q1")));
  EXPECT_FALSE(Tail_lacks(ts, tail("a.dotted.q2")));
  EXPECT_TRUE(Tail_lacks(ts, tail("other.q3")));
  EXPECT_TRUE(Tail_lacks(ts, tail("other.q4")));
  // The control for the last check: .q5 is still absent here, so its later presence must come from
  // the name added in between.
  EXPECT_TRUE(Tail_lacks(ts, tail("other.q5")));
  Get_name("tails_after.q5", Defs, TRUE);
  EXPECT_FALSE(Tail_lacks(Defs_tails(), tail("other.q5")));
}

TEST_F(DagTest, ManyNamesCostStepsProportionalToTheirNumber) {
  // Defining and finding n names: with chain walks over 200 buckets this
  // grows with n squared; ten times the names must cost far less than a
  // hundred times the steps.
  auto run = [](int n) {
    static std::vector<HASHPTR *> tables;
    HASHPTR *tab = (HASHPTR *)Radad_calloc(HASH_TABLE_SIZE, sizeof(HASHPTR));
    // No table is ever freed, so a later run cannot get the address of an earlier table and meet
    // what was remembered for that one.
    tables.push_back(tab);
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) names.push_back("file" + std::to_string(i) + ".o");
    return steps([&] {
      for (auto &s : names) Get_name(s.c_str(), tab, TRUE);
      // The second pass looks up existing names, so both inserting and finding have to stay cheap.
      // ASSERT_NE returns from the inner lambda only, which is why that one yields no value.
      for (auto &s : names) ASSERT_NE(Get_name(s.c_str(), tab, FALSE), nullptr);
    });
  };
  // 40 lies between the ratio of about 10 for linear cost and about 100 for quadratic cost, with
  // room for the growth of an index on one side and for fixed costs on the other.
  EXPECT_LT(growth(run), 40.0);
}

// ---------------------------------------------------------------- Def_macro

TEST_F(DagTest, ValuesAreTrimmedAndMarkedFinal) {
  // Trimming takes blanks and tabs but not a newline, so "\tl1\n" becomes "l1\n". A backslash
  // before a newline disappears together with it. A value is marked final when it has neither $
  // nor a brace, since expanding it would change nothing.
  struct { const char *name, *value; int flags; const char *want; bool no_expand; } cases[] = {
      {"dagT_v1", " x ", 0, "x", true},
      {"dagT_v2", " x ", MF_KEEP_SPACE, " x ", true},
      {"dagT_v3", " \t ", 0, "<null>", true},
      {"dagT_v4", "a\\\nb", 0, "ab", true},
      {"dagT_v5", "$(y)", 0, "$(y)", false},
      {"dagT_v6", "{a}", 0, "{a}", false},
      {"dagT_v7", "\tl1\n", 0, "l1\n", true},
  };
  for (auto &c : cases) {
    HASHPTR hp = Def_macro(c.name, text(c.value), c.flags);
    EXPECT_EQ(value_of(c.name), c.want) << c.name;
    EXPECT_EQ((hp->ht_flag & MF_NO_EXPAND) != 0, c.no_expand) << c.name;
  }
  // An empty value stores no value and adds nothing to the flags.
  HASHPTR hp = Def_macro("dagT_v8", text(""), 0);
  // Compare the blank value " \t " above: it too ends up with no value but is marked final, while
  // a truly empty text leaves the mark alone.
  EXPECT_EQ(hp->ht_value, nullptr);
  EXPECT_EQ(hp->ht_flag & MF_NO_EXPAND, 0);
  // The caller's text loses its continuations in place.
  char *v = text("p\\\nq");
  Def_macro("dagT_v9", v, 0);
  EXPECT_STREQ(v, "pq");
}

TEST_F(DagTest, ImportedEnvironmentKeepsSpaceAndIsFinal) {
  // While Readenv is set, a definition takes its text literally: the blanks stay and $(x) will not
  // be expanded, although the flags passed are 0.
  Readenv = 1;
  HASHPTR hp = Def_macro("dagT_env", text(" $(x) "), 0);
  EXPECT_STREQ(hp->ht_value, " $(x) ");
  EXPECT_TRUE(hp->ht_flag & MF_NO_EXPAND);
  EXPECT_TRUE(hp->ht_flag & MF_KEEP_SPACE);
}

TEST_F(DagTest, NamesWithOperatorCharactersArePrivate) {
  // The last character decides: each of + * : = makes the macro private, and the same name without
  // it is not.
  for (const char *n : {"dagT_A+", "dagT_A*", "dagT_A:", "dagT_A="})
    EXPECT_TRUE(Def_macro(n, text("1"), 0)->ht_flag & MF_PRIVATE) << n;
  EXPECT_FALSE(Def_macro("dagT_A", text("1"), 0)->ht_flag & MF_PRIVATE);
}

TEST_F(DagTest, ProtectedMacroNeedsOverride) {
  Def_macro("dagT_prot", text("old"), MF_PROTECTED);
  Verbose = VB_WARN;
  testing::internal::CaptureStderr();
  // The refused definition changes nothing, and the warning depends on VB_WARN. The second attempt
  // below, with Verbose 0, is refused in silence.
  Def_macro("dagT_prot", text("new"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(value_of("dagT_prot"), "old");
  EXPECT_NE(err.find("Warning -- Macro 'dagT_prot' cannot be redefined"), std::string::npos) << err;

  Verbose = 0;
  testing::internal::CaptureStderr();
  Def_macro("dagT_prot", text("new"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The override replaces the value and ends the protection. It is used up by this one definition
  // and is not stored with the macro.
  HASHPTR hp = Def_macro("dagT_prot", text("new"), MF_OVERRIDE);
  EXPECT_EQ(value_of("dagT_prot"), "new");
  EXPECT_FALSE(hp->ht_flag & MF_PROTECTED);
  EXPECT_FALSE(hp->ht_flag & MF_OVERRIDE);
}

TEST_F(DagTest, RedefinitionAfterUseWarnsUnlessQuiet) {
  HASHPTR hp = Def_macro("dagT_used", text("1"), 0);
  // Stands in for an expansion of the macro, which would set this mark.
  hp->ht_flag |= MF_REFERENCED;
  testing::internal::CaptureStderr();
  Def_macro("dagT_used", text("2"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "radad:  Warning -- Macro 'dagT_used' redefined after use\n");
  // The redefinition resets the mark, so a value is warned about only if it was used itself. The
  // steps below must therefore set it again.
  EXPECT_FALSE(hp->ht_flag & MF_REFERENCED);
  EXPECT_EQ(value_of("dagT_used"), "2");

  hp->ht_flag |= MF_REFERENCED;
  testing::internal::CaptureStderr();
  // Passed as an argument, the flag silences this one definition and is not kept.
  Def_macro("dagT_used", text("3"), MF_QUIET_REDEF);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(hp->ht_flag & MF_QUIET_REDEF);

  // Set on the entry itself, the same flag is lasting: the definition is quiet without asking for
  // it, and the flag is still there afterwards.
  hp->ht_flag |= MF_REFERENCED | MF_QUIET_REDEF;
  testing::internal::CaptureStderr();
  Def_macro("dagT_used", text("4"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(hp->ht_flag & MF_QUIET_REDEF);
}

TEST_F(DagTest, EveryDefinitionClearsInitial) {
  // The mark is dropped even when the definition itself passes it, so it can only be set on the
  // entry afterwards.
  HASHPTR hp = Def_macro("dagT_init", text("1"), MF_INITIAL);
  EXPECT_FALSE(hp->ht_flag & MF_INITIAL);
  hp->ht_flag |= MF_INITIAL;
  Def_macro("dagT_init", text("2"), 0);
  EXPECT_FALSE(hp->ht_flag & MF_INITIAL);
}

// ---------------------------------------------------------------- stacking

TEST_F(DagTest, StackedDefinitionHidesAndPopRestores) {
  HASHPTR base = Def_macro("dagT_stk", text("outer"), 0);
  HASHPTR top = Def_macro("dagT_stk", text("inner"), MF_STACKED);
  EXPECT_NE(top, base);
  EXPECT_EQ(Get_name("dagT_stk", Macs, FALSE), top);
  // A plain definition changes the entry on top and leaves the hidden one untouched, which is what
  // makes restoring it by a pop possible.
  Def_macro("dagT_stk", text("inner2"), 0);
  EXPECT_EQ(top->ht_value, std::string("inner2"));
  EXPECT_EQ(base->ht_value, std::string("outer"));

  // Pop_macro unlinks the entry and hands it back with ht_next cleared. From then on it belongs to
  // the caller, who frees name, value and entry at the end.
  EXPECT_EQ(Pop_macro(top), top);
  EXPECT_EQ(top->ht_next, nullptr);
  EXPECT_EQ(Get_name("dagT_stk", Macs, FALSE), base);
  // Popping an entry that is no longer linked is harmless and yields null. The check has to come
  // before the frees, since it still uses the pointer.
  EXPECT_EQ(Pop_macro(top), nullptr);
  free(top->ht_name);
  free(top->ht_value);
  free(top);
}

TEST_F(DagTest, NestedStacksPopInAnyOrder) {
  HASHPTR base = Def_macro("dagT_nest", text("0"), 0);
  HASHPTR one = Def_macro("dagT_nest", text("1"), MF_STACKED);
  HASHPTR two = Def_macro("dagT_nest", text("2"), MF_STACKED);
  EXPECT_EQ(value_of("dagT_nest"), "2");
  // Taking out a hidden entry must not change the visible value, and the later pop of the top must
  // then reach the base and not the entry already removed.
  Pop_macro(one);  // the middle one
  EXPECT_EQ(value_of("dagT_nest"), "2");
  Pop_macro(two);
  EXPECT_EQ(Get_name("dagT_nest", Macs, FALSE), base);
}

TEST_F(DagTest, StackedProtectedMacroReadsEmptyUntilPopped) {
  Def_macro("dagT_sprot", text("keep"), MF_PROTECTED);
  // The new entry inherits the protection from the one below, so its own value is refused and it
  // reads as having none. The protected value itself is untouched and returns with the pop.
  HASHPTR top = Def_macro("dagT_sprot", text("x"), MF_STACKED);
  EXPECT_EQ(value_of("dagT_sprot"), "<null>");
  EXPECT_TRUE(top->ht_flag & MF_PROTECTED);
  Pop_macro(top);
  EXPECT_EQ(value_of("dagT_sprot"), "keep");
}

// One-character names are looked up many times per target; what a lookup
// found must follow every push, pop and new entry of the table.
TEST_F(DagTest, OneCharacterLookupsFollowPushAndPop) {
  // Begins with a miss on purpose: if the lookup remembers that nothing was found, the definition
  // that follows has to undo this.
  EXPECT_EQ(Get_name("~", Macs, FALSE), nullptr);
  HASHPTR base = Def_macro("~", text("outer"), 0);
  EXPECT_EQ(Get_name("~", Macs, FALSE), base);
  HASHPTR top = Def_macro("~", text("inner"), MF_STACKED);
  EXPECT_EQ(Get_name("~", Macs, FALSE), top);
  EXPECT_EQ(value_of("~"), "inner");
  Pop_macro(top);
  EXPECT_EQ(Get_name("~", Macs, FALSE), base);
  EXPECT_EQ(value_of("~"), "outer");
  free(top->ht_name);
  free(top->ht_value);
  free(top);
}

TEST_F(DagTest, PushOfNewNameGoesToBucketHead) {
  HASHPTR hp;
  TALLOC(hp, 1, HASH);
  // Only the name is filled in here; the key is left for Push_macro, and the lookup below must
  // find the entry without any further help.
  hp->ht_name = text("dagT_fresh_push");
  EXPECT_EQ(Push_macro(hp), hp);
  uint32 key;
  EXPECT_EQ(Macs[Hash(hp->ht_name, &key)], hp);
  EXPECT_EQ(Get_name("dagT_fresh_push", Macs, FALSE), hp);
  EXPECT_EQ(Pop_macro(hp), hp);
  EXPECT_EQ(Get_name("dagT_fresh_push", Macs, FALSE), nullptr);
}

// The first entry of name in the chain of Macs, found by walking it.
HASHPTR chain_lookup(const char *name) {
  uint32 key;
  // The key is compared first, as that is cheaper than the names, but equal names decide. The
  // first match is the visible entry, because newer ones stand nearer the head.
  for (HASHPTR hp = Macs[Hash(name, &key)]; hp != NULL; hp = hp->ht_next)
    if (hp->ht_hash == key && strcmp(hp->ht_name, name) == 0) return hp;
  return NULL;
}

TEST_F(DagTest, LookupAgreesWithTheChainsThroughPushesAndPops) {
  // Names that share one bucket, so that pushes, pops and new names change
  // the same chain, its head included.
  std::vector<std::string> names;
  uint32 key;
  // The bucket of dagT_mix0 is the reference, so that name is always the first of the four.
  uint16 b = Hash("dagT_mix0", &key);
  for (int i = 0; names.size() < 4; i++) {
    std::string n = "dagT_mix" + std::to_string(i);
    if (Hash(n.c_str(), &key) == b) names.push_back(n);
  }
  std::vector<HASHPTR> stacked, popped;
  // The fixed seed gives the same sequence in every run, so a failing step can be repeated.
  // Dividing by 65536 drops the low bits, which are the least random ones in a generator of this
  // kind.
  unsigned seed = 12345;
  auto rnd = [&](unsigned n) { return (seed = seed * 1103515245u + 12345u) / 65536u % n; };
  for (int step = 0; step < 2000; step++) {
    const char *name = names[rnd(names.size())].c_str();
    // One case in four defines, one pushes and two pop. With more pops than pushes the stack stays
    // short and is often empty, so names also return to their plain definitions.
    switch (rnd(4)) {
      case 0:
        Def_macro(name, text("v"), 0);
        break;
      case 1:
        stacked.push_back(Def_macro(name, text("s"), MF_STACKED));
        break;
      default:
        if (stacked.empty()) break;
        // Any stacked entry may be chosen, so entries leave from the middle and the bottom of the
        // stack as well as from the top.
        size_t i = rnd(stacked.size());
        HASHPTR hp = stacked[i];
        stacked.erase(stacked.begin() + i);
        ASSERT_EQ(Pop_macro(hp), hp);
        EXPECT_EQ(hp->ht_next, nullptr);
        popped.push_back(hp);
        break;
    }
    if (!popped.empty()) {
      // Popped entries are never freed here, so they can be offered again at any later step and
      // must be refused each time.
      EXPECT_EQ(Pop_macro(popped[rnd(popped.size())]), nullptr);
    }
    // The chain is the truth, and Get_name must give the same entry for all four names, as a
    // change to one name moves the links of the others in the bucket.
    for (auto &n : names) ASSERT_EQ(Get_name(n.c_str(), Macs, FALSE), chain_lookup(n.c_str())) << "step " << step;
    // A stacked entry stays in the chain until it is popped.
    for (HASHPTR hp : stacked) {
      bool linked = false;
      for (HASHPTR e = Macs[b]; e != NULL && !linked; e = e->ht_next) linked = e == hp;
      ASSERT_TRUE(linked) << "step " << step;
    }
  }
  while (!stacked.empty()) {
    ASSERT_EQ(Pop_macro(stacked.back()), stacked.back());
    stacked.pop_back();
  }
  for (auto &n : names) EXPECT_EQ(Get_name(n.c_str(), Macs, FALSE), chain_lookup(n.c_str()));
}

TEST_F(DagTest, AppendStoresWhatDefiningTheJoinedTextWould) {
  // Append_macro extends values in place; every result must equal that of
  // Def_macro on the old value, a blank and the new text.
  const char *pieces[] = {"", " ", "a", "$(x)", "\\\n", "\t", "b ", " c", "{", "\\"};
  const int flag_sets[] = {0, MF_KEEP_SPACE, MF_NO_EXPAND, MF_QUIET_REDEF};
  unsigned seed = 777;
  auto rnd = [&](unsigned n) { return (seed = seed * 1103515245u + 12345u) / 65536u % n; };
  // The same random pieces and flags go to two macros side by side, one by appending and one by
  // defining. 200 runs of 8 steps let the differences of earlier steps build up.
  for (int run = 0; run < 200; run++) {
    std::string fast = "dagT_app" + std::to_string(run), slow = fast + "_ref";
    for (int step = 0; step < 8; step++) {
      std::string t;
      // k counts from 0, 1 or 2 down to 0, so a text consists of one to three pieces.
      for (int k = rnd(3); k >= 0; k--) t += pieces[rnd(10)];
      int flags = flag_sets[rnd(4)];
      HASHPTR ref = Get_name(slow.c_str(), Macs, FALSE);
      // With no old value there is nothing to join and the new text stands alone, without a
      // leading blank.
      char *joined = ref && ref->ht_value ? QvStrAdd(ref->ht_value, text(t), FALSE) : text(t);
      HASHPTR want = Def_macro(slow.c_str(), joined, flags);
      HASHPTR got = Append_macro(fast.c_str(), text(t), flags);
      ASSERT_EQ(value_of(fast.c_str()), value_of(slow.c_str())) << "run " << run << " step " << step;
      // The flags have to match too: a value that gains a $ by appending must, for one, no longer
      // be marked final.
      ASSERT_EQ(got->ht_flag, want->ht_flag) << "run " << run << " step " << step;
    }
  }
}

// ---------------------------------------------------------------- bound variables

// Binds the macro name to an int variable.
HASHPTR bind_int(const char *name, int *var, const char *val) {
  // The macro is defined before the binding flag is set, so val does not reach the variable yet;
  // that happens with the next definition or with set_macro_value. MF_QUIET_REDEF keeps the
  // repeated definitions of the tests free of warnings.
  HASHPTR hp = Def_macro(name, text(val), MF_NO_EXPAND);
  hp->ht_flag |= MF_BOUND_INT | MF_QUIET_REDEF;
  hp->var.val.mv_ivar = var;
  return hp;
}

TEST_F(DagTest, BitMacroSetsOnAnyTextAndClearsOnEmpty) {
  HASHPTR hp = Def_macro("dagT_silent", nullptr, MF_NO_EXPAND);
  hp->ht_flag |= MF_BOUND_MASK;
  // The mask tells which bits of the bound variable belong to this macro.
  hp->var.mv_mask = AT_SILENT;
  hp->var.val.mv_bvar = &Glob_attr;
  // The text is not read for its meaning: even "no" switches the bit on, and only an empty value
  // switches it off.
  Def_macro("dagT_silent", text("no"), MF_NO_EXPAND);
  EXPECT_EQ(Glob_attr, (t_attr)AT_SILENT);
  Def_macro("dagT_silent", text(""), MF_NO_EXPAND);
  EXPECT_EQ(Glob_attr, 0u);
}

TEST_F(DagTest, StringMacroFollowsValueAndStackedValue) {
  static char *var = nullptr;
  HASHPTR hp = Def_macro("dagT_shell", text("/bin/sh"), MF_NO_EXPAND);
  hp->ht_flag |= MF_BOUND_STR;
  hp->var.val.mv_svar = &var;
  Def_macro("dagT_shell", text("/bin/bash"), MF_NO_EXPAND);
  EXPECT_STREQ(var, "/bin/bash");
  // Compares pointers: the variable shares the text of the macro and holds no copy, so it has to
  // be set anew whenever that text is replaced.
  EXPECT_EQ(var, hp->ht_value);

  // Pushing and popping must both update the variable, since the visible entry changes although
  // neither of the two values does.
  HASHPTR top = Def_macro("dagT_shell", text("/bin/dash"), MF_STACKED | MF_NO_EXPAND);
  EXPECT_STREQ(var, "/bin/dash");
  Pop_macro(top);
  EXPECT_STREQ(var, "/bin/bash");

  Def_macro("dagT_shell", nullptr, MF_NO_EXPAND);
  EXPECT_EQ(var, nullptr);
}

TEST_F(DagTest, BoundMacroRefusesTextToExpand) {
  static char *var = nullptr;
  static int ivar = 0;
  HASHPTR hp = Def_macro("dagT_bsh", text("/bin/sh"), MF_NO_EXPAND);
  hp->ht_flag |= MF_BOUND_STR;
  hp->var.val.mv_svar = &var;
  // The binding was added after the definition, so the variable is given its first value here.
  set_macro_value(hp);
  bind_int("dagT_bint", &ivar, "7");
  set_macro_value(Get_name("dagT_bint", Macs, FALSE));

  testing::internal::CaptureStderr();
  Def_macro("dagT_bsh", text("$(DIR)/sh"), 0);
  Def_macro("dagT_bint", text("$(N)"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "radad:  Error -- Macro variable 'dagT_bsh' must be assigned with :=\n"
            "radad:  Error -- Macro variable 'dagT_bint' must be assigned with :=\n");
  // The macro accepts the new text, but the variable does not: a value that still has to be
  // expanded is of no use to the code that reads the variable directly.
  EXPECT_EQ(value_of("dagT_bsh"), "$(DIR)/sh");
  EXPECT_STREQ(var, "/bin/sh");  // still the old, unreleased text
  EXPECT_EQ(ivar, 7);
}

TEST_F(DagTest, LineBufferFollowsMaxLineLength) {
  // Starts with no buffer and size 0, so the one freed at the end was allocated during this test.
  Buffer = nullptr;
  Buffer_size = 0;
  bind_int("dagT_MAXLINELENGTH", &Buffer_size, "0");
  // The size is the value plus 2 but at least 5120. So 5118 gives exactly 5120, 5119 gives 5121
  // and 6000 gives 6002, while "junk" reads as 0 and gets the minimum.
  struct { const char *val; int size; } cases[] = {
      {"1024", 5120}, {"5117", 5120}, {"5118", 5120}, {"5119", 5121}, {"6000", 6002}, {"junk", 5120},
  };
  for (auto &c : cases) {
    Def_macro("dagT_MAXLINELENGTH", text(c.val), MF_NO_EXPAND);
    EXPECT_EQ(Buffer_size, c.size) << c.val;
    ASSERT_NE(Buffer, nullptr);
    EXPECT_EQ(Buffer[0], '\0');
    Buffer[c.size - 1] = 'x';  // the whole buffer is there
  }
  char *before = Buffer;
  // 2046 + 2 is below the minimum, so the size is 5120 again, as it was after "junk", and no new
  // buffer is needed.
  Def_macro("dagT_MAXLINELENGTH", text("2046"), MF_NO_EXPAND);
  EXPECT_EQ(Buffer, before);  // same size: the buffer is kept
  free(Buffer);
}

TEST_F(DagTest, IntegerMacroReadsDecimalPrefix) {
  static int var = -1;
  bind_int("dagT_int", &var, "0");
  // Leading blanks and a sign are accepted and reading stops at the first character that is no
  // digit, so "  -3x" is -3. Text without digits gives 0, and a number too large for an int is
  // held at 2147483647.
  struct { const char *val; int want; } cases[] = {
      {"42", 42}, {"  -3x", -3}, {"+8", 8}, {"abc", 0}, {"", 0}, {"99999999999", 2147483647},
  };
  for (auto &c : cases) {
    Def_macro("dagT_int", text(c.val), MF_NO_EXPAND);
    EXPECT_EQ(var, c.want) << c.val;
  }
}

class ProcessLimitTest : public DagTest {
 protected:
  void SetUp() override {
    DagTest::SetUp();
    // Set directly, because bind_int does not write the variable. Without this the first
    // definition would be checked against whatever limit was there before.
    Max_proc = 1;
    Max_proclmt = 100;
    bind_int("dagT_MAXPROCESS", &Max_proc, "1");
    bind_int("dagT_MAXPROCESSLIMIT", &Max_proclmt, "100");
  }
};

TEST_F(ProcessLimitTest, OneIsAcceptedAndLimitHolds) {
  Def_macro("dagT_MAXPROCESS", text("1"), MF_NO_EXPAND);
  EXPECT_EQ(Max_proc, 1);
  // The limit is inclusive: 100 processes are allowed under a limit of 100.
  Def_macro("dagT_MAXPROCESS", text("100"), MF_NO_EXPAND);
  EXPECT_EQ(Max_proc, 100);
}

TEST_F(ProcessLimitTest, ZeroIsFatal) {
  // The definitions end a child process, so the values 1 and 100 from SetUp still hold here for
  // the second check.
  EXPECT_DEATH(Def_macro("dagT_MAXPROCESS", text("0"), MF_NO_EXPAND), "Process limit value must be > 1");
  EXPECT_DEATH(Def_macro("dagT_MAXPROCESSLIMIT", text("-1"), MF_NO_EXPAND), "Process limit value must be > 1");
}

TEST_F(ProcessLimitTest, AboveLimitIsFatal) {
  EXPECT_DEATH(Def_macro("dagT_MAXPROCESS", text("200"), MF_NO_EXPAND),
               "Specified # of processes exceeds limit of \\[100\\]");
}

// ---------------------------------------------------------------- cells

TEST_F(DagTest, NewCellOwnsItsName) {
  CELLPTR cp = Def_cell(text("dagT_plain"));
  // Name entry and cell point at each other, and ce_fname shares the text of the name entry and is
  // no copy. The built-in link ce_all lists just the cell itself.
  EXPECT_EQ(cp->ce_name->var.val.ht.ht_owner, cp);
  EXPECT_EQ(cp->ce_fname, cp->ce_name->ht_name);
  EXPECT_EQ(cp->ce_all.cl_prq, cp);
  EXPECT_EQ(cp->ce_all.cl_next, nullptr);
  EXPECT_EQ(Def_cell(text("dagT_plain")), cp);
}

TEST_F(DagTest, LibraryMemberNotation) {
  Def_targets = 1;
  // While targets are being defined, lib(member) gives the member, and the library is made along
  // the way with the member as its prerequisite.
  CELLPTR member = Def_cell(text("dagT_lib.a(x.o)"));
  HASHPTR lh = Get_name("dagT_lib.a", Defs, FALSE);
  ASSERT_NE(lh, nullptr);
  CELLPTR lib = lh->var.val.ht.ht_owner;
  EXPECT_STREQ(member->ce_name->ht_name, "x.o");
  EXPECT_EQ(prq_names(lib), "x.o");
  EXPECT_EQ(lib->ce_attr & (AT_LIBRARY | AT_MEMBER_SYNTAX_LIB), (t_attr)(AT_LIBRARY | AT_MEMBER_SYNTAX_LIB));
  EXPECT_FALSE(member->ce_attr & AT_SYMBOL);

  Def_targets = 0;
  // Outside a target definition the same text gives the library instead, and the member is not
  // listed twice.
  EXPECT_EQ(Def_cell(text("dagT_lib.a(x.o)")), lib);
  EXPECT_EQ(prq_names(lib), "x.o");

  Def_targets = 1;
  // Double parentheses name a symbol in the library. Both pairs are stripped from the name, and
  // AT_SYMBOL is what is left to tell it from a member.
  CELLPTR sym = Def_cell(text("dagT_lib.a((sym))"));
  EXPECT_STREQ(sym->ce_name->ht_name, "sym");
  EXPECT_TRUE(sym->ce_attr & AT_SYMBOL);
  EXPECT_EQ(prq_names(lib), "x.o sym");
}

TEST_F(DagTest, ParenthesesThatAreNotMemberNotation) {
  // Each text misses one condition: nothing stands before the parenthesis, a $ makes it a macro,
  // the member is empty, or text follows the closing parenthesis. The name is then kept whole and
  // no prerequisite is made.
  for (const char *n : {"(dagT_x)", "$(dagT_x)", "dagT_a()", "dagT_a(b)c"}) {
    CELLPTR cp = Def_cell(text(n));
    EXPECT_STREQ(cp->ce_name->ht_name, n);
    EXPECT_EQ(cp->ce_prq, nullptr) << n;
  }
}

// ---------------------------------------------------------------- prerequisites

TEST_F(DagTest, PrerequisitesKeepOrderWithoutDuplicates) {
  CELLPTR t = loose_cell("t"), a = loose_cell("a"), b = loose_cell("b"), c = loose_cell("c");
  LINKPTR la = Add_prerequisite(t, a, FALSE, FALSE);
  Add_prerequisite(t, b, FALSE, FALSE);
  // A cell already listed gives back its old link, even if the third argument asks for the head of
  // the list. For c, which is new, the same argument does put it first.
  EXPECT_EQ(Add_prerequisite(t, a, TRUE, FALSE), la);  // not moved to the head
  Add_prerequisite(t, c, TRUE, FALSE);
  EXPECT_EQ(prq_names(t), "c a b");
  EXPECT_EQ(la->cl_flag, 0);
  Clear_prerequisites(t);
  EXPECT_EQ(t->ce_prq, nullptr);
  Clear_prerequisites(nullptr);
  // b was in the list before it was cleared, so anything still remembered of the old list would
  // make this call skip it.
  Add_prerequisite(t, b, FALSE, FALSE);
  EXPECT_EQ(prq_names(t), "b");
}

TEST_F(DagTest, SpecialCellsAreRefusedUnlessForced) {
  CELLPTR t = loose_cell("t"), meta = loose_cell("%.o"), root = loose_cell(".ROOT");
  meta->ce_flag |= CF_PERCENT_RULE;
  root->ce_flag |= CF_NOT_PREREQ;
  // The last argument forces the link, which is the one way to make a special cell a prerequisite.
  EXPECT_NE(Add_prerequisite(t, meta, FALSE, TRUE), nullptr);
  EXPECT_DEATH(Add_prerequisite(t, meta, FALSE, FALSE), "Special target \\[%.o\\] cannot be a prerequisite");
  EXPECT_DEATH(Add_prerequisite(t, root, FALSE, FALSE), "Special target \\[.ROOT\\] cannot be a prerequisite");
}

TEST_F(DagTest, LongListsStayOrderedAndUnique) {
  CELLPTR t = loose_cell("t");
  std::vector<CELLPTR> cells;
  for (int i = 0; i < 200; i++) cells.push_back(loose_cell("p" + std::to_string(i)));
  // The upper half is appended in rising order and the lower half put at the head in falling
  // order, so together they read p0 to p199.
  for (int i = 100; i < 200; i++) Add_prerequisite(t, cells[i], FALSE, FALSE);
  for (int i = 99; i >= 0; i--) Add_prerequisite(t, cells[i], TRUE, FALSE);
  // Offers 67 of the cells again, for the tail and the head in turn. Neither the order nor the
  // count may change.
  for (int i = 0; i < 200; i += 3) Add_prerequisite(t, cells[i], i % 2, FALSE);
  int n = 0;
  for (LINKPTR lp = t->ce_prq; lp; lp = lp->cl_next, n++) ASSERT_EQ(lp->cl_prq, cells[n]);
  EXPECT_EQ(n, 200);

  // A list changed by hand (the make engine rewrites links) is still seen.
  LINKPTR extra = New_link();
  // Linked in without Add_prerequisite, so anything kept beside the list for speed does not know
  // this cell and must not report it as missing.
  extra->cl_prq = loose_cell("by-hand");
  extra->cl_next = t->ce_prq;
  t->ce_prq = extra;
  EXPECT_EQ(Add_prerequisite(t, extra->cl_prq, FALSE, FALSE), extra);
  LINKPTR last = t->ce_prq;
  while (last->cl_next) last = last->cl_next;
  // This time the list keeps its links and its length, and only the cell in the last link is
  // exchanged, which is harder to notice than a new head.
  last->cl_prq = loose_cell("renamed");
  t->ce_flag |= CF_SEEN;
  EXPECT_EQ(Add_prerequisite(t, last->cl_prq, FALSE, FALSE), last);
}

TEST_F(DagTest, ManyPrerequisitesCostStepsProportionalToTheirNumber) {
  auto run = [](int n) {
    CELLPTR t = loose_cell("t");
    std::vector<CELLPTR> cells;
    // All the cells have the same name but are different cells, so it is the cell and not its name
    // that decides what a duplicate is.
    for (int i = 0; i < n; i++) cells.push_back(loose_cell("p"));
    return steps([&] {
      for (CELLPTR c : cells) Add_prerequisite(t, c, FALSE, FALSE);
      // The second round adds nothing and pays only for finding duplicates. A scan of the list for
      // every cell would make it quadratic.
      for (CELLPTR c : cells) Add_prerequisite(t, c, FALSE, FALSE);
    });
  };
  EXPECT_LT(growth(run), 40.0);
}

// ---------------------------------------------------------------- cycles

// True when no cell of the list carries a scratch mark of the cycle test.
bool unmarked(const std::vector<CELLPTR> &cells) {
  for (CELLPTR c : cells)
    if (c->ce_flag & (CF_TEMP_MARK | CF_CYCLE_FREE)) return false;
  return true;
}

TEST_F(DagTest, CycleTestClearsCleanMarksBelowTheLoop) {
  // top -> x -> {clean -> leaf, loop1 -> loop2 -> loop1}: the cells found
  // clean before the loop lie below cells still on the path when it is found.
  CELLPTR top = loose_cell("top"), x = loose_cell("x"), clean = loose_cell("clean");
  CELLPTR leaf = loose_cell("leaf"), l1 = loose_cell("loop1"), l2 = loose_cell("loop2");
  std::vector<CELLPTR> all = {top, x, clean, leaf, l1, l2};
  Add_prerequisite(top, x, FALSE, FALSE);
  Add_prerequisite(x, clean, FALSE, FALSE);
  Add_prerequisite(clean, leaf, FALSE, FALSE);
  Add_prerequisite(x, l1, FALSE, FALSE);
  Add_prerequisite(l1, l2, FALSE, FALSE);
  EXPECT_EQ(Test_circle(top, FALSE), 0);
  EXPECT_TRUE(unmarked(all));
  Add_prerequisite(l2, l1, FALSE, FALSE);
  EXPECT_EQ(Test_circle(top, FALSE), 1);
  EXPECT_TRUE(unmarked(all));
  // Asked for by itself, the clean branch has no loop. The last check then repeats the first
  // question: a mark left over from an earlier walk could make it skip the loop and answer 0.
  EXPECT_EQ(Test_circle(clean, FALSE), 0);
  EXPECT_EQ(Test_circle(top, FALSE), 1);
}

TEST_F(DagTest, CycleTestFindsLoopsAndClearsMarks) {
  CELLPTR a = loose_cell("a"), b = loose_cell("b"), c = loose_cell("c");
  std::vector<CELLPTR> all = {a, b, c};
  Add_prerequisite(a, b, FALSE, FALSE);
  Add_prerequisite(b, c, FALSE, FALSE);
  EXPECT_EQ(Test_circle(a, FALSE), 0);
  EXPECT_TRUE(unmarked(all));
  // A cell that depends on itself is the shortest loop.
  Add_prerequisite(c, c, FALSE, FALSE);
  EXPECT_EQ(Test_circle(a, FALSE), 1);
  EXPECT_TRUE(unmarked(all));
  // The link of c to itself is removed first, so that the only loop left is b -> c -> b.
  Clear_prerequisites(c);
  Add_prerequisite(c, b, FALSE, FALSE);
  EXPECT_EQ(Test_circle(a, FALSE), 1);
  EXPECT_TRUE(unmarked(all));
  // With TRUE a loop is fatal. The cell named is b, where the path closes, and not a, where the
  // walk began and which is outside the loop.
  EXPECT_DEATH(Test_circle(a, TRUE), "Detected circular dependency in graph at \\[b\\]");
}

TEST_F(DagTest, CycleTestIsLinearOnSharedSubgraphsAndDeepChains) {
  // A ladder of 64 diamonds has 2^64 paths; each cell is walked once.
  CELLPTR top = loose_cell("top"), cur = top;
  for (int i = 0; i < 64; i++) {
    CELLPTR l = loose_cell("l"), r = loose_cell("r"), next = loose_cell("n");
    Add_prerequisite(cur, l, FALSE, FALSE);
    Add_prerequisite(cur, r, FALSE, FALSE);
    Add_prerequisite(l, next, FALSE, FALSE);
    Add_prerequisite(r, next, FALSE, FALSE);
    // Both sides of a diamond meet in next, which becomes the top of the following one. The paths
    // double with each diamond, while the cells grow by just three.
    cur = next;
  }
  EXPECT_EQ(Test_circle(top, FALSE), 0);
  // Leads from the last cell back to the first, so the loop can only be found at the very bottom
  // of the ladder.
  Add_prerequisite(cur, top, FALSE, FALSE);
  EXPECT_EQ(Test_circle(top, FALSE), 1);

  // A chain of 500,000 cells does not exhaust the stack.
  CELLPTR head = loose_cell("h");
  cur = head;
  for (int i = 0; i < 500000; i++) {
    CELLPTR next = loose_cell("c");
    Add_prerequisite(cur, next, FALSE, FALSE);
    cur = next;
  }
  EXPECT_EQ(Test_circle(head, FALSE), 0);
  EXPECT_FALSE(head->ce_flag & CF_TEMP_MARK);
}

// ---------------------------------------------------------------- recipes

TEST(Recipe, PrefixCharactersBecomeAttributes) {
  // The prefix ends at the first character that is neither a blank nor one of @ - + %, so the -x
  // after cmd does not count. Repeating a character has no further effect.
  struct { const char *line; t_attr want; } cases[] = {
      {"@-echo hi", AT_SILENT | AT_IGNORE}, {"+cmd", AT_USESHELL}, {"%cmd", AT_SWAP},
      {" @ @cmd", AT_SILENT}, {"cmd -x", 0}, {"", 0},
  };
  for (auto &c : cases) EXPECT_EQ(Rcp_attribute(c.line), c.want) << c.line;
}

TEST(Recipe, LinesAreAppendedWithTheirAttributes) {
  STRINGPTR first = Def_recipe(text("@-echo hi"), nullptr, FALSE, FALSE);
  EXPECT_STREQ(first->st_string, "echo hi");
  EXPECT_EQ(first->st_attr, (t_attr)(AT_SILENT | AT_IGNORE));
  // The second argument is the line to append after. The last argument keeps the text as it is, so
  // the prefix stays in the string and sets no attributes.
  STRINGPTR second = Def_recipe(text("@-echo hi"), first, FALSE, TRUE);
  EXPECT_EQ(first->st_next, second);
  EXPECT_STREQ(second->st_string, "@-echo hi");
  EXPECT_EQ(second->st_attr, 0u);
  // Blanks and tabs before the prefix are dropped along with it.
  STRINGPTR third = Def_recipe(text("  \t+ls"), second, FALSE, FALSE);
  EXPECT_STREQ(third->st_string, "ls");
  EXPECT_EQ(third->st_attr, (t_attr)AT_USESHELL);
}

TEST(Recipe, EmptyLinesOnlyWithWhiteToo) {
  STRINGPTR sp = Def_recipe(text("x"), nullptr, FALSE, FALSE);
  // When no line is added, the last line comes back, so a caller can always continue from the
  // returned one. A null text adds nothing, even with the third argument set.
  EXPECT_EQ(Def_recipe(nullptr, sp, TRUE, FALSE), sp);
  EXPECT_EQ(Def_recipe(text("   "), sp, FALSE, FALSE), sp);
  EXPECT_EQ(sp->st_next, nullptr);
  // An empty text does become a line of its own when both flags are set, as it is part of a text
  // to be kept word for word.
  STRINGPTR blank = Def_recipe(text(""), sp, TRUE, TRUE);
  EXPECT_NE(blank, sp);
  EXPECT_STREQ(blank->st_string, "");
  STRINGPTR kept = Def_recipe(text("\t  indented"), blank, TRUE, TRUE);
  // Leading white space survives as well, unlike in an ordinary recipe line.
  EXPECT_STREQ(kept->st_string, "\t  indented");
}

}  // namespace
