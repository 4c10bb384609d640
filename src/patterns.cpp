// percent: the automata that match names against the %-target patterns.
#include "radad.h"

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
  size_t pre_len;     // length of the text before the %, or of all without one
  size_t post_len;    // length of the text after the %
};
typedef DFA *DFAPTR;

struct NFA;
typedef NFA *NFAPTR;
struct NFA {
  DFAPTR dfa;
  char status;        // 0 running, 4 accepted, -1 rejected
  NFAPTR next;
};

static NFAPTR _nfa = NULL;  // all automata, the most recently added first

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
  const char *percent = strchr(name, '%');
  dfa->pre_len = percent ? (size_t)(percent - name) : len;
  dfa->post_len = percent ? strlen(percent + 1) : 0;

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

// Compiles a %-target pattern and puts its automaton first in the list.
void Add_nfa(char *name) {
  NFAPTR nfa;
  TALLOC(nfa, 1, NFA);
  nfa->dfa = _build_dfa(name);
  nfa->next = _nfa;
  _nfa = nfa;
}

// Inserts el into the result before the first element whose dl_state is
// not greater than its own.
static DFALINKPTR _insert_match(DFALINKPTR head, DFALINKPTR el) {
  DFALINKPTR prev = NULL, cur = head;
  while (cur != NULL && cur->dl_state > el->dl_state) {
    prev = cur;
    cur = cur->dl_next;
  }
  el->dl_next = cur;
  el->dl_prev = prev;
  if (cur != NULL) cur->dl_prev = el;
  if (prev == NULL) return el;
  prev->dl_next = el;
  return head;
}

// The stem recorded by an automaton that accepted; empty when the pattern
// had no %.
static char *_stem(DFAPTR dfa) {
  if (dfa->pstart == NULL || dfa->pend == NULL || dfa->pend < dfa->pstart) return QvStrDup("");
  return QvSubStr(dfa->pstart, dfa->pend);
}

// Whether name of len characters begins with the text of the automaton's
// pattern before its % and ends with the text after it: true for every name
// the pattern matches.
static bool _may_match(DFAPTR dfa, const char *name, size_t len) {
  if (dfa->pre_len + dfa->post_len > len) return false;
  const char *post = dfa->pattern + dfa->pre_len + 1;
  return memcmp(name, dfa->pattern, dfa->pre_len) == 0 &&
         (dfa->post_len == 0 || memcmp(name + len - dfa->post_len, post, dfa->post_len) == 0);
}

// Returns every pattern that matches buf with its stem, shortest pattern
// first and, among patterns of equal length, the earliest added first.
DFALINKPTR Match_dfa(char *buf) {
  DFALINKPTR result = NULL;

  // A name that does not begin with the text before a pattern's % and end
  // with the text after it is not matched: its automaton is not run.
  size_t len = strlen(buf);
  for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next)
    if (!_may_match(nfa->dfa, buf, len)) nfa->status = -1;

  for (char *p = buf;; p++) {
    int advanced = FALSE;
    for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next) {
      if (nfa->status != 0) continue;
      advanced = TRUE;
      nfa->status = (char)_shift_dfa(nfa->dfa, p);
      if (nfa->status == 4) {
        DFALINKPTR el;
        TALLOC(el, 1, DFALINK);
        el->dl_meta = nfa->dfa->node;
        el->dl_per = _stem(nfa->dfa);
        el->dl_state = (statecnt)(-(nfa->dfa->c_state - nfa->dfa->states));
        result = _insert_match(result, el);
      }
    }
    // Never step past the end of the name, whatever the patterns hold.
    if (!advanced || *p == '\0') break;
  }

  for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next) {
    nfa->status = 0;
    nfa->dfa->c_state = nfa->dfa->states;
    nfa->dfa->pstart = nfa->dfa->pend = NULL;
  }
  return result;
}

// The number of dots and of % characters in text.
static void _dots_and_stems(const char *text, int *dots, int *stems) {
  *dots = *stems = 0;
  for (; *text; text++) {
    if (*text == '.') ++*dots;
    if (*text == '%') ++*stems;
  }
}

bool May_infer_from(const char *name, int dmax) {
  size_t len = strlen(name);
  int ndots, nstems;
  _dots_and_stems(name, &ndots, &nstems);
  for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next) {
    CELLPTR meta = nfa->dfa->node;
    if (!_may_match(nfa->dfa, name, len)) continue;
    LINK self = {meta, NULL, 0};
    for (LINKPTR rl = (meta->ce_flag & CF_MULTI_PARENT) ? meta->ce_prq : &self; rl != NULL; rl = rl->cl_next) {
      CELLPTR rule = rl->cl_prq;
      if (rule == NULL || rule->ce_prq == NULL || rule->ce_prq->cl_prq == NULL) return true;
      const char *target = rule->ce_name->ht_name, *pattern = rule->ce_prq->cl_prq->ce_name->ht_name;
      int tdots, tstems, pdots, pstems;
      _dots_and_stems(target, &tdots, &tstems);
      _dots_and_stems(pattern, &pdots, &pstems);
      if (tstems != 1 || pstems == 0 || strchr(pattern, '$') != NULL) return true;
      // the prerequisite has pdots + pstems * (dots of the stem) dots, the
      // stem those of the name less the target pattern's
      int allowed = dmax + (pdots > tdots ? pdots - tdots : 0);
      if (pdots + pstems * (ndots - tdots) <= allowed) return true;
    }
  }
  return false;
}

void Free_dfa_matches(DFALINKPTR dl) {
  while (dl != NULL) {
    DFALINKPTR next = dl->dl_next;
    free(dl->dl_per);
    free(dl);
    dl = next;
  }
}

// Stops the run when %-rules depend on each other in a circle.
void Check_circle_dfa() {
  for (NFAPTR nfa = _nfa; nfa != NULL; nfa = nfa->next)
    if (Test_circle(nfa->dfa->node, FALSE))
      Fatal("Detected circular dependency in inference graph at [%s]", nfa->dfa->node->ce_name->ht_name);
}
