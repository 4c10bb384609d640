// percent: the automata that match names against the %-target patterns.
#include "radad.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

// State actions.
#define SA_PERCENT_BEGIN 0x1  // the state stands for the %: entering it starts the stem
#define SA_PERCENT_END   0x2  // the state follows the %: matching it ends the stem
#define SA_ACCEPT        0x4  // the final state: matching the end of the name accepts

struct STATE;
typedef STATE *STATEPTR;
struct STATE {
  STATEPTR no_match;  // next state on a mismatch; NULL rejects
  STATEPTR match;     // next state when the character equals symbol
  char symbol;        // expected character; 0 for the % state and the end
  char action;        // SA_ bits
};

struct DFA {
  char *pstart;       // start of the stem in the name being matched
  char *pend;         // first character after the stem
  STATEPTR c_state;   // current state
  CELLPTR node;       // %-target cell of the pattern
  STATEPTR states;    // one state per pattern character plus the end
  char *pattern;      // the pattern's text
  size_t pre_len;     // length of the text before the first %, or of all without one
  const char *post;   // the text after the last % (in pattern)
  size_t post_len;    // its length
  int percents;       // number of % in the pattern
};
typedef DFA *DFAPTR;

struct NFA;
typedef NFA *NFAPTR;
struct NFA {
  DFAPTR dfa;
  NFAPTR next;
};

static NFAPTR _nfa = NULL;  // all automata, the most recently added first
unsigned long Patterns_added = 0;

// Points the mismatch fallback of each state of the text after a % (from
// seg up to the next % or the end) to the state that has matched the longest
// tail of the text read so far, so a suffix that restarts inside a partial
// match is still found.
static void _set_fallbacks(STATEPTR seg) {
  size_t m = 0;
  while (!(seg[m].action & (SA_PERCENT_BEGIN | SA_ACCEPT))) m++;
  size_t last = (seg[m].action & SA_ACCEPT) ? m : m - 1;  // the end state falls back too
  std::vector<size_t> border(m + 1, 0);  // border[j]: longest proper border of the first j symbols
  for (size_t j = 2; j <= m; j++) {
    size_t k = border[j - 1];
    while (k > 0 && seg[j - 1].symbol != seg[k].symbol) k = border[k];
    if (seg[j - 1].symbol == seg[k].symbol) k++;
    border[j] = k;
  }
  for (size_t j = 1; j <= last; j++) seg[j].no_match = seg + border[j];
}

// Compiles one pattern into an automaton whose node is the pattern's cell.
static DFAPTR _build_dfa(char *name) {
  DFAPTR dfa;
  TALLOC(dfa, 1, DFA);
  size_t len = strlen(name);
  TALLOC(dfa->states, len + 2, STATE);
  dfa->c_state = dfa->states;
  dfa->pattern = QvStrDup(name);
  // With several % (an error passed over by -k) each % starts the stem
  // anew: a name the pattern matches begins with the text before the first
  // and ends with the text after the last.
  const char *percent = strchr(name, '%'), *last = strrchr(name, '%');
  dfa->pre_len = percent ? (size_t)(percent - name) : len;
  dfa->post_len = last ? strlen(last + 1) : 0;
  dfa->post = dfa->pattern + len - dfa->post_len;
  for (const char *p = name; *p; p++) dfa->percents += *p == '%';

  // Def_cell may split its argument in place, so it gets a copy.
  char *copy = QvStrDup(name);
  dfa->node = Def_cell(copy);
  free(copy);

  STATEPTR fallback = NULL;
  int seen_percent = FALSE, pending_end = FALSE;
  for (size_t i = 0; i <= len; i++) {
    STATEPTR sp = dfa->states + i;
    char c = name[i];
    if (c == '%') {
      if (seen_percent) Error("Only one %% allowed within a %%-meta target");
      seen_percent = TRUE;
      sp->symbol = 0;
      sp->action = SA_PERCENT_BEGIN;
      sp->match = sp->no_match = sp + 1;
      fallback = sp + 1;
      pending_end = TRUE;
      continue;
    }
    sp->symbol = c;
    sp->no_match = fallback;
    if (c == '\0') {
      sp->action = SA_ACCEPT;
      sp->match = dfa->states;
    } else {
      sp->action = 0;
      sp->match = sp + 1;
    }
    if (pending_end) {
      sp->action |= SA_PERCENT_END;
      pending_end = FALSE;
    }
  }
  for (size_t i = 0; i <= len; i++)
    if (dfa->states[i].action & SA_PERCENT_END) _set_fallbacks(dfa->states + i);
  return dfa;
}

// Returns the state that follows the % before state sp, or NULL when the
// pattern has no % before it.
static STATEPTR _suffix_start(DFAPTR dfa, STATEPTR sp) {
  for (;; sp--) {
    if (sp->action & SA_PERCENT_END) return sp;
    if (sp == dfa->states) return NULL;
  }
}

// One step of an automaton on the character at data: 0 running, 4 accepted,
// -1 rejected. After a mismatch inside the text that follows a %, the
// character is tried again in the fallback state.
static int _shift_dfa(DFAPTR dfa, char *data) {
  STATEPTR sp = dfa->c_state;
  char c = *data;

  for (;;) {
    if (sp->action & SA_PERCENT_BEGIN) {
      dfa->pstart = data;
      sp = sp->match;
      continue;
    }
    if (c == sp->symbol) {
      if (sp->action & SA_ACCEPT) {
        STATEPTR start = _suffix_start(dfa, sp);
        dfa->pend = start ? data - (sp - start) : NULL;
        return 4;
      }
      dfa->c_state = sp->match;
      return 0;
    }
    STATEPTR next = sp->no_match;
    if (next == NULL || c == '\0') {
      dfa->c_state = next;
      return -1;
    }
    if (next == sp) {
      dfa->c_state = sp;
      return 0;
    }
    sp = next;
  }
}

bool Percent_rules() { return _nfa != NULL; }

// Compiles a %-target pattern and puts its automaton first in the list.
void Add_nfa(char *name) {
  NFAPTR nfa;
  TALLOC(nfa, 1, NFA);
  nfa->dfa = _build_dfa(name);
  nfa->next = _nfa;
  _nfa = nfa;
  Patterns_added++;
}

// Whether name of len characters begins with the text of the automaton's
// pattern before its % and ends with the text after it: true for every name
// the pattern matches.
static bool _may_match(DFAPTR dfa, const char *name, size_t len) {
  if (dfa->pre_len + dfa->post_len > len) return false;
  const char *pre = dfa->pattern, *post = dfa->post, *tail = name + len - dfa->post_len;
  // the texts are short: compared in place
  for (size_t i = 0; i < dfa->pre_len; i++)
    if (name[i] != pre[i]) return false;
  for (size_t i = 0; i < dfa->post_len; i++)
    if (tail[i] != post[i]) return false;
  return true;
}

// Match elements released are kept for the next matches: inference matches
// every name it looks at.  Each element is an allocation of its own.
static DFALINKPTR _spare_links = NULL;

static DFALINKPTR _new_match() {
  DFALINKPTR el = _spare_links;
  if (el == NULL) {
    TALLOC(el, 1, DFALINK);
    return el;
  }
  _spare_links = el->dl_next;
  memset(el, 0, sizeof *el);
  return el;
}

// Runs the automaton over buf; true when it accepts, with the stem's place
// in buf in *stem and *len and the accepting state's position in *state.
static bool _run_dfa(DFAPTR dfa, char *buf, const char **stem, size_t *len, statecnt *state) {
  int status = 0;
  for (char *p = buf; status == 0; p++) {
    status = _shift_dfa(dfa, p);
    if (*p == '\0') break;
  }
  if (status == 4) {
    bool some = dfa->pstart != NULL && dfa->pend != NULL && dfa->pend >= dfa->pstart;
    *stem = some ? dfa->pstart : buf;
    *len = some ? (size_t)(dfa->pend - dfa->pstart) : 0;
    *state = (statecnt)(-(dfa->c_state - dfa->states));
  }
  dfa->c_state = dfa->states;
  dfa->pstart = dfa->pend = NULL;
  return status == 4;
}

// The result of the last Match_patterns, kept for the next.
static std::vector<MATCH> &_found = *new std::vector<MATCH>();
static std::vector<statecnt> &_found_states = *new std::vector<statecnt>();

// A pattern of at most one % matches a name that begins with its text before
// the % and ends with its text after it (the whole pattern without a %), with
// what lies between as the stem; its automaton is run only for more.  Every
// match is found at the name's end, the patterns in the order of the list;
// each goes before the first one found whose state is not greater than its
// own: shortest pattern first and, among patterns of equal length, the
// earliest added first.
const MATCH *Match_patterns(const char *name, size_t len, size_t *count) {
  _found.clear();
  _found_states.clear();
  for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next) {
    DFAPTR dfa = nfa->dfa;
    if (!_may_match(dfa, name, len)) continue;
    const char *stem;
    size_t stem_len;
    statecnt state;
    if (dfa->percents > 1) {
      if (!_run_dfa(dfa, (char *)name, &stem, &stem_len, &state)) continue;
    } else if (dfa->percents == 0) {
      if (len != dfa->pre_len) continue;
      stem = name;
      stem_len = 0;
      state = (statecnt)(-(int)len);
    } else {
      stem = name + dfa->pre_len;
      stem_len = len - dfa->pre_len - dfa->post_len;
      // the automaton ends in the state of the % when the name ends where it begins
      size_t at = dfa->post_len == 0 && len == dfa->pre_len ? len : dfa->pre_len + 1 + dfa->post_len;
      state = (statecnt)(-(int)at);
    }
    size_t at = _found.size();
    _found.push_back(MATCH{dfa->node, stem, stem_len});
    _found_states.push_back(state);
    for (; at > 0 && _found_states[at - 1] <= state; at--) {
      std::swap(_found[at], _found[at - 1]);
      std::swap(_found_states[at], _found_states[at - 1]);
    }
  }
  *count = _found.size();
  return _found.data();
}

// Returns every pattern that matches buf with its stem, in the order of
// Match_patterns.
DFALINKPTR Match_dfa(char *buf) {
  size_t n;
  const MATCH *found = Match_patterns(buf, strlen(buf), &n);
  DFALINKPTR head = NULL, tail = NULL;
  for (size_t k = 0; k < n; k++) {
    Append_dfa_match(&head, &tail, New_dfa_match(found[k].m_meta, found[k].m_stem, found[k].m_len, _found_states[k]));
  }
  return head;
}

// The number of dots and of % characters in text.
static void _dots_and_stems(const char *text, int *dots, int *stems) {
  *dots = *stems = 0;
  for (; *text; text++) {
    if (*text == '.') ++*dots;
    if (*text == '%') ++*stems;
  }
}

// Works out the facts of rule, one of the rules of %-target meta.
static void _rule_facts(CELLPTR meta, CELLPTR rule, RULE_NAMES *rn) {
  *rn = RULE_NAMES();
  rn->rn_rule = rule;
  if (rule == NULL) return;
  CELLPTR prq = rule->ce_prq != NULL ? rule->ce_prq->cl_prq : NULL;
  rn->rn_prq = prq;
  // The pattern that matched: a group's shared rule bears its first member's name.
  _dots_and_stems(meta->ce_name->ht_name, &rn->rn_tdots, &rn->rn_tstems);
  if (prq != NULL) {
    const char *pattern = prq->ce_name->ht_name;
    _dots_and_stems(pattern, &rn->rn_pdots, &rn->rn_pstems);
    rn->rn_pdollar = strchr(pattern, '$') != NULL;
    rn->rn_pslash = strchr(pattern, '/') != NULL;
    if (rn->rn_pstems == 1) {
      const char *percent = strchr(pattern, '%'), *post = percent + 1;
      rn->rn_pre_len = (size_t)(percent - pattern);
      rn->rn_post_len = strlen(post);
      rn->rn_pre_fold = Hash_fold(pattern, rn->rn_pre_len, 0);
      rn->rn_post_fold = Hash_fold(post, rn->rn_post_len, 0);
      rn->rn_post_shift = Hash_shift(rn->rn_post_len);
      Tail_part(pattern, rn->rn_pre_len, &rn->rn_pre_tail);
      Tail_part(post, rn->rn_post_len, &rn->rn_post_tail);
      rn->rn_tail_fixed = rn->rn_post_tail.tp_dots == 2                                     ? 2
                          : rn->rn_post_tail.tp_dots == 1 && rn->rn_pre_tail.tp_dots == 0 ? 1
                                                                                          : 0;
      rn->rn_suffix = strrchr(post, '.');
    }
  }
  rn->rn_allowance = rn->rn_pdots > rn->rn_tdots ? rn->rn_pdots - rn->rn_tdots : 0;
}

// The rules of the %-target cells asked for, by the cell: open addressing
// over a power-of-two array at most half full.  The rules a cell holds are
// compared with those worked out each time it is asked for, and worked out
// again when they differ.
namespace {

struct MetaRules {
  CELLPTR meta = NULL;
  std::vector<RULE_NAMES> rules;
  // For May_infer_from: a rule that may always offer a prerequisite; the
  // rules of one % in either pattern, which offer a name of at most dmax dots
  // plus the allowance when the name has no more than dmax + slack dots, with
  // the greatest slack (INT_MIN for none); whether any rule has more %.
  bool always = false;
  int slack = INT_MIN;
  bool several = false;
  unsigned long changed = 0;  // Rules_changed when the rules were last compared
  bool compared = false;
};

}  // namespace

static std::vector<MetaRules> &_metas = *new std::vector<MetaRules>();
static size_t _metas_count = 0;


static size_t _meta_slot(const std::vector<MetaRules> &tab, CELLPTR meta) {
  size_t mask = tab.size() - 1;
  size_t i = (size_t)(((uintptr_t)meta * 0x9E3779B97F4A7C15ull) >> 40) & mask;
  while (tab[i].meta != NULL && tab[i].meta != meta) i = (i + 1) & mask;
  return i;
}

// Whether the rules worked out in mr are still those of its cell.
static bool _meta_current(const MetaRules &mr) {
  CELLPTR meta = mr.meta;
  LINK self;
  size_t n = 0;
  for (LINKPTR rl = Meta_rule_links(meta, &self); rl != NULL; rl = rl->cl_next, n++) {
    if (n == mr.rules.size()) return false;
    const RULE_NAMES &rn = mr.rules[n];
    CELLPTR rule = rl->cl_prq;
    if (rn.rn_rule != rule || (rule != NULL && rn.rn_prq != (rule->ce_prq != NULL ? rule->ce_prq->cl_prq : NULL)))
      return false;
  }
  return n == mr.rules.size();
}

static MetaRules &_meta_rules(CELLPTR meta) {
  std::vector<MetaRules> &tab = _metas;
  if ((_metas_count + 1) * 2 > tab.size()) {
    std::vector<MetaRules> old(tab.empty() ? 32 : tab.size() * 2);
    old.swap(tab);
    for (MetaRules &mr : old)
      if (mr.meta != NULL) tab[_meta_slot(tab, mr.meta)] = std::move(mr);
  }
  MetaRules &mr = tab[_meta_slot(tab, meta)];
  if (mr.meta == meta && mr.compared && mr.changed == Rules_changed) return mr;
  mr.changed = Rules_changed;
  mr.compared = true;
  if (mr.meta == NULL) {
    mr.meta = meta;
    _metas_count++;
  } else if (_meta_current(mr)) {
    return mr;
  }
  mr.rules.clear();
  mr.always = mr.several = false;
  mr.slack = INT_MIN;
  LINK self;
  for (LINKPTR rl = Meta_rule_links(meta, &self); rl != NULL; rl = rl->cl_next) {
    mr.rules.emplace_back();
    RULE_NAMES &rn = mr.rules.back();
    _rule_facts(meta, rl->cl_prq, &rn);
    if (rn.rn_rule == NULL || rn.rn_prq == NULL || rn.rn_tstems != 1 || rn.rn_pstems == 0 || rn.rn_pdollar)
      mr.always = true;
    else if (rn.rn_pstems == 1)
      mr.slack = std::max(mr.slack, rn.rn_allowance + rn.rn_tdots - rn.rn_pdots);
    else
      mr.several = true;
  }
  return mr;
}

LINKPTR Meta_rule_links(CELLPTR meta, LINK *self) {
  if (meta->ce_flag & CF_MULTI_PARENT) return meta->ce_prq;
  // A further member of a %-rule group has no rules of its own: the group's
  // sub-rule, which its ce_set points to, makes it.
  CELLPTR set = meta->ce_set;
  int shared = set != NULL && set != meta && (set->ce_flag & CF_PERCENT_RULE) && !(set->ce_flag & CF_MULTI_PARENT);
  *self = LINK{shared ? set : meta, NULL, 0, 0};
  return self;
}

const RULE_NAMES *Meta_rules(CELLPTR meta, size_t *count) {
  MetaRules &mr = _meta_rules(meta);
  *count = mr.rules.size();
  return mr.rules.data();
}

// The characters Stem_facts looks out for, by bit.
enum { _STEM_DOT = 1, _STEM_DOLLAR = 2, _STEM_SLASH = 4, _STEM_PERCENT = 8 };

static const struct StemClasses {
  uint8_t of[256] = {};
  StemClasses() {
    of[(unsigned char)'.'] = _STEM_DOT;
    of[(unsigned char)'$'] = _STEM_DOLLAR;
    of[(unsigned char)'/'] = _STEM_SLASH;
    of[(unsigned char)'%'] = _STEM_PERCENT;
  }
} _stem_classes;

void Stem_facts(const char *stem, size_t len, STEM *st) {
  // one pass: the characters looked out for and the last two dots
  int dots = 0;
  unsigned seen = 0;
  size_t d1 = len, d2 = len;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)stem[i];
    unsigned cls = _stem_classes.of[c];
    if (cls == 0) continue;
    seen |= cls;
    if (cls == _STEM_DOT) {
      dots++;
      d2 = d1;
      d1 = i;
    }
  }
  TAILPART tp;
  Tail_part_at(stem, len, dots, d1, d2, &tp);
  *st = STEM{stem, len, dots, !(seen & _STEM_DOLLAR), (seen & _STEM_SLASH) != 0, (seen & _STEM_PERCENT) != 0, tp,
             false, 0, 1};
}

void Stem_key_parts(const STEM *st) {
  st->st_fold = Hash_fold(st->st_text, st->st_len, 0);
  st->st_shift = Hash_shift(st->st_len);
  st->st_keyed = true;
}

size_t Rule_name_length(const RULE_NAMES *rn, const STEM *st) {
  if (rn->rn_pstems == 1) return rn->rn_pre_len + st->st_len + rn->rn_post_len;
  return strlen(rn->rn_prq->ce_name->ht_name) - (size_t)rn->rn_pstems + (size_t)rn->rn_pstems * st->st_len;
}

void Rule_name_text(const RULE_NAMES *rn, const STEM *st, char *out) {
  const char *pattern = rn->rn_prq->ce_name->ht_name;
  memcpy(out, pattern, rn->rn_pre_len);
  memcpy(out + rn->rn_pre_len, st->st_text, st->st_len);
  memcpy(out + rn->rn_pre_len + st->st_len, pattern + rn->rn_pre_len + 1, rn->rn_post_len + 1);
}

uint32 Rule_name(const RULE_NAMES *rn, const STEM *st, char *out) {
  const char *pattern = rn->rn_prq->ce_name->ht_name;
  if (rn->rn_pstems == 1) {
    Rule_name_text(rn, st, out);
    return Rule_name_key(rn, st);
  }
  char *q = out;
  for (const char *p = pattern; *p; p++)
    if (*p == '%') {
      memcpy(q, st->st_text, st->st_len);
      q += st->st_len;
    } else {
      *q++ = *p;
    }
  *q = '\0';
  uint32 key;
  Hash(out, &key);
  return key;
}

uint32 Rule_name_tail_parts(const RULE_NAMES *rn, const STEM *st) {
  // From the end: the text after the %, the stem, the text before the %.
  // Each part the tail wholly holds adds its key after what follows it
  // (the key of a b is that of a times 129 to the |b| plus that of b).
  const TAILPART *part[3] = {&rn->rn_post_tail, &st->st_tail, &rn->rn_pre_tail};
  Stem_keys(st);
  const uint32 fold[2] = {rn->rn_post_fold, st->st_fold}, shift[2] = {rn->rn_post_shift, st->st_shift};
  const size_t len[2] = {rn->rn_post_len, st->st_len};
  const size_t total = rn->rn_pre_len + st->st_len + rn->rn_post_len;
  uint32 acc = 0, acc_shift = 1, one = 0;
  size_t acc_len = 0, one_len = 0;
  int need = 2;  // dots still to find
  for (int k = 0; k < 3; k++) {
    const TAILPART *tp = part[k];
    if (need == 2 && tp->tp_dots >= 1) {
      // the text from the last dot, the tail should the name hold no other
      one = tp->tp_fold1 * acc_shift + acc;
      one_len = tp->tp_len1 + acc_len;
    }
    if (tp->tp_dots >= need) {
      uint32 fold_from = need == 1 ? tp->tp_fold1 : tp->tp_fold2;
      size_t tail_len = (need == 1 ? tp->tp_len1 : tp->tp_len2) + acc_len;
      return Tail_key(fold_from * acc_shift + acc, tail_len, tail_len == total);
    }
    need -= tp->tp_dots;
    if (k == 2) break;
    acc = fold[k] * acc_shift + acc;
    acc_shift *= shift[k];
    acc_len += len[k];
  }
  return need == 1 ? Tail_key(one, one_len, one_len == total) : Tail_key(0, 0, total == 0);
}

bool May_infer_from(const char *name, int dmax) {
  int ndots = 0;
  for (const char *p = name; *p; p++) ndots += *p == '.';
  return May_infer_from_name(name, strlen(name), ndots, dmax);
}

// Whether the rules of automaton nfa may offer a prerequisite to a name of
// ndots dots that its pattern matches.
static bool _rules_may_offer(NFAPTR nfa, int ndots, int dmax) {
  const MetaRules &mr = _meta_rules(nfa->dfa->node);
  if (mr.always || (mr.slack != INT_MIN && ndots - dmax <= mr.slack)) return true;
  if (!mr.several) return false;
  for (const RULE_NAMES &rn : mr.rules) {
    // the prerequisite has pdots + pstems * (dots of the stem) dots, the
    // stem those of the name less the target pattern's
    if (rn.rn_pdots + rn.rn_pstems * (ndots - rn.rn_tdots) <= dmax + rn.rn_allowance) return true;
  }
  return false;
}

// Whether the rules of automaton nfa may offer name a prerequisite.
static bool _nfa_may_offer(NFAPTR nfa, const char *name, size_t len, int ndots, int dmax) {
  return _may_match(nfa->dfa, name, len) && _rules_may_offer(nfa, ndots, dmax);
}

// What May_infer_from_name knows before it looks at a name: the greatest
// slack of the automata whose rules are all of one % in either pattern, and
// the automata with a rule that may always offer or one of more %.  Worked
// out again when the automata or the rules change.
namespace {

struct OfferSummary {
  NFAPTR head = NULL;
  unsigned long changed = 0;
  bool valid = false;
  int slack = INT_MIN;
  std::vector<NFAPTR> special;
};

}  // namespace

static OfferSummary &_offers = *new OfferSummary();

static const OfferSummary &_offer_summary() {
  OfferSummary &s = _offers;
  if (s.valid && s.head == _nfa && s.changed == Rules_changed) return s;
  s.head = _nfa;
  s.changed = Rules_changed;
  s.valid = true;
  s.slack = INT_MIN;
  s.special.clear();
  for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next) {
    const MetaRules &mr = _meta_rules(nfa->dfa->node);
    if (mr.always || mr.several)
      s.special.push_back(nfa);
    else
      s.slack = std::max(s.slack, mr.slack);
  }
  return s;
}

bool May_infer_from_name(const char *name, size_t len, int ndots, int dmax) {
  const OfferSummary &s = _offer_summary();
  if (ndots - dmax > s.slack) {
    // too many dots for every automaton but the special ones
    for (NFAPTR nfa : s.special)
      if (_nfa_may_offer(nfa, name, len, ndots, dmax)) return true;
    return false;
  }
  for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next)
    if (_nfa_may_offer(nfa, name, len, ndots, dmax)) return true;
  return false;
}

// Names alike: head + w + tail for every word w (Word_char, WORD_MIN).

// Whether a text may be the end of a word.
static bool _word_text(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!Word_char(p[i])) return false;
  return true;
}

// How _may_match(dfa, ...) goes for the names head + w + tail: 0 false for
// every word, 1 true for every word, -1 it depends on the word.
static int _alike_match(DFAPTR dfa, const char *head, size_t hn, const char *tail, size_t tn) {
  if (dfa->percents == 0) return -1;  // the whole name is compared
  const char *pre = dfa->pattern, *post = dfa->post;
  size_t pn = dfa->post_len;
  bool depends = false;
  if (pn <= tn) {
    if (memcmp(tail + tn - pn, post, pn) != 0) return 0;
  } else {
    // the text after the % reaches into the word, or before it
    if (memcmp(post + pn - tn, tail, tn) != 0) return 0;
    if (hn == 0 && !_word_text(post, pn - tn)) return 0;  // no word ends so
    depends = true;
  }
  if (dfa->pre_len <= hn) {
    if (memcmp(head, pre, dfa->pre_len) != 0) return 0;
  } else {
    if (memcmp(head, pre, hn) != 0) return 0;
    depends = true;
  }
  return depends ? -1 : 1;  // with both texts outside the word, the name is long enough
}

bool Patterns_alike_after(const char *rest, size_t rn) {
  for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next) {
    int v = _alike_match(nfa->dfa, "", 0, rest, rn);
    // one % with nothing before it: the stem is the word and what follows up to the pattern's text
    if (v == -1 || (v == 1 && nfa->dfa->percents != 1)) return false;
  }
  return true;
}

bool Never_infer_from(const char *head, size_t hn, const char *tail, size_t tn, int ndots, int dmax) {
  const OfferSummary &s = _offer_summary();
  auto offers = [&](NFAPTR nfa) {
    return _alike_match(nfa->dfa, head, hn, tail, tn) != 0 && _rules_may_offer(nfa, ndots, dmax);
  };
  if (ndots - dmax > s.slack) {
    for (NFAPTR nfa : s.special)
      if (offers(nfa)) return false;
    return true;
  }
  for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next)
    if (offers(nfa)) return false;
  return true;
}

void Append_dfa_match(DFALINKPTR *head, DFALINKPTR *tail, DFALINKPTR el) {
  el->dl_prev = *tail;
  if (*tail != NULL)
    (*tail)->dl_next = el;
  else
    *head = el;
  *tail = el;
}

DFALINKPTR New_dfa_match(CELLPTR meta, const char *stem, size_t len, statecnt state) {
  DFALINKPTR el = _new_match();
  el->dl_meta = meta;
  if (len < sizeof el->dl_room) {
    memcpy(el->dl_room, stem, len);
    el->dl_room[len] = '\0';
    el->dl_per = el->dl_room;
  } else {
    el->dl_per = QvSubStr(stem, stem + len);
  }
  el->dl_state = state;
  return el;
}

void Free_dfa_match(DFALINKPTR dl) {
  if (dl->dl_per != dl->dl_room) free(dl->dl_per);
  dl->dl_per = NULL;
  dl->dl_next = _spare_links;
  _spare_links = dl;
}

void Free_dfa_matches(DFALINKPTR dl) {
  while (dl != NULL) {
    DFALINKPTR next = dl->dl_next;
    Free_dfa_match(dl);
    dl = next;
  }
}

// Stops the run when %-rules depend on each other in a circle.
void Check_circle_dfa() {
  for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next)
    if (Test_circle(nfa->dfa->node, FALSE))
      Fatal("Detected circular dependency in inference graph at [%s]", nfa->dfa->node->ce_name->ht_name);
}
