// tables: the name tables, the macro store, cells, prerequisites and recipes.
#include "radad.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

HASHPTR Defs[HASH_TABLE_SIZE];
unsigned long Source_lists_added = 0;
unsigned long Rules_changed = 0;
unsigned long Walk_steps = 0;
HASHPTR Macs[HASH_TABLE_SIZE];
char *Buffer = NULL;
int Defer_proc_limit = 0;

// ---------------------------------------------------------------- name index
//
// The bucket chains are the tables' visible form (their order shows in the
// listing), but a chain walk costs the length of the bucket.  Beside each
// table sits an index: name to visible entry, and for every entry its chain
// predecessor and its neighbours among the entries of the same name, so that
// lookup, push and pop cost constant time.  The index follows the chains as
// Get_name, Push_macro and Pop_macro change them; when a bucket head no longer
// matches what the index recorded, the table was changed by other means and
// the index is rebuilt from the chains.

namespace {

struct NameKey {
  const char *name;  // the visible entry's own ht_name
  uint32 key;
};

struct NameKeyHash {
  size_t operator()(const NameKey &k) const { return k.key; }
};

struct NameKeyEq {
  bool operator()(const NameKey &a, const NameKey &b) const {
    return a.key == b.key && strcmp(a.name, b.name) == 0;
  }
};

struct EntryLinks {
  HASHPTR prev;       // predecessor in the bucket chain, NULL at the head
  HASHPTR same_next;  // next entry of the same name (the one it hides)
  HASHPTR same_prev;  // previous entry of the same name, NULL when visible
};

// The visible entries by name: open addressing over a power-of-two array at
// most four fifths full, linear probing, NULL for an empty slot.  No node per entry, so that a
// table of 100,000 names costs one pointer or two per name.
struct VisibleSet {
  std::vector<HASHPTR, Table_allocator<HASHPTR>> slots;
  std::vector<uint32, Table_allocator<uint32>> keys;  // the key of each slot's entry (0 in an empty slot), probed without touching the entry
  size_t count = 0;
  // Two bits, of one word of the eight bits a slot, set for the key of every
  // entry put in the slots since they were last laid out: a key with either
  // bit clear is no entry's, which a lookup that finds nothing learns from
  // one word.
  std::vector<uint64_t> filter;
  int filter_shift = 64;
};

struct TableIndex {
  HASHPTR *tab;
  HASHPTR heads[HASH_TABLE_SIZE];
  VisibleSet visible;
  // Chain neighbours, kept only for tables whose entries are pushed and
  // popped (not Defs, whose entries are only ever added at a bucket head).
  bool track_links;
  std::unordered_map<HASHPTR, EntryLinks> links;
};

// Left allocated at exit: releasing every index node would only cost time.
std::vector<std::unique_ptr<TableIndex>> &_indexes = *new std::vector<std::unique_ptr<TableIndex>>();

}  // namespace

// The first slot to probe for key: the name hash mixed so that its low bits
// spread.
static size_t _vis_home(const VisibleSet &vs, uint32 key) {
  uint64_t h = (uint64_t)key * 0x9E3779B97F4A7C15ull;
  return (size_t)(h >> 32) & (vs.slots.size() - 1);
}

// The slot holding the entry named name, or the empty slot where it belongs.
static size_t _vis_slot(const VisibleSet &vs, const char *name, uint32 key) {
  size_t mask = vs.slots.size() - 1;
  size_t i = _vis_home(vs, key);
  for (HASHPTR e; (e = vs.slots[i]) != NULL; i = (i + 1) & mask) {
    Walk_steps++;
    if (vs.keys[i] == key && strcmp(e->ht_name, name) == 0) break;
  }
  return i;
}

// The visible entry named name, or NULL.
static HASHPTR _vis_find(const VisibleSet &vs, const char *name, uint32 key) {
  return vs.slots.empty() ? NULL : vs.slots[_vis_slot(vs, name, key)];
}

// The word of the filter for key, and its two bits there.
static inline size_t _filter_word(const VisibleSet &vs, uint32 key) {
  return (size_t)(((uint64_t)key * 0x9E3779B97F4A7C15ull) >> vs.filter_shift);
}

static inline uint64_t _filter_bits(uint32 key) {
  uint64_t m = (uint64_t)key * 0xC2B2AE3D27D4EB4Full;
  return (1ull << (m >> 58)) | (1ull << ((m >> 52) & 63));
}

static void _filter_add(VisibleSet &vs, uint32 key) { vs.filter[_filter_word(vs, key)] |= _filter_bits(key); }

// Whether the filter shows that no entry has key.
static inline bool _filter_lacks(const VisibleSet &vs, uint32 key) {
  uint64_t bits = _filter_bits(key);
  return (vs.filter[_filter_word(vs, key)] & bits) != bits;
}

// Makes hp the visible entry of its name, replacing the one there was.
static void _vis_put(VisibleSet &vs, HASHPTR hp) {
  if ((vs.count + 1) * 5 > vs.slots.size() * 4) {
    // The entries move by their keys alone: all differ in name, so each
    // takes the first free slot from its home, and no entry is read.
    std::vector<HASHPTR, Table_allocator<HASHPTR>> old;
    std::vector<uint32, Table_allocator<uint32>> old_keys;
    old.swap(vs.slots);
    old_keys.swap(vs.keys);
    vs.slots.assign(old.empty() ? 64 : old.size() * 2, NULL);
    vs.keys.assign(vs.slots.size(), 0);
    vs.filter.assign(vs.slots.size() / 8, 0);  // eight bits a slot
    vs.filter_shift = 64 - __builtin_ctzll(vs.filter.size());
    size_t mask = vs.slots.size() - 1;
    for (size_t k = 0; k < old.size(); k++) {
      if (old[k] == NULL) continue;
      size_t i = _vis_home(vs, old_keys[k]);
      while (vs.slots[i] != NULL) {
        Walk_steps++;
        i = (i + 1) & mask;
      }
      vs.slots[i] = old[k];
      vs.keys[i] = old_keys[k];
      _filter_add(vs, old_keys[k]);
    }
  }
  _filter_add(vs, hp->ht_hash);
  size_t i = _vis_slot(vs, hp->ht_name, hp->ht_hash);
  if (vs.slots[i] == NULL) vs.count++;
  vs.slots[i] = hp;
  vs.keys[i] = hp->ht_hash;
}

// Forgets the visible entry named name; the entries after it in its probe
// run move back so that no search stops early.
static void _vis_erase(VisibleSet &vs, const char *name, uint32 key) {
  if (vs.slots.empty()) return;
  size_t mask = vs.slots.size() - 1;
  size_t i = _vis_slot(vs, name, key);
  if (vs.slots[i] == NULL) return;
  vs.slots[i] = NULL;
  vs.keys[i] = 0;
  vs.count--;
  for (size_t j = (i + 1) & mask; vs.slots[j] != NULL; j = (j + 1) & mask) {
    size_t home = _vis_home(vs, vs.keys[j]);
    // Entry j stays unless the hole at i lies on its way from home to j.
    if (((j - home) & mask) >= ((j - i) & mask)) {
      vs.slots[i] = vs.slots[j];
      vs.keys[i] = vs.keys[j];
      vs.slots[j] = NULL;
      vs.keys[j] = 0;
      i = j;
    }
  }
}

// Bumped whenever an entry of Macs is added, pushed or popped, or its index
// rebuilt: what a lookup of Macs found stays true while it is unchanged.
static uint64_t _macs_gen = 1;

// Rebuilds the index of a table from its bucket chains.
static void _rebuild_index(TableIndex *ix) {
  if (ix->tab == Macs) _macs_gen++;
  ix->visible.slots.clear();
  ix->visible.keys.clear();
  ix->visible.filter.clear();
  ix->visible.count = 0;
  ix->links.clear();
  std::unordered_map<NameKey, HASHPTR, NameKeyHash, NameKeyEq> last;
  for (int b = 0; b < HASH_TABLE_SIZE; b++) {
    ix->heads[b] = ix->tab[b];
    HASHPTR prev = NULL;
    for (HASHPTR e = ix->tab[b]; e != NULL; prev = e, e = e->ht_next) {
      Walk_steps++;
      if (ix->track_links) ix->links[e] = EntryLinks{prev, NULL, NULL};
      if (e->ht_name == NULL || e->ht_hash % HASH_TABLE_SIZE != (uint32)b) continue;
      if (!ix->track_links) {
        if (_vis_find(ix->visible, e->ht_name, e->ht_hash) == NULL) _vis_put(ix->visible, e);
        continue;
      }
      NameKey k{e->ht_name, e->ht_hash};
      auto it = last.find(k);
      if (it == last.end()) {
        _vis_put(ix->visible, e);
        last[k] = e;
      } else {
        ix->links[it->second].same_next = e;
        ix->links[e].same_prev = it->second;
        it->second = e;
      }
    }
  }
}

static TableIndex *_defs_index = NULL;  // the index of Defs, once made

// The index of table tab, checked against bucket b.
static TableIndex *_index_of(HASHPTR *tab, uint16 b) {
  static TableIndex *last = NULL;
  TableIndex *ix = last && last->tab == tab ? last : NULL;
  for (size_t i = 0; ix == NULL && i < _indexes.size(); i++)
    if (_indexes[i]->tab == tab) ix = _indexes[i].get();
  if (ix == NULL) {
    _indexes.emplace_back(new TableIndex());
    ix = _indexes.back().get();
    ix->tab = tab;
    ix->track_links = tab != Defs;
    if (tab == Defs) _defs_index = ix;
    _rebuild_index(ix);
  } else if (ix->heads[b] != tab[b]) {
    _rebuild_index(ix);
  }
  return last = ix;
}

// The visible entry of a name, or NULL.
static HASHPTR _visible(TableIndex *ix, const char *name, uint32 key) {
  return _vis_find(ix->visible, name, key);
}

// Links hp into bucket b of the indexed table directly before entry at (at
// the head when at is NULL).
static void _link_before(TableIndex *ix, uint16 b, HASHPTR hp, HASHPTR at) {
  HASHPTR prev = at ? ix->links[at].prev : NULL;
  HASHPTR next = at ? at : ix->tab[b];
  hp->ht_next = next;
  if (prev)
    prev->ht_next = hp;
  else
    ix->tab[b] = ix->heads[b] = hp;
  if (!ix->track_links) return;
  if (next) ix->links[next].prev = hp;
  ix->links[hp] = EntryLinks{prev, NULL, NULL};
}

// Starts loading the index slots where the next words of text (up to
// words of them, split at blanks) would be looked up in Defs, so that the
// lookups of a long rule line wait for memory together rather than one after
// another.  Only a table too large for the caches is worth it.  Returns
// where the scan stopped, for the next call.
const char *Prefetch_cell_names(const char *text, int words) {
  const VisibleSet *vs = _defs_index ? &_defs_index->visible : NULL;
  if (vs == NULL || vs->slots.size() < ((size_t)1 << 17)) return text;
  const char *p = text;
  for (; words > 0; words--) {
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    const char *w = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') p++;
    if (p == w) break;
    size_t i = _vis_home(*vs, Hash_key(w, (size_t)(p - w)));
    __builtin_prefetch(&vs->slots[i]);
    __builtin_prefetch(&vs->keys[i]);
  }
  return p;
}

// ---------------------------------------------------------------- lookup

// The last lookup in Macs of each one-character name: the automatic macros
// ($@, $< ...) are defined and dropped several times per target.  Valid while
// _macs_gen is unchanged and the bucket head is the one the index recorded.
struct ShortLookup {
  uint64_t gen;
  TableIndex *ix;
  HASHPTR hp;
  uint32 key;
  uint16 b;
};
static ShortLookup _short_lookups[256];

static HASHPTR _search_hashed(HASHPTR *tab, const char *name, uint16 *phv, uint32 *phkey, ShortLookup *sl);

// The visible entry of name in tab, or NULL; bucket and key go to the
// out-arguments.
static inline HASHPTR _search(HASHPTR *tab, const char *name, uint16 *phv, uint32 *phkey) {
  ShortLookup *sl = NULL;
  if (tab == Macs && name[0] != '\0' && name[1] == '\0') {
    sl = &_short_lookups[(unsigned char)name[0]];
    if (sl->gen == _macs_gen && sl->ix->heads[sl->b] == tab[sl->b]) {
      if (phv) *phv = sl->b;
      if (phkey) *phkey = sl->key;
      return sl->hp;
    }
  }
  return _search_hashed(tab, name, phv, phkey, sl);
}

HASHPTR Search_table(HASHPTR *tab, const char *name, uint16 *phv, uint32 *phkey) {
  return _search(tab, name, phv, phkey);
}

void Defs_key_prefetch(uint32 key) {
  if (_defs_index == NULL || _defs_index->visible.filter.empty()) return;
  const VisibleSet &vs = _defs_index->visible;
  __builtin_prefetch(&vs.filter[_filter_word(vs, key)]);
}

// The tails of the names of Defs without % or /, which are the names a
// candidate of inference built without either may be: gathered the first
// time they are asked for, then kept as Defs grows (it only grows).
static TailSet &_defs_tails = *new TailSet();
const TailSet *Defs_tails_kept = NULL;

size_t Defs_names() { return _defs_index != NULL ? _defs_index->visible.count : 0; }

bool Defs_key_absent(uint32 key) {
  const VisibleSet &vs = _index_of(Defs, (uint16)(key % HASH_TABLE_SIZE))->visible;
  if (vs.slots.empty() || _filter_lacks(vs, key)) return true;
  // the keys alone, up to an empty slot (whose key is 0)
  size_t mask = vs.slots.size() - 1;
  for (size_t i = _vis_home(vs, key);; i = (i + 1) & mask) {
    Walk_steps++;
    if (vs.keys[i] == key) return false;
    if (vs.keys[i] == 0 && vs.slots[i] == NULL) return true;
  }
}

// Adds the tail of the name at p, a lasting text, unless it holds a % or a
// /, in one pass that also finds its end; returns its length.
static size_t _defs_tail_add(const char *p) {
  const size_t none = (size_t)-1;
  size_t d1 = none, d2 = none, n = 0;
  int dots = 0;
  bool skip = false;
  for (char c; (c = p[n]) != '\0'; n++) {
    if (c == '.') {
      dots++;
      d2 = d1;
      d1 = n;
    } else if (c == '%' || c == '/') {
      skip = true;
    }
  }
  if (!skip) {
    // the tail: from the last dot but one, from the only dot, or nothing
    // (Name_tail); names one after another mostly share it
    static const char *last = NULL;
    static size_t last_len = 0;
    static bool last_whole = false;
    size_t from = Tail_start(n, dots, d1 == none ? n : d1, d2 == none ? n : d2), len = n - from;
    bool whole = from == 0;
    if (last == NULL || len != last_len || whole != last_whole || memcmp(p + from, last, len) != 0) {
      Tail_add(_defs_tails, Tail_key_from(p, n, from));
      last = p + from;  // a lasting text
      last_len = len;
      last_whole = whole;
    }
  }
  return n;
}

// The names of Defs are the texts of Radad_lasting_text, read there one
// after another rather than entry by entry across the table.
const TailSet &Defs_tails_gather() {
  Radad_lasting_texts(_defs_tail_add);
  Defs_tails_kept = &_defs_tails;
  return _defs_tails;
}

// Search_table without the remembered short lookups, which it refreshes
// through sl; kept apart so that a remembered lookup costs no more than
// its test.
static __attribute__((noinline)) HASHPTR _search_hashed(HASHPTR *tab, const char *name, uint16 *phv,
                                                        uint32 *phkey, ShortLookup *sl) {
  uint32 key;
  uint16 b = Hash(name, &key);
  if (phv) *phv = b;
  if (phkey) *phkey = key;
  TableIndex *ix = _index_of(tab, b);
  HASHPTR hp = _visible(ix, name, key);
  if (sl != NULL) *sl = ShortLookup{_macs_gen, ix, hp, key, b};
  return hp;
}

// Stops the run when a new name holds a byte that is not printable.
static void _check_printable(const char *name) {
  for (const unsigned char *p = (const unsigned char *)name; *p; p++)
    if ((*p < 0x20 || *p > 0x7e) && *p != '\t' && *p != '\n')
      Fatal("Name contains non-printable character [0x%02x]", *p);
}

// The visible entry of name; a new empty one at the head of its bucket when
// there is none and define is set, else NULL.
HASHPTR Get_name(const char *name, HASHPTR *tab, int define) {
  uint16 b;
  uint32 key;
  HASHPTR hp = _search(tab, name, &b, &key);
  if (hp != NULL || !define) return hp;
  _check_printable(name);
  if (tab == Defs) {
    if (strncmp(name, ".SOURCE", 7) == 0) Source_lists_added++;
    size_t len = strlen(name) + 1;
    hp = (HASHPTR)Radad_lasting(sizeof(HASH), alignof(HASH));
    hp->ht_name = (char *)memcpy(Radad_lasting_text(len), name, len);
    if (Defs_tails_kept != NULL) _defs_tail_add(hp->ht_name);
  } else {
    TALLOC(hp, 1, HASH);
    hp->ht_name = QvStrDup(name);
  }
  hp->ht_hash = key;
  TableIndex *ix = _index_of(tab, b);
  _link_before(ix, b, hp, NULL);
  _vis_put(ix->visible, hp);
  if (tab == Macs) _macs_gen++;
  return hp;
}

// ---------------------------------------------------------------- macros

// What Append_macro knows of a value it built, so that the next append need
// not copy or rescan it: the block, its length and room, and whether it holds
// any of "${}" or a backslash-newline pair.  An entry is forgotten whenever
// Def_macro or Pop_macro touches its macro.
struct APPENDED {
  char *val;
  size_t len, cap;
  bool meta, pair;
};
static std::unordered_map<HASHPTR, APPENDED> &_appended = *new std::unordered_map<HASHPTR, APPENDED>();

// Forgets what Append_macro knew of hp's value.
static void _forget_append(HASHPTR hp) {
  if (!_appended.empty()) _appended.erase(hp);
}

// Links the new entry hp into Macs in front of the visible entry of its name,
// taking over that entry's binding and protection.
HASHPTR Push_macro(HASHPTR hp) {
  uint32 key;
  uint16 b = Hash(hp->ht_name, &key);
  TableIndex *ix = _index_of(Macs, b);
  if (ix->links.count(hp)) return hp;
  hp->ht_hash = key;
  _macs_gen++;
  HASHPTR cur = _visible(ix, hp->ht_name, key);
  _link_before(ix, b, hp, cur);
  if (cur != NULL) {
    ix->links[hp].same_next = cur;
    ix->links[cur].same_prev = hp;
    hp->var = cur->var;
    hp->ht_flag |= cur->ht_flag & (MF_BOUND_ANY | MF_PROTECTED);
  }
  _vis_put(ix->visible, hp);
  return hp;
}

// Unlinks hp from Macs and re-applies the definition it hid to its bound
// variable; NULL when hp is not in Macs.  The caller frees hp.
HASHPTR Pop_macro(HASHPTR hp) {
  uint32 key;
  uint16 b = Hash(hp->ht_name, &key);
  TableIndex *ix = _index_of(Macs, b);
  auto it = ix->links.find(hp);
  if (it == ix->links.end()) return NULL;
  _forget_append(hp);
  _macs_gen++;
  EntryLinks el = it->second;
  ix->links.erase(it);
  HASHPTR next = hp->ht_next;
  if (el.prev)
    el.prev->ht_next = next;
  else
    ix->tab[b] = ix->heads[b] = next;
  if (next) ix->links[next].prev = el.prev;
  if (el.same_prev) ix->links[el.same_prev].same_next = el.same_next;
  if (el.same_next) ix->links[el.same_next].same_prev = el.same_prev;
  if (el.same_prev == NULL) {
    if (el.same_next)
      _vis_put(ix->visible, el.same_next);
    else
      _vis_erase(ix->visible, hp->ht_name, key);
  }
  if (el.same_next) set_macro_value(el.same_next);
  hp->ht_next = NULL;
  return hp;
}

// The decimal value of s: blanks skipped, optional sign, digits; 0 for none.
static long long _decimal(const char *s) {
  if (s == NULL) return 0;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') s++;
  int neg = (*s == '-');
  if (*s == '-' || *s == '+') s++;
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++)
    if (v < (long long)INT_MAX + 1) v = v * 10 + (*s - '0');
  return neg ? -v : v;
}

// Clamps v into the range of int.
static int _to_int(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

// Stores the value of an integer macro into its variable, with the special
// handling of the line-buffer size and the process limits.
static void _set_int_value(HASHPTR hp) {
  int *var = hp->var.val.mv_ivar;
  if (var == NULL) return;
  long long v = _decimal(hp->ht_value);
  if (var == &Buffer_size) {
    v = v > MIN_BUFFER_SIZE - 3 ? v + 2 : MIN_BUFFER_SIZE;
    int size = _to_int(v);
    if (size == Buffer_size) return;
    // The line being parsed may still lie in the old buffer (the assignment
    // that resizes it is read from it), so that buffer is released only at
    // the next resize.
    static char *retired = NULL;
    free(retired);
    retired = Buffer;
    Buffer = (char *)Radad_calloc((size_t)size, 1);
    Buffer[0] = '\0';
    Buffer_size = size;
    return;
  }
  *var = _to_int(v);
  if (var == &Max_proc || var == &Max_proclmt) {
    if (*var <= 0) Fatal("Process limit value must be > 1");
    if (Max_proclmt < Max_proc && !Defer_proc_limit) Fatal("Specified # of processes exceeds limit of [%d]", Max_proclmt);
  }
}

// Holds MAXPROCESS to MAXPROCESSLIMIT once a deferred check is due.
void Check_proc_limit() {
  Defer_proc_limit = 0;
  if (Max_proclmt < Max_proc) Fatal("Specified # of processes exceeds limit of [%d]", Max_proclmt);
}

// Copies the value of a bound macro into its program variable.
unsigned long Bound_strings_set = 0;

void set_macro_value(HASHPTR hp) {
  switch (hp->ht_flag & MF_BOUND_ANY) {
    case MF_BOUND_STR:
      if (hp->var.val.mv_svar) *hp->var.val.mv_svar = hp->ht_value;
      Bound_strings_set++;
      break;
    case MF_BOUND_CHAR:
      if (hp->var.val.mv_cvar) *hp->var.val.mv_cvar = hp->ht_value ? hp->ht_value[0] : '\0';
      break;
    case MF_BOUND_INT:
      _set_int_value(hp);
      break;
    case MF_BOUND_MASK:
      if (hp->var.val.mv_bvar == NULL) break;
      if (hp->ht_value == NULL)
        *hp->var.val.mv_bvar &= ~(t_attr)hp->var.mv_mask;
      else
        *hp->var.val.mv_bvar |= (t_attr)hp->var.mv_mask;
      break;
    default:
      break;
  }
}

// Deletes every backslash-newline pair of s in place.
// Text without such a pair is not written to.
static void _join_continuations(char *s) {
  char *q = strchr(s, '\n') ? strstr(s, "\\\n") : NULL;
  if (q == NULL) return;
  for (char *p = q; *p; p++) {
    if (p[0] == '\\' && p[1] == '\n') {
      p++;
      continue;
    }
    *q++ = *p;
  }
  *q = '\0';
}

// The stored form of a non-empty value: continuations joined in place, then
// a copy trimmed of blanks and tabs unless flags keep them; NULL when
// nothing is left.  Adds MF_NO_EXPAND to *flags when the text is final.
static char *_stored_value(char *value, int *flags) {
  _join_continuations(value);
  const char *s = value;
  const char *e = value + strlen(value);
  if (!(*flags & MF_KEEP_SPACE)) {
    while (*s == ' ' || *s == '\t') s++;
    while (e > s && (e[-1] == ' ' || e[-1] == '\t')) e--;
  }
  if (s == e) {
    *flags |= MF_NO_EXPAND;
    return NULL;
  }
  char *v = (char *)malloc((size_t)(e - s) + 1);  // every byte is written below
  if (v == NULL) No_ram();
  memcpy(v, s, (size_t)(e - s));
  v[e - s] = '\0';
  if (strpbrk(v, "${}") == NULL) *flags |= MF_NO_EXPAND;
  return v;
}

// Whether value would be stored as exactly the text cur: no continuation to
// join, no blank to trim, the same characters.
static int _stores_as(const char *value, int flags, const char *cur) {
  if (strcmp(value, cur) != 0 || strstr(value, "\\\n") != NULL) return 0;
  if (flags & MF_KEEP_SPACE) return 1;
  size_t n = strlen(value);
  return value[0] != ' ' && value[0] != '\t' && value[n - 1] != ' ' && value[n - 1] != '\t';
}

// Whether name holds one of "*+:=", which keeps its macro out of the
// environment.
static bool _private_name(const char *name) {
  for (; *name; name++)
    if (*name == '*' || *name == '+' || *name == ':' || *name == '=') return true;
  return false;
}

// Defines or redefines the macro name, honouring protection, stacking,
// trimming and bound variables; returns the defined entry.
HASHPTR Def_macro(const char *name, char *value, int flags) {
  if (Readenv) flags |= MF_KEEP_SPACE | MF_NO_EXPAND;
  HASHPTR hp = Get_name(name, Macs, TRUE);
  if (flags & MF_STACKED) {
    HASHPTR np;
    TALLOC(np, 1, HASH);
    np->ht_name = QvStrDup(name);
    np->ht_hash = hp->ht_hash;
    Push_macro(np);
    flags |= np->ht_flag;
    hp = np;
  }
  flags &= ~MF_STACKED;
  _forget_append(hp);

  if ((hp->ht_flag & MF_PROTECTED) && !(flags & MF_OVERRIDE)) {
    if (Verbose & VB_WARN) Warning("Macro '%s' cannot be redefined", name);
    return hp;
  }
  if (_private_name(name)) flags |= MF_PRIVATE;

  // A string variable still points at the old value; when the new value is
  // refused below, the old text is kept alive for it rather than released.
  char *old = hp->ht_value;
  hp->ht_value = NULL;

  if ((hp->ht_flag & MF_REFERENCED) && !((flags | hp->ht_flag) & MF_QUIET_REDEF))
    Warning("Macro '%s' redefined after use", name);

  if (value != NULL && *value != '\0') {
    if (old != NULL && _stores_as(value, flags, old)) {
      // the same text again (as $@ is, several times per target): keep it
      hp->ht_value = old;
      old = NULL;
      if (strpbrk(hp->ht_value, "${}") == NULL) flags |= MF_NO_EXPAND;
    } else {
      hp->ht_value = _stored_value(value, &flags);
    }
  }
  // An empty value is final text: given to a bound macro, it clears the
  // setting.
  if (hp->ht_value == NULL && (hp->ht_flag & MF_BOUND_ANY)) flags |= MF_NO_EXPAND;

  hp->ht_flag = ((flags & ~(MF_QUIET_REDEF | MF_OVERRIDE)) |
                 (hp->ht_flag & (MF_BOUND_ANY | MF_QUIET_REDEF))) & ~MF_INITIAL;

  if (hp->ht_flag & MF_BOUND_ANY) {
    if (flags & MF_NO_EXPAND) {
      set_macro_value(hp);
    } else {
      if ((hp->ht_flag & MF_BOUND_ANY) != MF_BOUND_STR) free(old);
      Error("Macro variable '%s' must be assigned with :=", name);
      return hp;
    }
  }
  free(old);
  return hp;
}

// Remembers the value of hp as one that Append_macro may extend in place.
static void _remember_append(HASHPTR hp) {
  if (hp->ht_value == NULL || (hp->ht_flag & MF_BOUND_ANY)) return;
  size_t n = strlen(hp->ht_value);
  _appended[hp] = APPENDED{hp->ht_value, n, n + 1, strpbrk(hp->ht_value, "${}") != NULL,
                           strstr(hp->ht_value, "\\\n") != NULL};
}

static bool _is_blank(char c) { return c == ' ' || c == '\t'; }

// Appends text to the value of hp in place, exactly as Def_macro of the old
// value, a blank and text would store it; the caller has checked that hp
// takes the definition and that its remembered value is current.
static void _append_in_place(HASHPTR hp, APPENDED &m, const char *name, char *text, int flags) {
  if (_private_name(name)) flags |= MF_PRIVATE;
  if ((hp->ht_flag & MF_REFERENCED) && !((flags | hp->ht_flag) & MF_QUIET_REDEF))
    Warning("Macro '%s' redefined after use", name);
  std::string piece;
  if (text != NULL && *text != '\0') {
    piece = " ";
    piece += text;
    _join_continuations(&piece[0]);
    piece.resize(strlen(piece.c_str()));
  }
  if (!(flags & MF_KEEP_SPACE))
    while (!piece.empty() && _is_blank(piece.back())) piece.pop_back();
  m.meta = m.meta || piece.find_first_of("${}") != std::string::npos;
  m.pair = m.pair || piece.find("\\\n") != std::string::npos;
  if (m.len + piece.size() + 1 > m.cap) {
    m.cap = std::max(2 * m.cap, m.len + piece.size() + 1);
    m.val = (char *)Radad_realloc(m.val, m.cap);
    hp->ht_value = m.val;
  }
  memcpy(m.val + m.len, piece.data(), piece.size());
  m.len += piece.size();
  m.val[m.len] = '\0';
  if (!m.meta) flags |= MF_NO_EXPAND;
  hp->ht_flag = ((flags & ~(MF_QUIET_REDEF | MF_OVERRIDE)) |
                 (hp->ht_flag & (MF_BOUND_ANY | MF_QUIET_REDEF))) & ~MF_INITIAL;
}

// Defines name as its old value, a blank and text (text alone when the
// macro has no value), as Def_macro would; repeated appends to one macro
// cost time linear in what they add.
HASHPTR Append_macro(const char *name, char *text, int flags) {
  HASHPTR hp = Get_name(name, Macs, FALSE);
  if (hp == NULL || hp->ht_value == NULL) {
    hp = Def_macro(name, text, flags);
    _remember_append(hp);
    return hp;
  }
  auto it = _appended.find(hp);
  bool fast = it != _appended.end() && it->second.val == hp->ht_value && it->second.len > 0 &&
              !it->second.pair &&
              !Readenv && !(flags & MF_STACKED) && !(hp->ht_flag & MF_BOUND_ANY) &&
              !((hp->ht_flag & MF_PROTECTED) && !(flags & MF_OVERRIDE)) &&
              ((flags & MF_KEEP_SPACE) ||
               (!_is_blank(hp->ht_value[0]) && !_is_blank(hp->ht_value[it->second.len - 1])));
  if (fast) {
    _append_in_place(hp, it->second, name, text, flags);
    return hp;
  }
  char *joined = QvStrAdd(hp->ht_value, text, FALSE);
  hp = Def_macro(name, joined, flags);
  free(joined);
  _remember_append(hp);
  return hp;
}

// ---------------------------------------------------------------- cells

// A new cell owning the name entry hp.
static CELLPTR _new_cell(HASHPTR hp) {
  CELLPTR cp = (CELLPTR)Radad_lasting(sizeof(CELL), alignof(CELL));
  cp->ce_name = hp;
  cp->ce_fname = hp->ht_name;
  cp->ce_all.cl_prq = cp;
  hp->var.val.ht.ht_owner = cp;
  return cp;
}

// The cell of a lib(member) or lib((symbol)) name, or NULL when the name is
// not in that notation.  The name is cut in place.
static CELLPTR _def_member_cell(char *name) {
  char *open = strchr(name, '(');
  if (open == NULL || open == name || open[-1] == '$') return NULL;
  char *end = strrchr(open, ')');
  if (end == NULL || end - open < 2 || end[1] != '\0') return NULL;

  *open = '\0';
  *end = '\0';
  char *member = open + 1;
  size_t ml = strlen(member);
  CELLPTR mcp;
  if (ml >= 2 && member[0] == '(' && member[ml - 1] == ')') {
    member[ml - 1] = '\0';
    mcp = Def_cell(member + 1);
    mcp->ce_attr |= AT_SYMBOL;
  } else {
    mcp = Def_cell(member);
  }
  CELLPTR lib = Def_cell(name);
  Add_prerequisite(lib, mcp, FALSE, FALSE);
  lib->ce_attr |= AT_LIBRARY | AT_MEMBER_SYNTAX_LIB;
  return Def_targets ? mcp : lib;
}

// The cell of name, created when new; lib(member) names give the member
// while targets are read, else the library.
CELLPTR Def_cell(char *name) {
  CELLPTR cp = _def_member_cell(name);
  if (cp != NULL) return cp;
  HASHPTR hp = Get_name(name, Defs, TRUE);
  cp = hp->var.val.ht.ht_owner;
  return cp ? cp : _new_cell(hp);
}

// ---------------------------------------------------------------- prerequisites
//
// A duplicate test walks the list, which for long lists would make building
// them quadratic.  A list that grows past _PRQ_INDEX_MIN links gets an index
// of its cells, its first and its last link.  The index is trusted only while
// the list still starts and ends where it recorded and the cell is not being
// made (the make engine rewrites the lists of the cells it makes); otherwise
// the list is walked and the index rebuilt.

namespace {

struct PrqIndex {
  LINKPTR head;
  LINKPTR tail;
  std::unordered_map<CELLPTR, LINKPTR> links;
};

std::unordered_map<CELLPTR, PrqIndex> _prq_index;
const size_t _PRQ_INDEX_MIN = 128;

}  // namespace

// Links are cut from large blocks and kept on a free list when released:
// a graph holds several per cell, and an allocation each would cost time
// and a header per link.
static LINKPTR _free_links = NULL;

LINKPTR New_link() {
  if (_free_links == NULL) {
    const size_t block = 2048;
    LINKPTR links = (LINKPTR)Radad_lasting(block * sizeof(LINK), alignof(LINK));
    for (size_t i = block; i-- > 0;) {
      links[i].cl_next = _free_links;
      _free_links = &links[i];
    }
  }
  LINKPTR lp = _free_links;
  _free_links = lp->cl_next;
  lp->cl_next = NULL;
  lp->cl_order = 0;
  return lp;
}

void Free_link(LINKPTR lp) {
  lp->cl_prq = NULL;
  lp->cl_flag = 0;
  lp->cl_next = _free_links;
  _free_links = lp;
}

// A new link holding prq.
static unsigned long _links_made = 0;  // links _new_link gave: tells a new link from a found one
static LINKPTR _new_link(CELLPTR prq) {
  _links_made++;
  LINKPTR lp = New_link();
  lp->cl_prq = prq;
  return lp;
}

// The index of cell's list when it may be trusted, else NULL.
static PrqIndex *_trusted_index(CELLPTR cell) {
  auto it = _prq_index.find(cell);
  if (it == _prq_index.end()) return NULL;
  PrqIndex &ix = it->second;
  if (ix.head == cell->ce_prq && !(cell->ce_flag & CF_SEEN) && ix.tail->cl_next == NULL) return &ix;
  _prq_index.erase(it);
  return NULL;
}

// Puts lp at the head or the end of cell's list, whose last link is tail.
static void _insert_link(CELLPTR cell, LINKPTR lp, LINKPTR tail, int head) {
  if (head) {
    lp->cl_next = cell->ce_prq;
    cell->ce_prq = lp;
  } else {
    tail->cl_next = lp;
  }
}

// Adds prq to cell's list, through the index.
static LINKPTR _add_indexed(CELLPTR cell, PrqIndex *ix, CELLPTR prq, int head) {
  auto it = ix->links.find(prq);
  if (it != ix->links.end()) return it->second;
  LINKPTR lp = _new_link(prq);
  _insert_link(cell, lp, ix->tail, head);
  if (head)
    ix->head = lp;
  else
    ix->tail = lp;
  ix->links[prq] = lp;
  return lp;
}

// Adds prq to cell's list by walking it; indexes the list once it is long.
static LINKPTR _add_walking(CELLPTR cell, CELLPTR prq, int head) {
  LINKPTR tail = NULL, found = NULL;
  size_t n = 0;
  for (LINKPTR lp = cell->ce_prq; lp != NULL; lp = lp->cl_next, n++) {
    Walk_steps++;
    if (lp->cl_prq == prq && found == NULL) found = lp;
    tail = lp;
  }
  if (found == NULL) {
    found = _new_link(prq);
    _insert_link(cell, found, tail, head);
    n++;
  }
  if (n >= _PRQ_INDEX_MIN && !(cell->ce_flag & CF_SEEN)) {
    PrqIndex &ix = _prq_index[cell];
    ix.links.clear();
    ix.head = cell->ce_prq;
    for (LINKPTR l = cell->ce_prq; l != NULL; l = l->cl_next) {
      Walk_steps++;
      ix.links.emplace(l->cl_prq, l);
      ix.tail = l;
    }
  }
  return found;
}

// Adds prq to cell's prerequisites (at the head when head is set) unless it
// is there already; returns the link that holds prq.
LINKPTR Add_prerequisite(CELLPTR cell, CELLPTR prq, int head, int force) {
  if (cell->ce_flag & CF_PERCENT_RULE) Rules_changed++;
  if (!force && (prq->ce_flag & (CF_PERCENT_RULE | CF_NOT_PREREQ)))
    Fatal("Special target [%s] cannot be a prerequisite", prq->ce_name->ht_name);
  if (cell->ce_prq == NULL) {
    _prq_index.erase(cell);
    return cell->ce_prq = _new_link(prq);
  }
  PrqIndex *ix = _trusted_index(cell);
  return ix ? _add_indexed(cell, ix, prq, head) : _add_walking(cell, prq, head);
}

LINKPTR Add_order_only(CELLPTR cell, CELLPTR prq) {
  unsigned long before = _links_made;
  LINKPTR lp = Add_prerequisite(cell, prq, FALSE, FALSE);
  if (_links_made != before) lp->cl_flag |= LF_ORDER_ONLY;
  return lp;
}

// Frees every prerequisite link of cell (not the cells).
void Clear_prerequisites(CELLPTR cell) {
  if (cell == NULL) return;
  if (cell->ce_flag & CF_PERCENT_RULE) Rules_changed++;
  _prq_index.erase(cell);
  LINKPTR lp = cell->ce_prq;
  while (lp != NULL) {
    LINKPTR next = lp->cl_next;
    Free_link(lp);
    lp = next;
  }
  cell->ce_prq = NULL;
}

// ---------------------------------------------------------------- cycles

namespace {

struct CircleFrame {
  CELLPTR cell;
  LINKPTR next;  // next prerequisite link to test
};

}  // namespace

// Clears CF_CYCLE_FREE from the cells below root that carry it, walking only
// through such cells.
static void _clear_cycle_free(CELLPTR root) {
  std::vector<CircleFrame> path;
  root->ce_flag &= ~CF_CYCLE_FREE;
  path.push_back(CircleFrame{root, root->ce_prq});
  while (!path.empty()) {
    CircleFrame &top = path.back();
    if (top.next == NULL) {
      path.pop_back();
      continue;
    }
    CELLPTR c = top.next->cl_prq;
    top.next = top.next->cl_next;
    if (c == NULL || !(c->ce_flag & CF_CYCLE_FREE)) continue;
    c->ce_flag &= ~CF_CYCLE_FREE;
    path.push_back(CircleFrame{c, c->ce_prq});
  }
}

// 1 when a cycle is reachable from cp (fatal instead when fail is set).  A
// depth-first walk in list order with CF_TEMP_MARK on the current path; cells
// already found free of cycles are not walked again, and the walk keeps its
// own stack so that deep graphs cannot exhaust the program's.  The cells
// found clean carry CF_CYCLE_FREE until the walk ends; each is reached from
// cp, or from a cell still on the path, through such cells only.
int Test_circle(CELLPTR cp, int fail) {
  CELLPTR found = NULL;
  if (cp->ce_flag & CF_TEMP_MARK) {
    found = cp;
  } else {
    std::vector<CircleFrame> path;
    cp->ce_flag |= CF_TEMP_MARK;
    path.push_back(CircleFrame{cp, cp->ce_prq});
    while (!path.empty() && found == NULL) {
      CircleFrame &top = path.back();
      if (top.next == NULL) {
        top.cell->ce_flag = (top.cell->ce_flag & ~CF_TEMP_MARK) | CF_CYCLE_FREE;
        path.pop_back();
        continue;
      }
      CELLPTR c = top.next->cl_prq;
      top.next = top.next->cl_next;
      if (c == NULL || (c->ce_flag & CF_CYCLE_FREE)) continue;
      if (c->ce_flag & CF_TEMP_MARK) {
        found = c;
        break;
      }
      c->ce_flag |= CF_TEMP_MARK;
      path.push_back(CircleFrame{c, c->ce_prq});
    }
    for (CircleFrame &f : path) f.cell->ce_flag &= ~CF_TEMP_MARK;
    for (CircleFrame &f : path) _clear_cycle_free(f.cell);
    _clear_cycle_free(cp);
  }
  if (found == NULL) return 0;
  if (fail) Fatal("Detected circular dependency in graph at [%s]", found->ce_name->ht_name);
  return 1;
}

// ---------------------------------------------------------------- recipes

// True when c is a recipe-line prefix character.
static int _is_prefix(char c) {
  return c == ' ' || c == '\t' || c == '@' || c == '-' || c == '+' || c == '%';
}

// The attribute bits of the prefix characters at the start of rp.
t_attr Rcp_attribute(const char *rp) {
  t_attr attr = 0;
  for (; rp != NULL && _is_prefix(*rp); rp++) {
    switch (*rp) {
      case '@': attr |= AT_SILENT; break;
      case '-': attr |= AT_IGNORE; break;
      case '+': attr |= AT_USESHELL; break;
      case '%': attr |= AT_SWAP; break;
      default: break;
    }
  }
  return attr;
}

// Makes a recipe line of rcp and appends it after sp; returns the new line,
// or sp when no line is made.
STRINGPTR Def_recipe(char *rcp, STRINGPTR sp, int white_too, int no_check) {
  if (rcp == NULL) return sp;
  if (!white_too) rcp = QvStrSpn(rcp, " \t");
  if (*rcp == '\0' && !white_too) return sp;
  const char *text = rcp;
  if (!no_check)
    while (_is_prefix(*text)) text++;
  STRINGPTR np;
  TALLOC(np, 1, STRING);
  np->st_string = QvStrDup(text);
  if (sp != NULL) sp->st_next = np;
  if (!no_check) np->st_attr = Rcp_attribute(rcp);
  return np;
}
