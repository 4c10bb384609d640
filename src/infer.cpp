// infer: finds a chain of %-rules for a target without recipe and writes it into the graph.
#include "radad.h"

#include <cstddef>
#include <string>
#include <vector>

// One level of the stack of match sets along a chain.
struct DFASET;
typedef DFASET *DFASETPTR;
struct DFASET {
  DFALINKPTR df_set;   // patterns that matched the name of this level
  DFASETPTR df_next;   // the parent's level; NULL at the root
};

// One node of the search: the target at the root, else a candidate
// prerequisite name reached through one rule.
struct ICELL;
typedef ICELL *ICELLPTR;
struct ICELL {
  CELLPTR ic_meta;         // %-rule sub-cell that led here; NULL at the root
  DFALINKPTR ic_dfa;       // match element of that rule's pattern (the stem)
  CELLPTR ic_setdirroot;   // .SETDIR root handed to this node
  DFASET ic_dfastack;      // matches of this node's name, then the parent's
  int ic_dmax;             // greatest number of dots a derived name may have
  char *ic_name;           // owned name; NULL for a rule without prerequisite
  char *ic_dir;            // owned directory in force for the name, or NULL
  ICELLPTR ic_next;        // next node of the same list
  ICELLPTR ic_link;        // next node of all nodes of this inference
  ICELLPTR ic_parent;
  char ic_flag;            // 1 when the name may be inferred further later
  char ic_exists;          // 1 when the file existed when the node was made
  char ic_rule_dir;        // 1 when ic_dir is only the rule's .SETDIR (not shown in chain texts)
};

static ICELLPTR _icells = NULL;  // all nodes of the current inference
static ICELLPTR _spare_icells = NULL;  // nodes of past inferences, linked through ic_link

static char *_name(CELLPTR cp) { return cp->ce_name->ht_name; }

// Returns the number of dots in name.
static int count_dots(const char *name) {
  int n = 0;
  for (; *name; name++)
    if (*name == '.') n++;
  return n;
}

// Returns a new name: pattern with every % replaced by the stem, and its
// macros expanded with $@ standing for the target name tg.
static char *buildname(const char *tg, const char *pattern, const char *per) {
  size_t stem = per ? strlen(per) : 0, len = 0;
  for (const char *p = pattern; *p; p++) len += *p == '%' ? stem : 1;
  char *name = (char *)Radad_calloc(len + 1, 1), *q = name;
  for (const char *p = pattern; *p; p++)
    if (*p == '%') {
      if (stem) memcpy(q, per, stem);
      q += stem;
    } else {
      *q++ = *p;
    }
  if (strchr(name, '$') != NULL) {
    std::string target(tg);
    Def_macro("@", &target[0], MF_QUIET_REDEF);
    char *expanded = Expand(name);
    free(name);
    name = expanded;
    Def_macro("@", NULL, MF_QUIET_REDEF);
  }
  return name;
}

// Makes a node, puts it at the head of list and returns it; it takes over
// name and dir.
static ICELLPTR add_iset(ICELLPTR list, ICELLPTR parent, CELLPTR meta, DFALINKPTR dfa, CELLPTR setdirroot,
                         int dmax, int flag, char *name, char *dir, int exists) {
  ICELLPTR ic = _spare_icells;
  if (ic != NULL) {
    _spare_icells = ic->ic_link;
    memset(ic, 0, sizeof *ic);
  } else {
    TALLOC(ic, 1, ICELL);
  }
  ic->ic_meta = meta;
  ic->ic_dfa = dfa;
  ic->ic_setdirroot = setdirroot;
  ic->ic_dfastack.df_next = parent ? &parent->ic_dfastack : NULL;
  ic->ic_dmax = dmax;
  ic->ic_name = name;
  ic->ic_dir = dir;
  ic->ic_parent = parent;
  ic->ic_flag = (char)flag;
  ic->ic_exists = (char)exists;
  ic->ic_next = list;
  ic->ic_link = _icells;
  _icells = ic;
  return ic;
}

// Returns the first list with the second appended at its end.
static ICELLPTR union_iset(ICELLPTR first, ICELLPTR second) {
  if (first == NULL) return second;
  ICELLPTR ic = first;
  while (ic->ic_next != NULL) ic = ic->ic_next;
  ic->ic_next = second;
  return first;
}

// Releases every node of the current inference; the nodes are kept for the
// next one.
static void free_icells() {
  while (_icells != NULL) {
    ICELLPTR next = _icells->ic_link;
    Free_dfa_matches(_icells->ic_dfastack.df_set);
    free(_icells->ic_name);
    free(_icells->ic_dir);
    _icells->ic_link = _spare_icells;
    _spare_icells = _icells;
    _icells = next;
  }
}

// The elements of list, linked through next, for which keep holds: in their
// order, linked afresh.  Each other element is handed to drop.
template <class T, class Keep, class Drop>
static T *_kept(T *list, T *T::*next, Keep keep, Drop drop) {
  T *head = NULL, *tail = NULL;
  while (list != NULL) {
    T *after = list->*next;
    if (keep(list)) {
      list->*next = NULL;
      if (tail != NULL)
        tail->*next = list;
      else
        head = list;
      tail = list;
    } else {
      drop(list);
    }
    list = after;
  }
  return head;
}

// Drops from set the patterns whose whole set of an ancestor level matches
// again more often than PREP allows; returns what remains.  A pattern's
// count is one more than the greatest count of its counterparts on the
// levels whose set matches again, so that it grows along the chain.
static DFALINKPTR dfa_subset(DFALINKPTR set, DFASETPTR stack) {
  for (DFASETPTR level = stack; level != NULL; level = level->df_next) {
    int all_found = TRUE;
    for (DFALINKPTR e = level->df_set; e != NULL && all_found; e = e->dl_next) {
      e->dl_member = NULL;
      for (DFALINKPTR m = set; m != NULL; m = m->dl_next)
        if (m->dl_meta == e->dl_meta) {
          e->dl_member = m;
          break;
        }
      if (e->dl_member == NULL) all_found = FALSE;
    }
    if (!all_found) continue;
    for (DFALINKPTR e = level->df_set; e != NULL; e = e->dl_next) {
      if (e->dl_prep + 1 > Prep)
        e->dl_member->dl_delete = 1;
      else if (e->dl_member->dl_prep < e->dl_prep + 1)
        e->dl_member->dl_prep = e->dl_prep + 1;
    }
  }

  DFALINKPTR head = _kept(
      set, &DFALINK::dl_next, [](DFALINKPTR e) { return !e->dl_delete; },
      [](DFALINKPTR e) { Free_dfa_match(e); });
  for (DFALINKPTR e = head, prev = NULL; e != NULL; prev = e, e = e->dl_next) e->dl_prev = prev;
  return head;
}

// Changes into dir (errors ignored), or back with a NULL dir, without the
// trace of -vd; returns whether the directory was changed.
static int _quiet_dir(char *dir, const char *name) {
  uint16 verbose = Verbose;
  Verbose &= (uint16)~VB_DIR_CHANGE;
  int changed = TRUE;
  if (dir != NULL)
    changed = Push_dir(dir, name, TRUE);
  else
    Pop_dir(FALSE);
  Verbose = verbose;
  return changed;
}

// The prerequisite a rule offers for a node: its name and the cell looked
// at for it, a copy of the known cell or a bare one of that name.
struct CANDIDATE {
  char *cd_name;         // owned name; NULL for a rule without prerequisite
  CELL cd_cell;          // the copy or bare cell, whose time is read
  HASH cd_hash;          // name entry of a bare cell
  CELLPTR cd_existing;   // the known cell of the name, or NULL
  int cd_has_recipe;     // the known cell has a recipe
};

// The directories entered to look at a candidate.
struct CANDDIRS {
  int dd_rule_pushed;       // entered the rule's .SETDIR directory quietly
  int dd_pushed;            // entered the known cell's directory
  int dd_rule_dir;          // dd_dir is only the rule's directory
  char *dd_dir;             // owned directory in force, or NULL
  CELLPTR dd_setdirroot;    // .SETDIR root for inferring the candidate further
};

// Copies cell from into to.  The threads reading times ahead may be writing
// the time read ahead meanwhile, so that field is loaded on its own, once
// settled: no reader stores into the copy.
static void _copy_cell(CELLPTR to, CELLPTR from) {
  const size_t at = offsetof(CELL, ce_ahead), after = at + sizeof from->ce_ahead;
  memcpy((char *)to, (const char *)from, at);
  to->ce_ahead = Stat_ahead_settled(from);
  memcpy((char *)to + after, (const char *)from + after, sizeof(CELL) - after);
}

// Fills cd with the prerequisite that rule offers for node ic through the
// stem of pdfa; false when the name is ic's own or has too many dots.
static bool _rule_candidate(ICELLPTR ic, DFALINKPTR pdfa, CELLPTR rule, CANDIDATE *cd) {
  if (rule->ce_prq == NULL) return true;
  const char *pattern = _name(rule->ce_prq->cl_prq);
  int allowance = count_dots(pattern) - count_dots(_name(pdfa->dl_meta));
  if (allowance < 0) allowance = 0;
  if (strchr(pattern, '$') == NULL) {
    // the dots of the name, known before it is built
    int dots = 0, stem = pdfa->dl_per ? count_dots(pdfa->dl_per) : 0;
    for (const char *p = pattern; *p; p++) dots += *p == '.' ? 1 : *p == '%' ? stem : 0;
    if (dots > ic->ic_dmax + allowance) return false;
  }
  char *dname = buildname(ic->ic_name, pattern, pdfa->dl_per);
  if (strcmp(dname, ic->ic_name) == 0 || count_dots(dname) > ic->ic_dmax + allowance) {
    free(dname);
    return false;
  }
  cd->cd_name = dname;
  HASHPTR hp = Get_name(dname, Defs, FALSE);
  if (hp != NULL && hp->var.val.ht.ht_owner != NULL) {
    cd->cd_existing = hp->var.val.ht.ht_owner;
    _copy_cell(&cd->cd_cell, cd->cd_existing);
    cd->cd_has_recipe = cd->cd_existing->ce_recipe != NULL;
  } else {
    cd->cd_hash.ht_name = dname;
    cd->cd_cell.ce_name = &cd->cd_hash;
    cd->cd_cell.ce_fname = dname;
    cd->cd_cell.ce_all.cl_prq = &cd->cd_cell;
  }
  return true;
}

// What the short way of _try_bare needs of the node it derives from: the
// listing of the directory its candidates are looked for in, and the key and
// length of its name.
struct SHORTWAY {
  const void *sw_listing;
  const char *sw_name;
  mutable uint32 sw_key;  // Hash key of the name, worked out when first needed
  mutable bool sw_keyed;
  size_t sw_len;
  const TailSet *sw_tails;  // Stat_listing_tails of the listing
};

// Whether the short way may be taken for the candidates of node ic: not
// under -vi, which names every candidate, and only where a bare candidate's
// time is read from its own name (Stat_flat_listing).
static bool _short_way_in(ICELLPTR ic, const void *listing, SHORTWAY *sw) {
  sw->sw_listing = listing;
  if (sw->sw_listing == NULL) return false;
  sw->sw_name = ic->ic_name;
  sw->sw_keyed = false;
  sw->sw_len = strlen(ic->ic_name);
  sw->sw_tails = Stat_listing_tails(sw->sw_listing);
  return true;
}

static bool _short_way(ICELLPTR ic, SHORTWAY *sw) {
  return !(Verbose & VB_INFER) && _short_way_in(ic, Stat_flat_listing(), sw);
}

// The rules of a match the short way looks at together; a match of more
// takes the long way for all.
static const size_t _BARE_MAX = 16;

// What the short way of _try_bare finds for the prerequisite that a rule
// offers for a node through a stem, worked out for all the rules of a match
// at once, so that the reads of the tables overlap.
struct BARE {
  // -1 the long way, 0 too many dots (nothing offered), 1 the short way, 2
  // the short way for a name of a tail neither the listing nor a cell's name
  // has (no file, no cell: nothing to look up)
  int bk_way;
  uint32 bk_key;   // Hash key of the name
  size_t bk_len;   // its length
  int bk_listed;   // Stat_listing_has
};

// The first look at what rule rn offers for node ic through stem st: the
// short way takes a pattern of one % with a suffix of its own (the name's
// folder and suffix are known without the stem), no $ (nothing expanded) and
// no /, a stem without $ or /, a rule without .SETDIR directory, and a name
// that is no cell's (looked at through a bare cell) of a suffix without
// .SOURCE list.  The listing is asked for first, then read; a name of a tail
// that neither the listing nor any cell's name has needs neither.
static void _look_bare(ICELLPTR ic, const STEM *st, const RULE_NAMES *rn, const SHORTWAY *sw, BARE *bk) {
  bk->bk_way = -1;
  if (!st->st_plain || st->st_slash || rn->rn_prq == NULL || rn->rn_rule->ce_dir != NULL || rn->rn_pdollar ||
      rn->rn_pstems != 1 || rn->rn_pslash || rn->rn_suffix == NULL)
    return;
  if (rn->rn_pdots + st->st_dots > ic->ic_dmax + rn->rn_allowance) {
    bk->bk_way = 0;
    return;
  }
  bk->bk_len = rn->rn_pre_len + st->st_len + rn->rn_post_len;
  if (bk->bk_len <= 2) return;  // perhaps "." or "..", which no listing holds
  if (bk->bk_len == sw->sw_len) {
    bk->bk_key = Rule_name_key(rn, st);
    if (!sw->sw_keyed) Hash(sw->sw_name, &sw->sw_key);
    sw->sw_keyed = true;
    if (bk->bk_key == sw->sw_key) return;  // perhaps ic's own name
  }
  if (sw->sw_tails != NULL && !st->st_percent && Rule_source_list(rn) == NULL) {
    uint32 tail = Rule_name_tail(rn, st);
    if (Tail_lacks(*sw->sw_tails, tail) && Tail_lacks(Defs_tails(), tail)) {
      bk->bk_way = 2;
      bk->bk_key = 0;  // not needed: no listing or table is looked at
      return;
    }
  }
  if (bk->bk_len != sw->sw_len) bk->bk_key = Rule_name_key(rn, st);
  Stat_listing_prefetch(sw->sw_listing, bk->bk_key);
  Defs_key_prefetch(bk->bk_key);
  Stat_remembered_prefetch(bk->bk_key);
  bk->bk_way = 1;
}

static void _read_bare(const RULE_NAMES *rn, const SHORTWAY *sw, BARE *bk) {
  if (bk->bk_way != 1) return;
  bk->bk_listed = Stat_listing_has(sw->sw_listing, bk->bk_key);
  if (Rule_source_list(rn) != NULL || !Defs_key_absent(bk->bk_key)) bk->bk_way = -1;
}

// Files the prerequisite that rule rn offers for node ic through stem st the
// short way (bk, from _look_bare and _read_bare), when its time is known
// without a read of its own: the listing of its folder lacks it, or its time
// is remembered.  It is filed as _rule_candidate and _file_candidate would
// file it, without a copy of a cell, a lookup by name or a name kept for
// nothing.  True when the rule was dealt with; false leaves it to the long
// way.
static bool _try_bare(ICELLPTR ic, DFALINKPTR pdfa, const STEM *st, const RULE_NAMES *rn, const SHORTWAY *sw,
                      const BARE *bk, ICELLPTR *matches, ICELLPTR *nextlevel) {
  if (bk->bk_way != 1 && bk->bk_way != 2) return bk->bk_way == 0;
  size_t len = bk->bk_len;
  uint32 key = bk->bk_key;
  int listed = bk->bk_way == 2 ? 0 : bk->bk_listed;
  // the long way of a rule before may have had the folder listed since
  if (listed == -1) listed = Stat_listing_has(sw->sw_listing, key);

  // The name is built only where it is needed.  The time, unless the listing
  // rules the file out, is the remembered one, waited for or read now as
  // Stat_target would.
  static std::vector<char> &buf = *new std::vector<char>(64);
  if (buf.size() <= len) buf.resize(len + 1);
  char *name = buf.data();
  bool built = false;
  ftime_t t = 0;
  if (listed != 0) {
    Rule_name(rn, st, name);
    built = true;
    if (!Stat_remembered_time(name, key, &t)) return false;
  }
  int noinfer = (Glob_attr & AT_NOINFER) || (rn->rn_prq->ce_attr & AT_NOINFER);
  if (t != 0) {
    // the file exists: a chain ends here
    *matches = add_iset(*matches, ic, rn->rn_rule, pdfa, ic->ic_setdirroot, ic->ic_dmax, Transitive || !noinfer,
                        QvStrDup(name), NULL, TRUE);
    return true;
  }
  // A missing candidate without recipe may be inferred further, unless a
  // chain already ends at this level; one that no rule can take further
  // (which derive_prerequisites would find at once) is not kept.
  if (noinfer || *matches != NULL) return true;
  if (!built) Rule_name_text(rn, st, name);
  if (May_infer_from_name(name, len, rn->rn_pdots + st->st_dots, ic->ic_dmax))
    *nextlevel = add_iset(*nextlevel, ic, rn->rn_rule, pdfa, ic->ic_setdirroot, ic->ic_dmax, TRUE, QvStrDup(name),
                          NULL, FALSE);
  return true;
}

// Enters the directories where the candidate is looked for.  A rule with a
// .SETDIR directory makes its target there, so the candidate is looked for
// (and later made) inside that directory; this look is not traced as a
// change of directory. When the directory cannot be entered the candidate
// is looked for here, and making the target reports it.  False, with
// everything released, when the known cell's own directory cannot be entered.
static bool _enter_candidate_dirs(ICELLPTR ic, CELLPTR rule, CANDIDATE *cd, CANDDIRS *dd) {
  if (cd->cd_name != NULL && rule->ce_dir != NULL) {
    dd->dd_rule_pushed = _quiet_dir(rule->ce_dir, _name(rule));
    if (dd->dd_rule_pushed) dd->dd_dir = QvStrDup(Pwd ? Pwd : "");
  }
  dd->dd_rule_dir = dd->dd_rule_pushed;
  dd->dd_setdirroot = ic->ic_setdirroot;
  if (cd->cd_cell.ce_dir == NULL) return true;
  dd->dd_pushed = Push_dir(cd->cd_cell.ce_dir, _name(&cd->cd_cell), TRUE);
  if (!dd->dd_pushed) {
    free(cd->cd_name);
    free(dd->dd_dir);
    if (dd->dd_rule_pushed) _quiet_dir(NULL, NULL);
    return false;
  }
  free(dd->dd_dir);
  dd->dd_dir = QvStrDup(Pwd ? Pwd : "");
  dd->dd_setdirroot = cd->cd_existing;
  dd->dd_rule_dir = FALSE;
  return true;
}

// Leaves the directories _enter_candidate_dirs entered.
static void _leave_candidate_dirs(const CANDDIRS *dd) {
  if (dd->dd_pushed) Pop_dir(FALSE);
  if (dd->dd_rule_pushed) _quiet_dir(NULL, NULL);
}

// Reads the candidate's time and files it: on *matches when it exists, has
// a recipe or the rule has no prerequisite (the chain ends here), on
// *nextlevel when it may be inferred further; the node takes over the name
// and directory, which are released otherwise.
static void _file_candidate(ICELLPTR ic, DFALINKPTR pdfa, CELLPTR rule, CANDIDATE *cd, CANDDIRS *dd,
                            ICELLPTR *matches, ICELLPTR *nextlevel) {
  char *dname = cd->cd_name;
  if (dname != NULL) {
    if (Verbose & VB_INFER) printf("%s:  Trying prerequisite [%s] for [%s]\n", Pname, dname, ic->ic_name);
    if (!(cd->cd_cell.ce_flag & CF_TIME_KNOWN)) Stat_target(&cd->cd_cell, 0, FALSE);
  }

  int noinfer = (Glob_attr & AT_NOINFER) || (rule->ce_prq != NULL && (rule->ce_prq->cl_prq->ce_attr & AT_NOINFER));
  int flag = Transitive || !noinfer;
  int exists = cd->cd_cell.ce_time != 0;

  if (exists || cd->cd_has_recipe || dname == NULL) {
    *matches = add_iset(*matches, ic, rule, pdfa, ic->ic_setdirroot, ic->ic_dmax, flag, dname, dd->dd_dir, exists);
    (*matches)->ic_rule_dir = (char)dd->dd_rule_dir;
  } else if (!noinfer && *matches == NULL) {
    *nextlevel = add_iset(*nextlevel, ic, rule, pdfa, dd->dd_setdirroot, ic->ic_dmax, flag, dname, dd->dd_dir, exists);
    (*nextlevel)->ic_rule_dir = (char)dd->dd_rule_dir;
  } else {
    free(dname);
    free(dd->dd_dir);
  }
}

// Tries one rule for node ic: puts a node on *matches when the rule ends a
// chain here, or on *nextlevel when its prerequisite may be inferred further.
// With rn, the rule's facts, and bk, the short way is tried first.
static void _try_rule(ICELLPTR ic, DFALINKPTR pdfa, CELLPTR rule, const STEM *st, const RULE_NAMES *rn,
                      const SHORTWAY *sw, const BARE *bk, ICELLPTR *matches, ICELLPTR *nextlevel) {
  Poll_interrupt();  // a search may try very many names
  if (rn != NULL && _try_bare(ic, pdfa, st, rn, sw, bk, matches, nextlevel)) return;
  CANDIDATE cd;
  CANDDIRS dd;
  memset(&cd, 0, sizeof cd);
  memset(&dd, 0, sizeof dd);
  if (!_rule_candidate(ic, pdfa, rule, &cd)) return;
  if (!_enter_candidate_dirs(ic, rule, &cd, &dd)) return;
  _file_candidate(ic, pdfa, rule, &cd, &dd, matches, nextlevel);
  _leave_candidate_dirs(&dd);
}

// Names alike for inference: a name w + rest whose word w (its text before
// its first dot) has at least three characters, none of / $ or %.  As long
// as the rules, the listing of the current directory and the tails of the
// cells' names stay, the names of one rest match the same patterns, the
// stems differ in the word alone, and what the short way finds for most
// rules is the same for all: the class of the rest, worked out from the
// first name of it that inference is asked for, tells what each rule does.
// A root name of a class is derived by its class: a rule that does nothing
// for every name of it is passed over without building its name, a match
// whose rules all do nothing without building its stem.

namespace {

struct CLASS_MATCH {
  CELLPTR cm_meta;
  size_t cm_after;        // the characters of the name after the stem
  statecnt cm_state;
  std::vector<char> cm_kinds;  // RULE_KIND of each rule of Meta_rules
  bool cm_none;           // every rule RK_NONE
  bool cm_no_try;         // no rule RK_TRY
};

// What a class holds under: the rules, the automata, the .SOURCE lists, the
// listings, the listing of its directory and whether it was read, the
// cells' tails (looked at only in a listed directory), PREP and .NOINFER.
struct CLASS_STAMP {
  unsigned long cs_rules, cs_patterns, cs_sources, cs_dropped;
  const void *cs_listing;
  bool cs_listed;
  size_t cs_defs_tails;
  bool cs_defs_full;
  int cs_prep;
  t_attr cs_noinfer;
  bool operator==(const CLASS_STAMP &o) const {
    return cs_rules == o.cs_rules && cs_patterns == o.cs_patterns && cs_sources == o.cs_sources &&
           cs_dropped == o.cs_dropped && cs_listing == o.cs_listing && cs_listed == o.cs_listed &&
           cs_defs_tails == o.cs_defs_tails && cs_defs_full == o.cs_defs_full && cs_prep == o.cs_prep &&
           cs_noinfer == o.cs_noinfer;
  }
};

struct NAME_CLASS {
  std::string nc_rest;
  CLASS_STAMP nc_stamp;    // what it was worked out under
  bool nc_known = false;   // worked out
  bool nc_alike = false;   // false: the names of the rest are derived as any
  bool nc_nothing = false; // no rule offers any of them anything
  std::vector<CLASS_MATCH> nc_matches;  // in the order of Match_dfa
};

}  // namespace

// The classes by the Hash_fold of their rest: sets of four, each filled in
// turn.
static const size_t _CLASS_SETS = 16, _CLASS_WAYS = 4;
static NAME_CLASS *_classes = new NAME_CLASS[_CLASS_SETS * _CLASS_WAYS];
static unsigned char _class_turn[_CLASS_SETS];

// What holds now for a class of the directory whose listing is listing;
// the cells' tails as gathered so far (none: a count no set has).
static CLASS_STAMP _class_stamp(const void *listing) {
  bool listed = Stat_listing_tails(listing) != NULL;
  const TailSet *defs = listed ? Defs_tails_kept : NULL;
  return CLASS_STAMP{Rules_changed, Patterns_added, Source_lists_added, Stat_listings_dropped, listing, listed,
                     defs != NULL ? defs->count : listed ? (size_t)-1 : 0, defs != NULL && defs->full, Prep,
                     Glob_attr & AT_NOINFER};
}

// What rule rn does, for every name of the class of name (len characters,
// a word of wlen), through the match whose stem st leaves after characters
// of the name; dmax as for the root.  Mirrors _look_bare and _try_bare.
static char _rule_kind(const RULE_NAMES *rn, const STEM *st, const char *name, size_t len, size_t wlen,
                       size_t after, int dmax, const TailSet *listed) {
  if (!st->st_plain || st->st_slash || rn->rn_prq == NULL || rn->rn_rule->ce_dir != NULL || rn->rn_pdollar ||
      rn->rn_pstems != 1 || rn->rn_pslash || rn->rn_suffix == NULL)
    return RK_TRY;
  if (rn->rn_pdots + st->st_dots > dmax + rn->rn_allowance) return RK_NONE;
  if (listed == NULL || st->st_percent || Rule_source_list(rn) != NULL) return RK_TRY;
  const char *pattern = _name(rn->rn_prq), *post = pattern + rn->rn_pre_len + 1;
  // the name itself
  if (rn->rn_pre_len == 0 && rn->rn_post_len == after && memcmp(post, name + len - after, after) == 0) return RK_TRY;
  // a tail from a dot of the text before the % holds the word
  if (rn->rn_post_tail.tp_dots + st->st_tail.tp_dots < 2 && rn->rn_pre_tail.tp_dots > 0) return RK_TRY;
  uint32 tail = Rule_name_tail(rn, st);
  if (!Tail_lacks(*listed, tail) || !Tail_lacks(Defs_tails(), tail)) return RK_TRY;
  if ((Glob_attr & AT_NOINFER) || (rn->rn_prq->ce_attr & AT_NOINFER)) return RK_NONE;
  // the name's text after the word: the stem's, then the pattern's after the %
  std::string end(name + wlen, len - after - wlen);
  end.append(post, rn->rn_post_len);
  if (Never_infer_from(pattern, rn->rn_pre_len, end.data(), end.size(), rn->rn_pdots + st->st_dots, dmax))
    return RK_NONE;
  return RK_NEXT;
}

// Works out nc for name (len characters, a word of wlen), whose listing is
// listing.
static void _work_out_class(NAME_CLASS &nc, const char *name, size_t len, size_t wlen, const void *listing) {
  nc.nc_rest.assign(name + wlen, len - wlen);
  nc.nc_matches.clear();
  nc.nc_alike = nc.nc_nothing = false;
  const TailSet *listed = Stat_listing_tails(listing);
  if (listed != NULL) Defs_tails();  // gathered before the stamp is taken
  nc.nc_known = true;
  nc.nc_stamp = _class_stamp(listing);
  if (!Patterns_alike_after(name + wlen, len - wlen)) return;

  int dmax = Prep + count_dots(name);
  if (dmax < 1) dmax = 1;
  std::string copy(name, len);
  DFALINKPTR pdfa = Match_dfa(&copy[0]);
  nc.nc_nothing = true;
  for (DFALINKPTR dl = pdfa; dl != NULL; dl = dl->dl_next) {
    CLASS_MATCH cm;
    size_t stem_len = strlen(dl->dl_per);
    cm.cm_meta = dl->dl_meta;
    cm.cm_after = len - stem_len;
    cm.cm_state = dl->dl_state;
    STEM st;
    Stem_facts(dl->dl_per, stem_len, &st);
    size_t n;
    const RULE_NAMES *rules = Meta_rules(dl->dl_meta, &n);
    cm.cm_none = cm.cm_no_try = true;
    for (size_t k = 0; k < n; k++) {
      char kind = n <= _BARE_MAX ? _rule_kind(rules + k, &st, copy.data(), len, wlen, cm.cm_after, dmax, listed)
                                 : (char)RK_TRY;
      cm.cm_kinds.push_back(kind);
      cm.cm_none = cm.cm_none && kind == RK_NONE;
      cm.cm_no_try = cm.cm_no_try && kind != RK_TRY;
    }
    nc.nc_nothing = nc.nc_nothing && cm.cm_none;
    nc.nc_matches.push_back(std::move(cm));
  }
  Free_dfa_matches(pdfa);
  nc.nc_alike = true;
}

// Word_char by character, for the scan of every root's name.
static const struct WordChars {
  bool of[256];
  WordChars() {
    for (int c = 0; c < 256; c++) of[c] = Word_char((char)c);
  }
} _word_chars;

static bool _same_text(const std::string &s, const char *p, size_t n) {
  if (s.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (s[i] != p[i]) return false;
  return true;
}

// The class of name, a root of inference taking the short way in the
// current directory's listing (*listing_out), or NULL when it has none (the
// listing, the word) or its names are not alike.
static const NAME_CLASS *_name_class(const char *name, const void **listing_out) {
  if (Verbose & VB_INFER) return NULL;
  size_t wlen = 0;
  while (_word_chars.of[(unsigned char)name[wlen]]) wlen++;
  if ((name[wlen] != '.' && name[wlen] != '\0') || wlen < WORD_MIN) return NULL;
  const char *rest = name + wlen;
  size_t rn = strlen(rest), len = wlen + rn;
  const void *listing = Stat_flat_listing();
  if (listing == NULL) return NULL;
  *listing_out = listing;
  size_t set = Hash_fold(rest, rn, 0) % _CLASS_SETS;
  NAME_CLASS *ways = _classes + set * _CLASS_WAYS, *nc = NULL;
  for (size_t i = 0; i < _CLASS_WAYS && nc == NULL; i++)
    if (_same_text(ways[i].nc_rest, rest, rn)) nc = ways + i;
  bool found = nc != NULL;
  if (!found) nc = ways + _class_turn[set]++ % _CLASS_WAYS;
  if (!found || !nc->nc_known || !(nc->nc_stamp == _class_stamp(listing)))
    _work_out_class(*nc, name, len, wlen, listing);
  return nc->nc_alike ? nc : NULL;
}

// The root of the inference in progress and its class, for derive_prerequisites.
static ICELLPTR _class_root = NULL;
static const NAME_CLASS *_root_class = NULL;
static const void *_root_listing = NULL;

const MATCH *Infer_class_matches(const char *name, size_t len, size_t *count, const char *const **tries) {
  static std::vector<MATCH> &found = *new std::vector<MATCH>();
  static std::vector<const char *> &kinds = *new std::vector<const char *>();
  const void *listing;
  const NAME_CLASS *nc = _name_class(name, &listing);
  if (nc == NULL) return NULL;
  found.clear();
  kinds.clear();
  for (const CLASS_MATCH &cm : nc->nc_matches) {
    if (cm.cm_no_try) continue;
    found.push_back(MATCH{cm.cm_meta, name, len - cm.cm_after});
    kinds.push_back(cm.cm_kinds.data());
  }
  *count = found.size();
  *tries = kinds.data();
  return found.data();
}

// derive_prerequisites for the root ic of class nc, the short way sw: the
// matches of rules that may end a chain, in their order, with the matches'
// elements of those rules alone.  False, with nothing changed, when no chain
// ends at the root and nodes of the next level were made: their chains look
// at all the root's matches, so derive_prerequisites works them out anew.
static bool _derive_by_class(ICELLPTR ic, const NAME_CLASS *nc, const SHORTWAY *sw, ICELLPTR *nextlevel,
                             ICELLPTR *result) {
  ICELLPTR next_before = *nextlevel;
  ICELLPTR matches = NULL;
  DFALINKPTR head = NULL, tail = NULL;
  size_t len = sw->sw_len;
  for (const CLASS_MATCH &cm : nc->nc_matches) {
    if (cm.cm_none || (cm.cm_no_try && matches != NULL)) continue;
    DFALINKPTR dl = New_dfa_match(cm.cm_meta, ic->ic_name, len - cm.cm_after, cm.cm_state);
    Append_dfa_match(&head, &tail, dl);
    CELLPTR meta = cm.cm_meta;
    STEM st;
    Stem_facts(dl->dl_per, len - cm.cm_after, &st);
    size_t n;
    const RULE_NAMES *rules = Meta_rules(meta, &n);
    if (n != cm.cm_kinds.size()) {
      // not the rules the class was worked out for
      *nextlevel = next_before;
      Free_dfa_matches(head);
      return false;
    }
    if (n > _BARE_MAX) n = 0;
    BARE bare[_BARE_MAX];
    for (size_t k = 0; k < n; k++)
      if (cm.cm_kinds[k] == RK_TRY) _look_bare(ic, &st, rules + k, sw, bare + k);
    for (size_t k = 0; k < n; k++)
      if (cm.cm_kinds[k] == RK_TRY) _read_bare(rules + k, sw, bare + k);
    LINK self;
    size_t k = 0;
    for (LINKPTR lp = Meta_rule_links(meta, &self); lp != NULL; lp = lp->cl_next, k++) {
      char kind = cm.cm_kinds[k];
      // a name no file or cell has does nothing once a chain ends here
      if (kind == RK_NONE || (kind == RK_NEXT && matches != NULL)) continue;
      if (kind == RK_NEXT) {
        // what _look_bare finds for it
        bare[k].bk_way = 2;
        bare[k].bk_key = 0;
        bare[k].bk_len = rules[k].rn_pre_len + st.st_len + rules[k].rn_post_len;
      } else if (k < n && (bare[k].bk_way == 0 || (bare[k].bk_way == 2 && matches != NULL))) {
        continue;
      }
      _try_rule(ic, dl, lp->cl_prq, &st, k < n ? rules + k : NULL, sw, bare + k, &matches, nextlevel);
    }
  }
  if (matches == NULL && *nextlevel != next_before) {
    *nextlevel = next_before;  // the nodes made stay on _icells until free_icells
    Free_dfa_matches(head);
    return false;
  }
  ic->ic_dfastack.df_set = head;
  *result = matches;
  return true;
}

// Expands node ic: returns the rules that end a chain at ic's name and puts
// the candidates worth inferring further on *nextlevel.
static ICELLPTR derive_prerequisites(ICELLPTR ic, ICELLPTR *nextlevel) {
  // A name further down a chain with more dots than any rule can take
  // offers nothing.
  if (ic->ic_parent != NULL && !May_infer_from(ic->ic_name, ic->ic_dmax)) return NULL;
  if (ic == _class_root && _root_class != NULL) {
    SHORTWAY sw;
    ICELLPTR matches;
    if (_short_way_in(ic, _root_listing, &sw) && _derive_by_class(ic, _root_class, &sw, nextlevel, &matches))
      return matches;
  }
  DFALINKPTR pdfa = Match_dfa(ic->ic_name);
  if (pdfa == NULL) return NULL;
  pdfa = dfa_subset(pdfa, &ic->ic_dfastack);
  if (pdfa == NULL) return NULL;
  ic->ic_dfastack.df_set = pdfa;

  SHORTWAY sw;
  bool short_way = _short_way(ic, &sw);
  ICELLPTR matches = NULL;
  for (DFALINKPTR dl = pdfa; dl != NULL; dl = dl->dl_next) {
    CELLPTR meta = dl->dl_meta;
    STEM st;
    size_t n = 0;
    const RULE_NAMES *rules = NULL;
    BARE bare[_BARE_MAX];
    if (short_way) {
      const char *per = dl->dl_per ? dl->dl_per : "";
      Stem_facts(per, strlen(per), &st);
      rules = Meta_rules(meta, &n);  // the rules below, in their order
      if (n > _BARE_MAX) n = 0;
      for (size_t k = 0; k < n; k++) _look_bare(ic, &st, rules + k, &sw, bare + k);
      for (size_t k = 0; k < n; k++) _read_bare(rules + k, &sw, bare + k);
    }
    if (meta->ce_flag & CF_MULTI_PARENT) {
      size_t k = 0;
      for (LINKPTR lp = meta->ce_prq; lp != NULL; lp = lp->cl_next, k++) {
        // what _try_bare would do at once: nothing offered, or a name that
        // is surely no file and no cell where a chain already ends here
        if (k < n && (bare[k].bk_way == 0 || (bare[k].bk_way == 2 && matches != NULL))) continue;
        _try_rule(ic, dl, lp->cl_prq, &st, k < n ? rules + k : NULL, &sw, bare + k, &matches, nextlevel);
      }
    } else {
      LINK self;
      _try_rule(ic, dl, Meta_rule_links(meta, &self)->cl_prq, &st, n > 0 ? rules : NULL, &sw, bare, &matches,
                nextlevel);
    }
  }
  return matches;
}

// Returns the directory shown in a chain text: relative to Makedir when it
// lies below it.
static std::string _shown_dir(const char *dir) {
  size_t n = Makedir ? strlen(Makedir) : 0;
  if (n > 0 && strncmp(dir, Makedir, n) == 0) {
    const char *rest = dir + n;
    if (*rest == '\0') return "";
    if (strchr(DirBrkStr ? DirBrkStr : "/", *rest) != NULL || *rest == '/') return rest + 1;
  }
  return dir;
}

// Returns the text of the chain ending at ic (with the final prerequisite
// pattern when flag is set); with a number it writes the numbered text to
// standard error instead and returns NULL.
static char *dump_inf_chain(ICELLPTR ic, int flag, int num) {
  std::string text;
  if (ic->ic_parent == NULL) {
    text = ic->ic_name ? ic->ic_name : "";
  } else {
    char *ptext = dump_inf_chain(ic->ic_parent, FALSE, 0);
    text = ptext;
    free(ptext);
    if (ic->ic_meta != NULL) {
      text += "(";
      text += _name(ic->ic_dfa != NULL ? ic->ic_dfa->dl_meta : ic->ic_meta);
      if (ic->ic_dir != NULL && *ic->ic_dir && !ic->ic_rule_dir) {
        text += "[";
        text += _shown_dir(ic->ic_dir);
        text += "]";
      }
      text += ic->ic_name ? ") -->" : ")";
    }
    if (ic->ic_name != NULL) {
      text += " ";
      text += ic->ic_name;
    }
    if (flag && ic->ic_meta != NULL && ic->ic_meta->ce_prq != NULL) {
      text += "(";
      text += _name(ic->ic_meta->ce_prq->cl_prq);
      text += ")";
    }
  }
  if (num) {
    fprintf(stderr, "%s:  %2d. %s\n", Pname, num, text.c_str());
    return NULL;
  }
  return QvStrDup(text.c_str());
}

// Picks the chain to use among the matches of the last level; stops the run
// when the choice is ambiguous.
static ICELLPTR _choose(CELLPTR cp, ICELLPTR matches) {
  int any_exists = FALSE;
  for (ICELLPTR ic = matches; ic != NULL; ic = ic->ic_next)
    if (ic->ic_exists) any_exists = TRUE;
  if (any_exists)
    matches = _kept(matches, &ICELL::ic_next, [](ICELLPTR ic) { return ic->ic_exists != 0; }, [](ICELLPTR) {});

  int count = 0;
  for (ICELLPTR ic = matches; ic != NULL; ic = ic->ic_next) count++;
  if (count == 1) return matches;
  if (count == 2) {
    int first = matches->ic_meta->ce_prq != NULL;
    int second = matches->ic_next->ic_meta->ce_prq != NULL;
    if (first != second) return first ? matches : matches->ic_next;
  }

  Continue = TRUE;
  Error("Ambiguous inference chains for target '%s'", _name(cp));
  int num = 1;
  for (ICELLPTR ic = matches; ic != NULL; ic = ic->ic_next) dump_inf_chain(ic, TRUE, num++);
  Fatal("resolve ambiguity before proceeding.");
  return NULL;
}

// Appends copies of the conditional macro lines of rule to cell.
static void _copy_cond(CELLPTR cell, CELLPTR rule) {
  STRINGPTR *tail = &cell->ce_cond;
  while (*tail != NULL) tail = &(*tail)->st_next;
  for (STRINGPTR sp = rule->ce_cond; sp != NULL; sp = sp->st_next) {
    STRINGPTR copy;
    TALLOC(copy, 1, STRING);
    copy->st_string = QvStrDup(sp->st_string);
    copy->st_attr = sp->st_attr;
    Copy_conditional_origin(sp, copy);
    *tail = copy;
    tail = &copy->st_next;
  }
}

// Gives cell x the rule of the chain step that makes it from child node y,
// whose cell (if any) is k; cp is the target of the inference.
static void _apply_rule(CELLPTR cp, CELLPTR x, ICELLPTR y, CELLPTR k) {
  CELLPTR rule = y->ic_meta;

  // the stem, the cell's own from now on
  char *per = y->ic_dfa->dl_per;
  x->ce_per = per == y->ic_dfa->dl_room ? QvStrDup(per) : per;
  y->ic_dfa->dl_per = NULL;
  x->ce_attr |= rule->ce_attr & AT_INFER_MASK;
  if (!(x->ce_flag & CF_RULES_BOUND)) {
    x->ce_flag |= CF_RULES_BOUND | (rule->ce_flag & (CF_EACH_PRQ | CF_GROUP_RECIPE));
    x->ce_recipe = rule->ce_recipe;
  }
  _copy_cond(x, rule);

  if (rule->ce_dir != NULL) {
    // A rooted directory of the rule stands as it is.
    if (x->ce_dir != NULL && x == cp && !If_root_path(rule->ce_dir))
      x->ce_dir = QvStrDup(Build_path(x->ce_dir, rule->ce_dir));
    else
      x->ce_dir = QvStrDup(rule->ce_dir);
  }

  for (LINKPTR lp = rule->ce_indprq; lp != NULL; lp = lp->cl_next) {
    char *name = buildname(_name(cp), _name(lp->cl_prq), x->ce_per);
    if (Verbose & VB_INFER) printf("%s:  Inferred indirect prerequisite [%s]\n", Pname, name);
    CELLPTR ind = Def_cell(name);
    free(name);
    if (lp->cl_flag & LF_ORDER_ONLY) {
      Add_order_only(x, ind);  // made first, but no intermediate file of x
      continue;
    }
    ind->ce_flag |= CF_REMOVABLE;
    Add_prerequisite(x, ind, FALSE, FALSE)->cl_flag &= ~LF_ORDER_ONLY;
  }

  if (k != NULL) {
    LINKPTR kl = Add_prerequisite(x, k, FALSE, FALSE);
    kl->cl_flag = (kl->cl_flag & ~LF_ORDER_ONLY) | LF_RECIPE_PRQ;
  }
}

// Makes cell x, just given a %-rule .UPDATEALL group's shared rule through
// child node y, the representative of the cells its stem gives the group's
// other patterns, so that the recipe runs once for all of them.  A cell that
// has rules, prerequisites or a group of its own stays out, and so does the
// group of an intermediate, whose removal would take the other files along.
static void _join_group(CELLPTR x, ICELLPTR y) {
  CELLPTR rule = y->ic_meta;
  if (rule->ce_all.cl_next == NULL || x->ce_set != NULL || x->ce_all.cl_next != NULL ||
      (x->ce_flag & CF_REMOVABLE))
    return;
  LINKPTR *tail = &x->ce_all.cl_next;
  for (LINKPTR lp = &rule->ce_all; lp != NULL; lp = lp->cl_next) {
    if (lp->cl_prq == y->ic_dfa->dl_meta) continue;
    char *name = buildname(_name(x), _name(lp->cl_prq), x->ce_per);
    CELLPTR c = Def_cell(name);
    free(name);
    if (c == x || c->ce_set != NULL || c->ce_recipe != NULL || c->ce_prq != NULL ||
        (c->ce_flag & (CF_MULTI_PARENT | CF_RULES_BOUND | CF_SPECIAL_TARGET | CF_PERCENT_RULE)))
      continue;
    c->ce_flag |= CF_IS_TARGET;
    c->ce_set = x;
    LINKPTR nl = New_link();
    nl->cl_prq = c;
    *tail = nl;
    tail = &nl->cl_next;
  }
  if (x->ce_all.cl_next != NULL) x->ce_set = x;
}

// Writes the chain ending at node chosen into the graph, from the chain's
// end up to the target cp.
static void _write_chain(CELLPTR cp, ICELLPTR chosen) {
  ICELLPTR child = NULL;
  CELLPTR kcell = NULL;
  int first_named = TRUE;

  for (ICELLPTR ic = chosen; ic != NULL; child = ic, ic = ic->ic_parent) {
    CELLPTR x = NULL;
    if (ic->ic_name != NULL) {
      if (ic->ic_parent == NULL) {
        x = cp;
      } else {
        char *name = QvStrDup(ic->ic_name);
        x = Def_cell(name);
        free(name);
      }
      x->ce_flag |= CF_IS_TARGET;
      if (x != cp) {
        x->ce_flag |= CF_INFERRED;
        if (!first_named) x->ce_flag |= CF_REMOVABLE;
      }
      first_named = FALSE;
      if (!ic->ic_flag) x->ce_attr |= AT_NOINFER;
    }
    if (child != NULL && x != NULL) {
      _apply_rule(cp, x, child, kcell);
      _join_group(x, child);
    }
    kcell = x;
  }
}

// Searches the %-rules for the shortest chain that makes cp and, when one
// is found, gives cp and the chain's intermediate cells their rules.
void Infer_recipe(CELLPTR cp, CELLPTR setdirroot) {
  if (cp->ce_attr & AT_NOINFER) return;
  const void *listing = NULL;
  const NAME_CLASS *nc = _name_class(_name(cp), &listing);
  if (nc != NULL && nc->nc_nothing) return;

  int dmax = Prep + count_dots(_name(cp));
  if (dmax < 1) dmax = 1;
  ICELLPTR level = add_iset(NULL, NULL, NULL, NULL, setdirroot, dmax, TRUE, QvStrDup(_name(cp)), NULL,
                            cp->ce_time != 0);
  ICELLPTR root_before = _class_root;
  const NAME_CLASS *class_before = _root_class;
  const void *listing_before = _root_listing;
  _class_root = level;
  _root_class = nc;
  _root_listing = listing;

  ICELLPTR matches = NULL;
  while (level != NULL) {
    ICELLPTR nextlevel = NULL;
    for (ICELLPTR ic = level; ic != NULL; ic = ic->ic_next) {
      Poll_interrupt();
      uint16 verbose = Verbose;
      if (ic->ic_rule_dir) Verbose &= (uint16)~VB_DIR_CHANGE;
      int pushed = ic->ic_dir != NULL ? Push_dir(ic->ic_dir, ic->ic_name, FALSE) : FALSE;
      Verbose = verbose;
      matches = union_iset(matches, derive_prerequisites(ic, &nextlevel));
      if (pushed) {
        if (ic->ic_rule_dir) Verbose &= (uint16)~VB_DIR_CHANGE;
        Pop_dir(FALSE);
        Verbose = verbose;
      }
    }
    if (matches != NULL || !Transitive) break;
    level = nextlevel;
  }

  if (matches != NULL) {
    ICELLPTR chosen = _choose(cp, matches);
    if (Verbose & VB_INFER) {
      char *text = dump_inf_chain(chosen, FALSE, 0);
      printf("%s:  Inferring prerequistes and recipes using:\n%s:  ... %s\n", Pname, Pname, text);
      free(text);
    }
    _write_chain(cp, chosen);
  }
  _class_root = root_before;
  _root_class = class_before;
  _root_listing = listing_before;
  free_icells();
}
