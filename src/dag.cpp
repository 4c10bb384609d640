// dag: the name tables, the macro store, cells, prerequisites and recipes.
#include "radad.h"

#include <climits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

HASHPTR Defs[HASH_TABLE_SIZE];
HASHPTR Macs[HASH_TABLE_SIZE];
char *Buffer = NULL;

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

struct TableIndex {
  HASHPTR *tab;
  HASHPTR heads[HASH_TABLE_SIZE];
  std::unordered_map<NameKey, HASHPTR, NameKeyHash, NameKeyEq> visible;
  std::unordered_map<HASHPTR, EntryLinks> links;
};

std::vector<std::unique_ptr<TableIndex>> _indexes;

}  // namespace

// Rebuilds the index of a table from its bucket chains.
static void _rebuild_index(TableIndex *ix) {
  ix->visible.clear();
  ix->links.clear();
  std::unordered_map<NameKey, HASHPTR, NameKeyHash, NameKeyEq> last;
  for (int b = 0; b < HASH_TABLE_SIZE; b++) {
    ix->heads[b] = ix->tab[b];
    HASHPTR prev = NULL;
    for (HASHPTR e = ix->tab[b]; e != NULL; prev = e, e = e->ht_next) {
      ix->links[e] = EntryLinks{prev, NULL, NULL};
      if (e->ht_name == NULL || e->ht_hash % HASH_TABLE_SIZE != (uint32)b) continue;
      NameKey k{e->ht_name, e->ht_hash};
      auto it = last.find(k);
      if (it == last.end()) {
        ix->visible[k] = e;
        last[k] = e;
      } else {
        ix->links[it->second].same_next = e;
        ix->links[e].same_prev = it->second;
        it->second = e;
      }
    }
  }
}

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
    _rebuild_index(ix);
  } else if (ix->heads[b] != tab[b]) {
    _rebuild_index(ix);
  }
  return last = ix;
}

// The visible entry of a name, or NULL.
static HASHPTR _visible(TableIndex *ix, const char *name, uint32 key) {
  auto it = ix->visible.find(NameKey{name, key});
  return it == ix->visible.end() ? NULL : it->second;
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
  if (next) ix->links[next].prev = hp;
  ix->links[hp] = EntryLinks{prev, NULL, NULL};
}

// ---------------------------------------------------------------- lookup

// The visible entry of name in tab, or NULL; bucket and key go to the
// out-arguments.
HASHPTR Search_table(HASHPTR *tab, const char *name, uint16 *phv, uint32 *phkey) {
  uint32 key;
  uint16 b = Hash(name, &key);
  if (phv) *phv = b;
  if (phkey) *phkey = key;
  return _visible(_index_of(tab, b), name, key);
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
  HASHPTR hp = Search_table(tab, name, &b, &key);
  if (hp != NULL || !define) return hp;
  _check_printable(name);
  TALLOC(hp, 1, HASH);
  hp->ht_name = QvStrDup(name);
  hp->ht_hash = key;
  TableIndex *ix = _index_of(tab, b);
  _link_before(ix, b, hp, NULL);
  ix->visible[NameKey{hp->ht_name, key}] = hp;
  return hp;
}

// ---------------------------------------------------------------- macros

// Links the new entry hp into Macs in front of the visible entry of its name,
// taking over that entry's binding and protection.
HASHPTR Push_macro(HASHPTR hp) {
  uint32 key;
  uint16 b = Hash(hp->ht_name, &key);
  TableIndex *ix = _index_of(Macs, b);
  if (ix->links.count(hp)) return hp;
  hp->ht_hash = key;
  HASHPTR cur = _visible(ix, hp->ht_name, key);
  _link_before(ix, b, hp, cur);
  if (cur != NULL) {
    ix->links[hp].same_next = cur;
    ix->links[cur].same_prev = hp;
    ix->visible.erase(NameKey{cur->ht_name, key});
    hp->var = cur->var;
    hp->ht_flag |= cur->ht_flag & (MF_BOUND_ANY | MF_PROTECTED);
  }
  ix->visible[NameKey{hp->ht_name, key}] = hp;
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
    ix->visible.erase(NameKey{hp->ht_name, key});
    if (el.same_next) ix->visible[NameKey{el.same_next->ht_name, el.same_next->ht_hash}] = el.same_next;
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
    if (Max_proclmt < Max_proc) Fatal("Specified # of processes exceeds limit of [%d]", Max_proclmt);
  }
}

// Copies the value of a bound macro into its program variable.
void set_macro_value(HASHPTR hp) {
  switch (hp->ht_flag & MF_BOUND_ANY) {
    case MF_BOUND_STR:
      if (hp->var.val.mv_svar) *hp->var.val.mv_svar = hp->ht_value;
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
  char *q = strstr(s, "\\\n");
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
  char *v = (char *)Radad_calloc((size_t)(e - s) + 1, 1);
  memcpy(v, s, (size_t)(e - s));
  if (strpbrk(v, "${}") == NULL) *flags |= MF_NO_EXPAND;
  return v;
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

  if ((hp->ht_flag & MF_PROTECTED) && !(flags & MF_OVERRIDE)) {
    if (Verbose & VB_WARN) Warning("Macro '%s' cannot be redefined", name);
    return hp;
  }
  if (strpbrk(name, "*+:=") != NULL) flags |= MF_PRIVATE;

  // A string variable still points at the old value; when the new value is
  // refused below, the old text is kept alive for it rather than released.
  char *old = hp->ht_value;
  hp->ht_value = NULL;

  if ((hp->ht_flag & MF_REFERENCED) && !((flags | hp->ht_flag) & MF_QUIET_REDEF))
    Warning("Macro '%s' redefined after use", name);

  if (value != NULL && *value != '\0') hp->ht_value = _stored_value(value, &flags);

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

// ---------------------------------------------------------------- cells

// A new cell owning the name entry hp.
static CELLPTR _new_cell(HASHPTR hp) {
  CELLPTR cp;
  TALLOC(cp, 1, CELL);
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
const size_t _PRQ_INDEX_MIN = 32;

}  // namespace

// A new link holding prq.
static LINKPTR _new_link(CELLPTR prq) {
  LINKPTR lp;
  TALLOC(lp, 1, LINK);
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
      ix.links.emplace(l->cl_prq, l);
      ix.tail = l;
    }
  }
  return found;
}

// Adds prq to cell's prerequisites (at the head when head is set) unless it
// is there already; returns the link that holds prq.
LINKPTR Add_prerequisite(CELLPTR cell, CELLPTR prq, int head, int force) {
  if (!force && (prq->ce_flag & (CF_PERCENT_RULE | CF_NOT_PREREQ)))
    Fatal("Special target [%s] cannot be a prerequisite", prq->ce_name->ht_name);
  if (cell->ce_prq == NULL) {
    _prq_index.erase(cell);
    return cell->ce_prq = _new_link(prq);
  }
  PrqIndex *ix = _trusted_index(cell);
  return ix ? _add_indexed(cell, ix, prq, head) : _add_walking(cell, prq, head);
}

// Frees every prerequisite link of cell (not the cells).
void Clear_prerequisites(CELLPTR cell) {
  if (cell == NULL) return;
  _prq_index.erase(cell);
  LINKPTR lp = cell->ce_prq;
  while (lp != NULL) {
    LINKPTR next = lp->cl_next;
    free(lp);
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

// 1 when a cycle is reachable from cp (fatal instead when fail is set).  A
// depth-first walk in list order with CF_TEMP_MARK on the current path; cells
// already found free of cycles are not walked again, and the walk keeps its
// own stack so that deep graphs cannot exhaust the program's.
int Test_circle(CELLPTR cp, int fail) {
  CELLPTR found = NULL;
  if (cp->ce_flag & CF_TEMP_MARK) {
    found = cp;
  } else {
    std::unordered_set<CELLPTR> clean;
    std::vector<CircleFrame> path;
    cp->ce_flag |= CF_TEMP_MARK;
    path.push_back(CircleFrame{cp, cp->ce_prq});
    while (!path.empty() && found == NULL) {
      CircleFrame &top = path.back();
      if (top.next == NULL) {
        top.cell->ce_flag &= ~CF_TEMP_MARK;
        clean.insert(top.cell);
        path.pop_back();
        continue;
      }
      CELLPTR c = top.next->cl_prq;
      top.next = top.next->cl_next;
      if (c == NULL || clean.count(c)) continue;
      if (c->ce_flag & CF_TEMP_MARK) {
        found = c;
        break;
      }
      c->ce_flag |= CF_TEMP_MARK;
      path.push_back(CircleFrame{c, c->ce_prq});
    }
    for (CircleFrame &f : path) f.cell->ce_flag &= ~CF_TEMP_MARK;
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
