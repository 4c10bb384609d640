// Rule lines: targets, operators and attributes; recipe binding; special targets; meta-rules.
#include "radad.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Special-target groups returned by _is_special.
#define SPT_GENERAL    4
#define SPT_INCLUDE    5
#define SPT_SEARCH     7
#define SPT_EXPORT     8
#define SPT_IMPORT     9
#define SPT_KEEP_STATE 11
#define SPT_EXIT       12

typedef std::vector<CELLPTR> CELLVEC;

int Def_targets = 0;

// State saved from the last rule line until its recipe is bound.
static CELLPTR _sv_targets = NULL;    // targets of the line, through ce_link
static t_attr _sv_attr = 0;           // attributes of the line
static int _sv_flag = 0;              // RO_EACH of the operator
static char *_sv_setdir = NULL;       // the line's .SETDIR= token (owned)
static STRINGPTR _sv_rules = NULL;    // first pending recipe line
static STRINGPTR _sv_crule = NULL;    // last pending recipe line
static CELLPTR _sv_edgel = NULL;      // %-rule sub-cells of the line, newest first
static LINKPTR _sv_glb_prq = NULL;    // indirect prerequisites of the line's %-rules
static int _glb_prq_given = 0;        // _sv_glb_prq went to the %-rule sub-cells
static int _sp_target = 0;            // the line's special target takes a recipe
static const CELLVEC *_line_order = NULL;  // order-only prerequisites of the line being recorded

// Where the last binding without recipe of a cell stopped: every link from
// head to tail then carried LF_FROM_PLAIN_RULE.  A target named on many lines
// is so bound in time linear in its new links, not in its whole list.
struct PLAINMARK {
  LINKPTR head;
  LINKPTR tail;
};
// Never destroyed: exit may come from a signal while the map is in use.
static std::unordered_map<CELLPTR, PLAINMARK> &_plain_marks =
    *new std::unordered_map<CELLPTR, PLAINMARK>;

static int _do_targets(int op, t_attr attr, char *set_dir, CELLPTR targets, CELLVEC &prereq);
static void _do_special(int special, int op, t_attr attr, char *set_dir, CELLPTR target,
                        CELLVEC &prereq, int *state);
static CELLPTR _make_multi(CELLPTR cp);
static CELLPTR _replace_cell(CELLPTR list, CELLPTR cp, CELLPTR repl, CELLPTR prev);
static int _add_root(CELLPTR cp);
static void _set_attributes(t_attr attr, const char *set_dir, CELLPTR cp);
static void _set_global_attr(t_attr attr);
static void _stick_at_head(CELLPTR cp, const CELLVEC &prq);
static int _is_special(const char *tg);
static int _is_percent(const char *np);
static char *_is_magic(char *np);
static int _do_magic(int op, char *dot, CELLPTR cp, CELLVEC &prq, t_attr attr, char *set_dir);
static void _build_graph(int op, CELLPTR cp, CELLVEC &prq);
static void _forget_marks_on_new_file();
static void _add_order_global(CELLPTR cp);

// ---------------------------------------------------------------- keyword lookup

// Returns the attribute bit of keyword `name`, or 0 when it is none.
t_attr _is_attribute(const char *name) {
  if (name == NULL || name[0] != '.') return 0;
  const char *s = name + 1;
  switch (*s) {
    case 'E':
      if (!strcmp(s, "EPILOG")) return AT_EPILOG;
      if (!strcmp(s, "ERRREMOVE")) return AT_ERRREMOVE;
      if (!strcmp(s, "EXECUTE")) return AT_EXECUTE;
      break;
    case 'F':
      if (!strcmp(s, "FIRST")) return AT_FIRST;
      break;
    case 'G':
      if (!strcmp(s, "GROUP")) return AT_GROUP;
      break;
    case 'I':
      if (!strcmp(s, "IGNORE")) return AT_IGNORE;
      if (!strcmp(s, "IGNOREGROUP")) return AT_IGNOREGROUP;
      break;
    case 'L':
      if (!strcmp(s, "LIBRARY")) return AT_LIBRARY;
      break;
    case 'M':
      if (!strcmp(s, "MKSARGS")) return AT_MKSARGS;
      break;
    case 'N':
      if (!strcmp(s, "NOINFER")) return AT_NOINFER;
      if (!strcmp(s, "NOSTATE")) return AT_NOSTATE;
      break;
    case 'P':
      if (!strcmp(s, "PRECIOUS")) return AT_PRECIOUS;
      if (!strcmp(s, "PROLOG")) return AT_PROLOG;
      if (!strcmp(s, "PHONY")) return AT_PHONY;
      break;
    case 'S':
      if (!strncmp(s, "SETDIR=", 7)) return AT_SETDIR;
      if (!strcmp(s, "SILENT")) return AT_SILENT;
      if (!strcmp(s, "SEQUENTIAL")) return AT_SEQUENTIAL;
      if (!strcmp(s, "SWAP")) return AT_SWAP;
      if (!strcmp(s, "SYMBOL")) return AT_SYMBOL;
      break;
    case 'U':
      if (!strcmp(s, "UPDATEALL")) return AT_UPDATEALL;
      if (!strcmp(s, "USESHELL")) return AT_USESHELL;
      break;
  }
  return 0;
}

// Returns the special-target group of name `tg`, or 0 for an ordinary name.
static int _is_special(const char *tg) {
  if (tg == NULL || tg[0] != '.') return 0;
  const char *s = tg + 1;
  switch (*s) {
    case 'E':
      if (!strcmp(s, "ERROR")) return SPT_GENERAL;
      if (!strcmp(s, "EXIT")) return SPT_EXIT;
      if (!strcmp(s, "EXPORT")) return SPT_EXPORT;
      break;
    case 'G':
      if (!strcmp(s, "GROUPPROLOG")) return SPT_GENERAL;
      if (!strcmp(s, "GROUPEPILOG")) return SPT_GENERAL;
      break;
    case 'I':
      if (!strcmp(s, "IMPORT")) return SPT_IMPORT;
      if (!strcmp(s, "INCLUDE")) return SPT_INCLUDE;
      if (!strcmp(s, "INCLUDEDIRS")) return SPT_GENERAL;
      break;
    case 'K':
      if (!strcmp(s, "KEEP_STATE")) return SPT_KEEP_STATE;
      break;
    case 'M':
      if (!strcmp(s, "MAKEFILES")) return SPT_GENERAL;
      break;
    case 'R':
      if (!strcmp(s, "REMOVE")) return SPT_GENERAL;
      break;
    case 'S':
      if (!strncmp(s, "SOURCE", 6)) return SPT_SEARCH;
      if (!strncmp(s, "SUFFIXES", 8)) return SPT_SEARCH;
      break;
  }
  return 0;
}

// Returns the operator bits of token `op`, or 0 when it is no rule operator.
int Rule_op(const char *op) {
  if (op == NULL || *op != ':') return 0;
  int ret = RO_COLON;
  for (const char *p = op + 1; *p; p++) {
    switch (*p) {
      case ':': ret |= RO_DOUBLE; break;
      case '!': ret |= RO_EACH; break;
      case '^': ret |= RO_PREPEND; break;
      case '-': ret |= RO_CLEAR; break;
      case '|': ret |= RO_PERCENT_EACH; break;
      default: return 0;
    }
  }
  return ret;
}

// ---------------------------------------------------------------- rule lines

// Orders cells by name, byte by byte.
static bool _less_name(CELLPTR a, CELLPTR b) {
  return strcmp(a->ce_name->ht_name, b->ce_name->ht_name) < 0;
}

// Links the cells of `v` through ce_link; returns the head.
static CELLPTR _link_cells(const CELLVEC &v) {
  CELLPTR head = NULL;
  for (size_t i = v.size(); i-- > 0;) {
    v[i]->ce_link = head;
    head = v[i];
  }
  return head;
}

// Drops the pending recipe, group and indirect-prerequisite state.
static void _reset_pending() {
  free(_sv_setdir);
  _sv_setdir = NULL;
  _sv_rules = _sv_crule = NULL;
  _sv_targets = NULL;
  // Indirect prerequisites that no %-rule received are released.
  while (!_glb_prq_given && _sv_glb_prq != NULL) {
    LINKPTR next = _sv_glb_prq->cl_next;
    Free_link(_sv_glb_prq);
    _sv_glb_prq = next;
  }
  _sv_glb_prq = NULL;
  _glb_prq_given = 0;
  _sv_edgel = NULL;
  _sp_target = 0;
}

// What the words of one rule line gave, read up to its end.
struct RULELINE {
  int rl_op = 0;            // operator bits, 0 until the operator is read
  int rl_special = 0;       // special-target group of the last target
  int rl_percent = 0;       // a %-target was read
  int rl_seen_special = 0;  // a special target was read
  t_attr rl_attr = 0;       // attributes named among the targets
  char *rl_set_dir = NULL;  // the first .SETDIR= token (owned)
  CELLVEC rl_targets, rl_prereq;
  CELLVEC rl_order;         // the words after a lone '|': order-only prerequisites
  int rl_in_order = 0;      // the lone '|' was read
  // The line's targets, for the circle test of the prerequisite side.  A set, not
  // CF_SEEN: cells made while an include file was made already carry that flag.
  std::unordered_set<CELLPTR> rl_line_targets;
};

// Cuts the recipe after ';' off the line in Buffer; returns its first
// non-blank character, or NULL without ';'.  *semi is where ';' stood.
static char *_cut_recipe(char **semi) {
  *semi = strchr(Buffer, ';');
  if (*semi == NULL) return NULL;
  **semi = '\0';
  char *recipe = *semi + 1;
  while (*recipe == ' ' || *recipe == '\t') recipe++;
  return recipe;
}

// The expansion of the line in Buffer, its backslash-newlines made blanks.
static char *_expand_rule_line() {
  char *line = Expand(Buffer);
  for (char *p = line; (p = strchr(p, '\\')) != NULL; p++)
    if (p[1] == '\n') *p = ' ';
  return line;
}

// Takes the operator op: the targets are sorted and unmarked, and what
// follows is read as prerequisites.
static void _start_prerequisites(RULELINE &rl, int op) {
  rl.rl_op = op;
  std::sort(rl.rl_targets.begin(), rl.rl_targets.end(), _less_name);
  for (CELLPTR cp : rl.rl_targets) {
    cp->ce_flag &= ~CF_TEMP_MARK;
    rl.rl_line_targets.insert(cp);
  }
  Def_targets = FALSE;
}

// Takes a word before the operator: an attribute or a target.  Returns 1
// when the line is refused.
static int _take_target(RULELINE &rl, char *tok) {
  CELLPTR cp = Def_cell(tok);
  t_attr a = _is_attribute(tok);
  if (a) {
    rl.rl_attr |= a;
    if (a == AT_SETDIR) {
      if (rl.rl_set_dir == NULL) rl.rl_set_dir = QvStrDup(tok);
      else Warning("Multiple .SETDIR attribute ignored");
    }
    return 0;
  }
  int code = _is_special(tok);
  if (_is_percent(tok)) rl.rl_percent = 1;
  if (rl.rl_percent) cp->ce_flag |= CF_PERCENT_RULE;
  // A special target is refused after ordinary targets as well as before them.
  if (rl.rl_seen_special || (code && !rl.rl_targets.empty())) {
    Def_targets = FALSE;
    Fatal("Special target must appear alone");
    return 1;
  }
  if (cp->ce_flag & CF_TEMP_MARK) return 0;
  cp->ce_flag |= CF_TEMP_MARK | CF_RULE_TARGET;
  rl.rl_targets.push_back(cp);
  rl.rl_special = code;
  if (code) rl.rl_seen_special = 1;
  return 0;
}

// Takes a word after the operator: a prerequisite.  Returns 1 when the
// line is refused.
static int _take_prerequisite(RULELINE &rl, char *tok) {
  CELLPTR cp = Def_cell(tok);
  if (_is_percent(tok) && !rl.rl_percent && !rl.rl_attr) {
    Fatal("Syntax error in %% rule, missing %% target");
    return 1;
  }
  if (rl.rl_line_targets.count(cp)) {
    if (cp->ce_attr & AT_MEMBER_SYNTAX_LIB) return 0;
    Fatal("Detected circular dependency in graph at [%s]", cp->ce_name->ht_name);
    return 1;
  }
  if (!(cp->ce_flag & CF_TEMP_MARK)) {
    cp->ce_flag |= CF_TEMP_MARK;
    (rl.rl_in_order ? rl.rl_order : rl.rl_prereq).push_back(cp);
  } else if ((Verbose & VB_WARN) && !(cp->ce_attr & AT_LIBRARY)) {
    Warning("Duplicate entry [%s] in prerequisite list", cp->ce_name->ht_name);
  }
  return 0;
}

// Reads the words of the expanded line into rl; returns 1 when the line is
// refused.
static int _read_words(RULELINE &rl, char *line) {
  TKSTR tk;
  tk.tk_str = line;
  tk.tk_cchar = *line;
  tk.tk_quote = 1;
  const char *brk = ":-^!|";
  Def_targets = TRUE;
  // the names some words ahead are made ready for their lookups
  const char *ahead = Prefetch_cell_names(line, 8);
  for (;;) {
    Poll_interrupt();  // a line may name very many cells
    char *tok = Get_token(&tk, brk, 1);
    if (*tok == '\0') break;
    ahead = Prefetch_cell_names(ahead, 1);
    if (rl.rl_op != 0) {
      // A lone '|' starts the order-only prerequisites.
      if (tok[0] == '|' && tok[1] == '\0' && !rl.rl_in_order) {
        rl.rl_in_order = 1;
        continue;
      }
      if (_take_prerequisite(rl, tok)) return 1;
      continue;
    }
    int o = Rule_op(tok);
    if (o) {
      _start_prerequisites(rl, o);
      brk = "";
    } else if (_take_target(rl, tok)) {
      return 1;
    }
  }
  Def_targets = FALSE;
  return 0;
}

// Gives the recipe after ';' to the line when its targets take one;
// otherwise it would leak into the recipe of the next rule line.
static void _take_line_recipe(const RULELINE &rl, char *recipe) {
  if (rl.rl_targets.empty())
    Error("Rule line without targets takes no recipe");
  else if (rl.rl_special != 0 && rl.rl_special != SPT_GENERAL)
    Error("Special target %s takes no recipe", rl.rl_targets.front()->ce_name->ht_name);
  else
    Add_recipe_to_list(recipe, TRUE, FALSE);
}

// Parses the rule line in Buffer into the graph; returns 1 for a rule line, 0 when
// the line has no rule operator.  *state receives the parser state for recipe lines.
int Parse_rule_def(int *state) {
  _forget_marks_on_new_file();
  char *semi;
  char *recipe = _cut_recipe(&semi);
  char *line = _expand_rule_line();

  RULELINE rl;
  rl.rl_targets.reserve(4);  // room for the usual line: no regrowth per name
  rl.rl_prereq.reserve(16);
  if (_read_words(rl, line)) {
    free(line);
    return 1;
  }

  if (rl.rl_op == 0) {
    for (CELLPTR cp : rl.rl_targets) cp->ce_flag &= ~CF_TEMP_MARK;
    if (semi != NULL) *semi = ';';
    free(rl.rl_set_dir);
    free(line);
    return 0;
  }

  for (CELLPTR cp : rl.rl_prereq) cp->ce_flag &= ~CF_TEMP_MARK;
  for (CELLPTR cp : rl.rl_order) cp->ce_flag &= ~CF_TEMP_MARK;
  // A special target takes them as it takes any prerequisite.
  if (rl.rl_special) rl.rl_prereq.insert(rl.rl_prereq.end(), rl.rl_order.begin(), rl.rl_order.end());
  if (rl.rl_targets.empty() && !rl.rl_attr) {
    Fatal("Missing targets or attributes in rule");
    free(rl.rl_set_dir);
    free(line);
    return 1;
  }

  if (_sv_rules != NULL) Bind_rules_to_targets(0);
  if (recipe != NULL) _take_line_recipe(rl, recipe);

  free(_sv_setdir);
  _sv_setdir = rl.rl_set_dir;

  CELLPTR tlist = _link_cells(rl.rl_targets);
  if (rl.rl_special)
    _do_special(rl.rl_special, rl.rl_op, rl.rl_attr, rl.rl_set_dir, tlist, rl.rl_prereq, state);
  else {
    _line_order = &rl.rl_order;
    *state = _do_targets(rl.rl_op, rl.rl_attr, rl.rl_set_dir, tlist, rl.rl_prereq);
    _line_order = NULL;
  }

  free(line);
  return 1;
}

// Joins the targets of an .UPDATEALL line into one group under the first,
// or checks that they are the group it already leads; returns 1 when they
// conflict.
static int _do_updateall(CELLPTR targets) {
  if (targets == NULL) {
    Fatal(".UPDATEALL attribute requires non-empty list of targets");
    return 1;
  }
  CELLPTR rep = targets;
  if (rep->ce_set == NULL) {
    LINKPTR last = &rep->ce_all;
    while (last->cl_next != NULL) last = last->cl_next;
    for (CELLPTR tp = rep->ce_link; tp != NULL; tp = tp->ce_link) {
      if (tp->ce_set != NULL) {
        Fatal("Target [%s] appears on multiple .UPDATEALL lists", tp->ce_name->ht_name);
        return 1;
      }
      tp->ce_set = rep;
      LINKPTR lp = New_link();
      lp->cl_prq = tp;
      last->cl_next = lp;
      last = lp;
    }
    rep->ce_set = rep;
  } else {
    LINKPTR lp = &rep->ce_all;
    CELLPTR tp = targets;
    for (; lp != NULL && tp != NULL; lp = lp->cl_next, tp = tp->ce_link)
      if (lp->cl_prq != tp || tp->ce_set != rep) break;
    if (lp != NULL || tp != NULL) {
      Fatal("Inconsistent .UPDATEALL lists for target [%s]", rep->ce_name->ht_name);
      return 1;
    }
  }
  rep->ce_link = NULL;
  return 0;
}

// Gives the plain target tp the line's prerequisites, after the list is
// cleared or before it for the operator modifiers.
static void _add_line_prerequisites(int op, CELLPTR tp, const CELLVEC &prereq) {
  if (op & RO_CLEAR) {
    _plain_marks.erase(tp);
    Clear_prerequisites(tp);
  }
  if ((op & RO_PREPEND) && tp->ce_prq != NULL)
    _stick_at_head(tp, prereq);
  else
    for (CELLPTR pq : prereq) Add_prerequisite(tp, pq, FALSE, FALSE)->cl_flag &= ~LF_ORDER_ONLY;
  if (Check_deps)
    for (CELLPTR pq : prereq) Note_rule_prerequisite(tp, pq);
  if (_line_order != NULL)
    for (CELLPTR pq : *_line_order) Add_order_only(tp, pq);
}

// Records one target tp of the line (prev is the target before it): a
// %-rule, a suffix rule, a :: sub-cell (put in its place in *targets) or a
// plain target.  Returns the cell that stands for tp, NULL when the rules of
// tp conflict.
static CELLPTR _do_target(int op, t_attr attr, char *set_dir, CELLPTR *targets, CELLPTR prev, CELLPTR tp,
                          CELLVEC &prereq, int *rooted) {
  int is_meta = (tp->ce_flag & CF_PERCENT_RULE) && !(tp->ce_flag & CF_NOT_PREREQ);
  char *dot;

  if (!(op & RO_DOUBLE) && (tp->ce_flag & CF_MULTI_PARENT) && !is_meta) {
    Fatal("':' vs '::' inconsistency in rules for %s", tp->ce_name->ht_name);
    return NULL;
  }

  if (is_meta) {
    // Every target the rule makes gets them, as its indirect prerequisites.
    if (_line_order != NULL)
      for (CELLPTR pq : *_line_order) _add_order_global(pq);
    if (op & RO_PERCENT_EACH) {
      for (CELLPTR pq : prereq) {
        CELLVEC one(1, pq);
        _build_graph(op, tp, one);
      }
    } else {
      _build_graph(op, tp, prereq);
    }
  } else if (!(tp->ce_flag & CF_SPECIAL_TARGET) && prereq.empty() &&
             (dot = _is_magic(tp->ce_name->ht_name)) != NULL) {
    _do_magic(op, dot, tp, prereq, attr, set_dir);
  } else if (op & RO_DOUBLE) {
    CELLPTR sub = _make_multi(tp);
    *rooted |= _add_root(tp);
    *targets = _replace_cell(*targets, tp, sub, prev);
    tp = sub;
  }

  if (!is_meta) _set_attributes(attr, set_dir, tp);

  if (!(tp->ce_flag & CF_PERCENT_RULE))
    _add_line_prerequisites(op, tp, prereq);
  else if (op & (RO_PREPEND | RO_CLEAR))
    Warning("Modifier(s) '^!' for %%-meta target ignored");
  return tp;
}

// Records a rule line's targets, attributes and prerequisites in the graph and the
// saved parse state; returns 1.
static int _do_targets(int op, t_attr attr, char *set_dir, CELLPTR targets, CELLVEC &prereq) {
  if ((attr & AT_UPDATEALL) && _do_updateall(targets)) return 1;

  int rooted = 0;
  CELLPTR prev = NULL;
  for (CELLPTR tp = targets; tp != NULL; prev = tp, tp = tp->ce_link) {
    tp = _do_target(op, attr, set_dir, &targets, prev, tp, prereq, &rooted);
    if (tp == NULL) return 1;
  }
  if (rooted) Target = TRUE;

  // An attribute line without targets: the attributes go to the
  // prerequisites, or are global when there are none.
  if (targets == NULL && attr != 0) {
    if (!prereq.empty())
      for (CELLPTR pq : prereq) _set_attributes(attr, set_dir, pq);
    else
      _set_global_attr(attr);
  }

  _sv_targets = targets;
  _sv_attr = attr;
  _sv_flag = op & RO_EACH;
  return 1;
}

// Puts `repl` in the place of `cp` in the ce_link list `list` (`prev`, when known,
// is the cell before `cp`); returns the list head.
static CELLPTR _replace_cell(CELLPTR list, CELLPTR cp, CELLPTR repl, CELLPTR prev) {
  repl->ce_link = cp->ce_link;
  if (list == cp) return repl;
  if (prev == NULL || prev->ce_link != cp)
    for (prev = list; prev != NULL && prev->ce_link != cp; prev = prev->ce_link) {}
  if (prev != NULL) prev->ce_link = repl;
  return list;
}

// Makes and returns a new :: sub-cell of `cp`, turning `cp` into a parent first.
static CELLPTR _make_multi(CELLPTR cp) {
  if (!(cp->ce_flag & CF_MULTI_PARENT) && (cp->ce_prq != NULL || cp->ce_recipe != NULL)) {
    CELLPTR first;
    TALLOC(first, 1, CELL);
    *first = *cp;
    cp->ce_prq = NULL;
    cp->ce_recipe = NULL;
    cp->ce_dir = NULL;
    cp->ce_flag |= CF_MULTI_PARENT | CF_IS_TARGET | CF_RULES_BOUND;
    cp->ce_attr |= AT_SEQUENTIAL;
    first->ce_count = ++cp->ce_index;
    first->ce_cond = NULL;
    first->ce_set = NULL;
    first->ce_all.cl_prq = first;
    first->ce_all.cl_next = NULL;
    first->ce_all.cl_flag = 0;
    Add_prerequisite(cp, first, FALSE, TRUE);
  }

  CELLPTR sub;
  TALLOC(sub, 1, CELL);
  *sub = *cp;
  if (!(cp->ce_flag & CF_MULTI_PARENT)) {
    cp->ce_prq = NULL;
    cp->ce_recipe = NULL;
    cp->ce_dir = NULL;
    cp->ce_flag |= CF_MULTI_PARENT | CF_IS_TARGET | CF_RULES_BOUND;
    cp->ce_attr |= AT_SEQUENTIAL;
    sub->ce_cond = NULL;
  } else {
    sub->ce_flag &= ~(CF_MULTI_PARENT | CF_RULES_BOUND);
    sub->ce_attr &= ~AT_SEQUENTIAL;
    sub->ce_prq = NULL;
    sub->ce_cond = NULL;
    sub->ce_index = 0;
    // A parent keeps a directory only from a suffix rule; each cell owns its copy.
    if (sub->ce_dir != NULL) sub->ce_dir = QvStrDup(sub->ce_dir);
  }
  sub->ce_count = ++cp->ce_index;
  sub->ce_flag |= CF_IS_TARGET;
  sub->ce_set = NULL;
  sub->ce_all.cl_prq = sub;
  sub->ce_all.cl_next = NULL;
  sub->ce_all.cl_flag = 0;
  Add_prerequisite(cp, sub, FALSE, TRUE);
  return sub;
}

// Makes `cp` a default goal when no goal exists yet; returns 1 when it did so or
// when `cp` is .TARGETS itself.
static int _add_root(CELLPTR cp) {
  if (cp == Targets) return 1;
  if (!Target && !(cp->ce_flag & (CF_SPECIAL_TARGET | CF_PERCENT_RULE))) {
    Add_prerequisite(Targets, cp, FALSE, TRUE);
    cp->ce_flag |= CF_IS_TARGET;
    cp->ce_attr |= AT_GOAL_ENTRY;
    return 1;
  }
  return 0;
}

// Gives `cp` the attributes `attr` and the directory of the .SETDIR= token `set_dir`.
static void _set_attributes(t_attr attr, const char *set_dir, CELLPTR cp) {
  if ((attr & AT_SETDIR) && set_dir != NULL) {
    const char *dir = strchr(set_dir, '=');
    dir = dir ? dir + 1 : "";
    if (cp->ce_dir != NULL)
      Warning("Multiple .SETDIR for %s ignored", cp->ce_name->ht_name);
    else if (*dir)
      cp->ce_dir = QvStrDup(dir);
  }
  cp->ce_attr |= attr;
}

// Sets the global attributes of an attribute line without targets or prerequisites.
static void _set_global_attr(t_attr attr) {
  static const struct { t_attr bit; const char *name; } globals[] = {
    {AT_MKSARGS, ".MKSARGS"}, {AT_SWAP, ".SWAP"}, {AT_USESHELL, ".USESHELL"},
    {AT_SEQUENTIAL, ".SEQUENTIAL"}, {AT_NOINFER, ".NOINFER"}, {AT_IGNORE, ".IGNORE"},
    {AT_PROLOG, ".PROLOG"}, {AT_EPILOG, ".EPILOG"}, {AT_SILENT, ".SILENT"},
    {AT_PRECIOUS, ".PRECIOUS"},
  };
  // Bits are visited from AT_ERRREMOVE down, so a non-global one met before
  // .SILENT is reported before .SILENT takes effect.
  int warned = 0;
  for (int b = 18; b >= 0; b--) {
    t_attr bit = (t_attr)1 << b;
    if (!(attr & bit)) continue;
    const char *name = NULL;
    for (const auto &g : globals)
      if (g.bit == bit) name = g.name;
    if (name != NULL) {
      char yes[] = "y";
      Def_macro(name, yes, MF_NO_EXPAND);
    } else if (!warned) {
      warned = 1;
      Warning("Non global attribute(s) ignored");
    }
  }
  if (!warned && (attr >> 19) != 0) Warning("Non global attribute(s) ignored");
}

// Puts the prerequisites `prq` at the head of `cp`'s list in their written order.
static void _stick_at_head(CELLPTR cp, const CELLVEC &prq) {
  for (size_t i = prq.size(); i-- > 0;) Add_prerequisite(cp, prq[i], TRUE, FALSE)->cl_flag &= ~LF_ORDER_ONLY;
}

// ---------------------------------------------------------------- recipes

// Appends one line to the pending recipe.
void Add_recipe_to_list(char *rule, int white_too, int no_check) {
  if (rule == NULL || (*rule == '\0' && !white_too)) return;
  _sv_crule = Def_recipe(rule, _sv_crule, white_too, no_check);
  if (_sv_rules == NULL) _sv_rules = _sv_crule;
}

// Returns 1 when recipe line `list` opens a group; its prefix characters then
// become attributes of the whole rule.
int Set_group_attributes(char *list) {
  if ((_sv_attr | Glob_attr) & AT_IGNOREGROUP) return 0;
  const char *p = list;
  while (*p && strchr("@-%+ \t", *p)) p++;
  if (*p != '[') return 0;
  _sv_attr |= Rcp_attribute(list);
  return 1;
}

// Drops the marks of _mark_plain when another makefile is being read: the
// user makefile may itself have been made after the start-up makefile was
// read, and making rewrites prerequisite lists.
static void _forget_marks_on_new_file() {
  static std::string &file = *new std::string;
  const char *name = Filename();
  if (name != NULL && file == name) return;
  if (!_plain_marks.empty()) _plain_marks.clear();
  file = name ? name : "";
}

// Gives every prerequisite link of `cp` LF_FROM_PLAIN_RULE.  When the list has
// only grown at its end since the last such marking (same head, not cleared,
// the cell not made meanwhile), only the links after the old tail are walked.
static void _mark_plain(CELLPTR cp) {
  LINKPTR lp = cp->ce_prq, tail = NULL;
  auto it = _plain_marks.find(cp);
  if (it != _plain_marks.end() && it->second.head == lp && !(cp->ce_flag & CF_SEEN)) {
    tail = it->second.tail;
    lp = tail->cl_next;
  }
  size_t n = 0;
  for (; lp != NULL; lp = lp->cl_next, n++) {
    Walk_steps++;
    lp->cl_flag |= LF_FROM_PLAIN_RULE;
    tail = lp;
  }
  // Short lists are cheap to walk again; only long ones are remembered.
  if (tail == NULL || (it == _plain_marks.end() && n < 16))
    _plain_marks.erase(cp);
  else
    _plain_marks[cp] = PLAINMARK{cp->ce_prq, tail};
}

// Recipes replaced by a later rule; other cells of their rule line may
// still share them, so they are kept like every recipe until the end (the
// list itself is never destroyed, not even by the exit handlers).
static std::vector<STRINGPTR> &_replaced_recipes = *new std::vector<STRINGPTR>;
static std::vector<LINKPTR> &_replaced_prq = *new std::vector<LINKPTR>;  // the same for indirect prerequisites

// Gives a cell the pending recipe, keeping the one it replaces.
static void _set_recipe(CELLPTR cp) {
  if (cp->ce_recipe != NULL && cp->ce_recipe != _sv_rules) _replaced_recipes.push_back(cp->ce_recipe);
  cp->ce_recipe = _sv_rules;
}

// Frees a pending recipe that no cell received.
static void _free_recipe(STRINGPTR sp) {
  while (sp != NULL) {
    STRINGPTR next = sp->st_next;
    free(sp->st_string);
    free(sp);
    sp = next;
  }
}

// Binds the pending recipe, attributes and flags to the pending targets and resets
// the saved state; `flag` holds the cell flags to add.
void Bind_rules_to_targets(int flag) {
  if (_sv_targets == NULL) {
    // Recipe lines without targets are dropped, not handed to the next rule.
    if (_sv_rules != NULL) Warning("Recipe lines without targets ignored");
    _free_recipe(_sv_rules);
    _reset_pending();
    return;
  }
  if (_sv_flag & RO_EACH) flag |= CF_EACH_PRQ;
  if (_sv_attr & AT_GROUP) flag |= CF_GROUP_RECIPE;

  int rooted = 0, edges_done = 0;
  for (CELLPTR tp = _sv_targets; tp != NULL; tp = tp->ce_link) {
    int is_meta = (tp->ce_flag & CF_PERCENT_RULE) != 0;

    if (!(tp->ce_flag & CF_MULTI_PARENT) && !is_meta && tp->ce_recipe != NULL &&
        !_sp_target && _sv_rules != NULL) {
      Fatal("Multiply defined recipe for target %s", tp->ce_name->ht_name);
      return;
    }
    if ((is_meta || _sp_target) && _sv_rules == NULL && !(tp->ce_flag & CF_SPECIAL_TARGET))
      Warning("Empty recipe for special target %s", tp->ce_name->ht_name);

    if (is_meta) {
      // Several meta targets of one line share the same sub-cells: bind them once.
      if (!edges_done) {
        for (CELLPTR ep = _sv_edgel; ep != NULL; ep = ep->ce_link) {
          _set_attributes(_sv_attr, _sv_setdir, ep);
          ep->ce_flag |= flag | CF_IS_TARGET;
          if (_sv_rules != NULL) {
            _set_recipe(ep);
            // The list it replaces may be shared by the sub-cells of another line.
            if (ep->ce_indprq != NULL && ep->ce_indprq != _sv_glb_prq) _replaced_prq.push_back(ep->ce_indprq);
            ep->ce_indprq = _sv_glb_prq;
            _glb_prq_given = 1;
          }
        }
        edges_done = 1;
      }
    } else {
      tp->ce_attr |= _sv_attr;
      tp->ce_flag |= flag;
      if (_sv_rules != NULL) {
        _set_recipe(tp);
        tp->ce_flag |= CF_IS_TARGET | CF_RULES_BOUND;
        for (LINKPTR lp = tp->ce_prq; lp != NULL; lp = lp->cl_next)
          if (!(lp->cl_flag & LF_FROM_PLAIN_RULE)) lp->cl_flag |= LF_RECIPE_PRQ;
      } else {
        _mark_plain(tp);
      }
    }
    rooted |= _add_root(tp);
  }
  if (rooted) Target = TRUE;
  _reset_pending();
}

// ---------------------------------------------------------------- special targets

// Copies the text after '=' of a .SETDIR= token; empty when there is none.
static std::string _setdir_text(const char *set_dir) {
  const char *eq = set_dir ? strchr(set_dir, '=') : NULL;
  return eq ? std::string(eq + 1) : std::string();
}

// Moves the named macros into the environment.
static void _do_export(const CELLVEC &prereq) {
  for (CELLPTR cp : prereq) {
    const char *name = cp->ce_name->ht_name;
    HASHPTR hp = Get_name(name, Macs, FALSE);
    if (hp == NULL) continue;
    if (Write_env_string(name, hp->ht_value ? hp->ht_value : ""))
      Warning("Could not export %s", name);
  }
}

// Defines the named environment variables (or the whole environment) as macros.
static void _do_import(const CELLVEC &prereq, t_attr attr) {
  for (CELLPTR cp : prereq) {
    const char *name = cp->ce_name->ht_name;
    if (!strcmp(name, ".EVERYTHING")) {
      t_attr sv = Glob_attr;
      Glob_attr |= AT_SILENT;
      ReadEnvironment();
      Glob_attr = sv;
      continue;
    }
    char *val = Read_env_string(name);
    if (val != NULL) {
      char *copy = QvStrDup(val);
      Def_macro(name, copy, MF_KEEP_SPACE | MF_NO_EXPAND);
      free(copy);
    } else if (!((Glob_attr | attr) & AT_IGNORE)) {
      Fatal("Imported macro '%s' not found", name);
      return;
    }
  }
}

// Opens include file `fname` directly or through the .INCLUDEDIRS directories.
static FILE *_open_include(const char *fname, int direct, CELLPTR incdirs) {
  FILE *fp = direct ? Openfile(fname, FALSE, FALSE) : NULL;
  if (fp == NULL && !If_root_path(fname)) {
    for (LINKPTR lp = incdirs->ce_prq; lp != NULL && fp == NULL; lp = lp->cl_next) {
      const char *dir = lp->cl_prq->ce_name->ht_name;
      char *exp = strchr(dir, '$') ? Expand(dir) : NULL;
      fp = Openfile(Build_path(exp ? exp : dir, fname), FALSE, FALSE);
      free(exp);
    }
  }
  return fp;
}

// Tries to make include file `fname` with the rules known so far.
static FILE *_make_include(const char *fname, t_attr attr) {
  char *copy = QvStrDup(fname);
  CELLPTR cp = Def_cell(copy);
  free(copy);
  LINK one = {cp, NULL, 0, 0};
  t_attr sv_glob = Glob_attr;
  t_attr goal = cp->ce_attr & AT_GOAL_ENTRY;
  Glob_attr |= AT_SILENT | (attr & AT_IGNORE);
  cp->ce_attr &= ~AT_GOAL_ENTRY;
  FILE *fp = TryFiles(&one);
  _plain_marks.clear();  // making may have rewritten any list
  cp->ce_attr |= goal;
  Glob_attr = sv_glob;
  return fp;
}

// Reads the makefiles named on an .INCLUDE line.
static void _do_include(const CELLVEC &prereq, t_attr attr, const char *set_dir) {
  int first = (attr & AT_FIRST) != 0;
  int ignore = ((Glob_attr | attr) & AT_IGNORE) != 0;
  int noinf = (attr & AT_NOINFER) != 0;
  int gnu_spelling = Include_line;  // nested makefiles read below reset it

  if (prereq.empty()) {
    Fatal("No .INCLUDE file(s) specified");
    return;
  }
  char incname[] = ".INCLUDEDIRS";
  CELLPTR incdirs = Def_cell(incname);

  int pushed = 0;
  std::string dir = _setdir_text(set_dir);
  if ((attr & AT_SETDIR) && !dir.empty()) pushed = Push_dir(&dir[0], ".INCLUDE", ignore);

  // Names are copied first: parsing a nested makefile reuses the cells.
  std::vector<std::string> names;
  for (CELLPTR cp : prereq) names.push_back(cp->ce_name->ht_name);

  // The files named directly are read ahead when there are many.
  std::vector<std::string> direct_names;
  if (!first)
    for (const std::string &name : names)
      if (name[0] != '<') direct_names.push_back(name);
  size_t ahead_end = direct_names.size() == names.size() ? Read_files_ahead(direct_names) : 0;

  int found = 0;
  for (const std::string &name : names) {
    if (first && found) continue;
    std::string fname = name;
    int direct = 1;
    if (fname[0] == '<') {
      size_t gt = fname.rfind('>');
      fname = gt == std::string::npos ? fname.substr(1) : fname.substr(1, gt - 1);
      direct = If_root_path(fname.c_str());
    }
    FILE *fp = _open_include(fname.c_str(), direct, incdirs);
    if (fp == NULL && !noinf) fp = _make_include(fname.c_str(), attr);
    if (fp == NULL && Check_deps && direct) Note_missing_depfile(fname.c_str());
    if (fp != NULL) {
      Parse(fp);
      found = 1;
    } else if (!ignore && !first) {
      std::string why = direct ? Unreadable_reason(fname.c_str()) : std::string();
      if (!why.empty())
        Hint("%s: %s", fname.c_str(), why.c_str());
      else if (gnu_spelling)
        Hint("include is read as .INCLUDE : %s; a file that may be missing is written .INCLUDE .IGNORE : %s",
             fname.c_str(), fname.c_str());
      Fatal("Include file %s, not found", fname.c_str());
      return;
    }
  }
  if (ahead_end) Read_files_ahead_skip(ahead_end);
  if (first && !ignore && !found) Fatal("No include file was found");
  if (pushed) Pop_dir(FALSE);
}

// Acts on a special-target line; `target` is the first target of the line.
static void _do_special(int special, int op, t_attr attr, char *set_dir, CELLPTR target,
                        CELLVEC &prereq, int *state) {
  target->ce_flag = CF_SPECIAL_TARGET;

  switch (special) {
    case SPT_GENERAL: {
      int sv_target = Target;
      Target = TRUE;
      _sp_target = 1;
      *state = _do_targets(op, attr, set_dir, target, prereq);
      Target = sv_target;
      target->ce_flag |= CF_IS_TARGET;
      op = RO_COLON;
      attr = 0;
      break;
    }
    case SPT_SEARCH:
      if (!prereq.empty()) {
        _do_targets(op & (RO_COLON | RO_PREPEND | RO_CLEAR), attr, set_dir, target, prereq);
        attr = 0;
      } else if (op == RO_COLON || (op & RO_CLEAR)) {
        _plain_marks.erase(target);
        Clear_prerequisites(target);
      }
      op &= ~(RO_PREPEND | RO_CLEAR);
      break;
    case SPT_EXPORT:
      _do_export(prereq);
      break;
    case SPT_IMPORT:
      _do_import(prereq, attr);
      attr &= ~AT_IGNORE;
      break;
    case SPT_INCLUDE:
      _do_include(prereq, attr, set_dir);
      attr &= ~(AT_FIRST | AT_SETDIR | AT_NOINFER | AT_IGNORE);
      break;
    case SPT_KEEP_STATE:
      if (Keep_state == NULL || *Keep_state == '\0') {
        char name[] = "_state.mk";
        Def_macro(".KEEP_STATE", name, MF_NO_EXPAND);
      }
      break;
    case SPT_EXIT:
      Skip_to_eof = TRUE;
      break;
  }

  if (op != RO_COLON) Warning("Modifier(s) for operator ignored");
  if (attr) Warning("Extra attributes ignored");
}

// ---------------------------------------------------------------- meta-rules

// Returns 1 when `np` is a %-pattern: it holds '%' and is not in single quotes.
static int _is_percent(const char *np) {
  size_t n = strlen(np);
  return n > 0 && strchr(np, '%') != NULL && np[0] != '\'' && np[n - 1] != '\'';
}

// Returns 1 when AUGMAKE is switched on.
static int _augmake() {
  return Augmake != NULL && (*Augmake == 'y' || *Augmake == 'Y');
}

// Skips the visible characters of one suffix; returns the stopping character.
static char *_skip_suffix(char *p) {
  while (*p && *p != '.' && isgraph((unsigned char)*p)) p++;
  return p;
}

// Returns NULL unless `np` is an old-style suffix-rule name; else its start for a
// single suffix or its second dot for a double suffix.
static char *_is_magic(char *np) {
  const char *brk = DirBrkStr ? DirBrkStr : "/";
  if (np[0] != '.' || np[1] == '\0' || np[1] == '.' || strchr(brk, np[1])) return NULL;
  char *p = _skip_suffix(np + 1);
  if (*p == '\0') return _augmake() ? NULL : np;
  if (*p != '.') return NULL;
  char *dot = p;
  p = _skip_suffix(p + 1);
  return *p == '\0' ? dot : NULL;
}

// Returns the pattern text for suffix `suff` (caller frees it).
static char *_build_meta(const char *suff) {
  size_t n = strlen(suff);
  std::string pat;
  if (_augmake() && n > 0 && suff[n - 1] == '~')
    pat = "s.%" + std::string(suff, n - 1);
  else
    pat = "%" + std::string(suff);
  return QvStrDup(pat.c_str());
}

// Records the old-style suffix rule named by `cp` as a %-rule; returns 1.
static int _do_magic(int op, char *dot, CELLPTR cp, CELLVEC &prq, t_attr attr, char *set_dir) {
  char *name = cp->ce_name->ht_name;
  CELLPTR meta, dep;
  char *tpat, *ppat;
  if (dot == name) {
    tpat = QvStrDup("%");
    ppat = _build_meta(name);
  } else {
    tpat = _build_meta(dot);
    std::string first(name, dot - name);
    ppat = _build_meta(first.c_str());
  }
  meta = Def_cell(tpat);
  dep = Def_cell(ppat);
  free(tpat);
  free(ppat);
  // Marked before its first rule is made, so the rule's sub-cell carries the mark
  // as the sub-cells of written %-rules do.
  meta->ce_flag |= CF_PERCENT_RULE;

  CELLVEC one(1, dep);
  one.insert(one.end(), prq.begin(), prq.end());
  _build_graph(op, meta, one);

  meta->ce_flag |= CF_PERCENT_RULE;
  cp->ce_flag |= CF_PERCENT_RULE | CF_NOT_PREREQ;
  _set_attributes(attr, set_dir, meta);
  return 1;
}

// Adds `cp` to the line's indirect prerequisites unless one of that name is there.
static void _add_global_prereq(CELLPTR cp) {
  for (LINKPTR lp = _sv_glb_prq; lp != NULL; lp = lp->cl_next)
    if (!strcmp(lp->cl_prq->ce_name->ht_name, cp->ce_name->ht_name)) return;
  LINKPTR lp = New_link();
  lp->cl_prq = cp;
  lp->cl_next = _sv_glb_prq;
  _sv_glb_prq = lp;
}

// Appends an order-only prerequisite to the line's indirect prerequisites,
// after those already there, once.
static void _add_order_global(CELLPTR cp) {
  LINKPTR *tail = &_sv_glb_prq;
  for (; *tail != NULL; tail = &(*tail)->cl_next)
    if (!strcmp((*tail)->cl_prq->ce_name->ht_name, cp->ce_name->ht_name)) return;
  LINKPTR lp = New_link();
  lp->cl_prq = cp;
  lp->cl_flag = LF_ORDER_ONLY;
  *tail = lp;
}

// Returns 1 when the ce_all lists starting at `a` and `b` hold the same cells.
static int _same_group(LINKPTR a, LINKPTR b) {
  for (; a != NULL && b != NULL; a = a->cl_next, b = b->cl_next)
    if (a->cl_prq != b->cl_prq) return 0;
  return a == NULL && b == NULL;
}

// Returns 1 when %-rule sub-cell `ep` is the rule that prerequisites `prq` redefine.
static int _same_rule(CELLPTR meta, CELLPTR ep, const CELLVEC &prq) {
  if (!_same_group(&ep->ce_all, &meta->ce_all)) return 0;
  if (ep->ce_prq == NULL && prq.empty()) return 1;
  if (ep->ce_prq == NULL) return 0;
  std::string dir = _setdir_text(_sv_setdir);
  const char *mine = dir.empty() ? NULL : dir.c_str();
  if ((ep->ce_dir == NULL) != (mine == NULL)) return 0;
  if (mine != NULL && strcmp(ep->ce_dir, mine)) return 0;
  // Both lists are free of repetitions, so equal sets have equal lengths.
  size_t n = 0;
  for (LINKPTR lp = ep->ce_prq; lp != NULL; lp = lp->cl_next) n++;
  if (n != prq.size()) return 0;
  std::unordered_set<CELLPTR> want(prq.begin(), prq.end());
  for (LINKPTR lp = ep->ce_prq; lp != NULL; lp = lp->cl_next)
    if (!want.count(lp->cl_prq)) return 0;
  return 1;
}

// Records one %-rule of %-target `cp` with the prerequisites `prq`, and empties
// `prq` for the rest of the line.
static void _build_graph(int op, CELLPTR cp, CELLVEC &prq) {
  CELLVEC plain;
  for (CELLPTR pq : prq) {
    char *nm = pq->ce_name->ht_name;
    size_t n = strlen(nm);
    if (n >= 2 && nm[0] == '\'' && nm[n - 1] == '\'') {
      _add_global_prereq(pq);
      memmove(nm, nm + 1, n - 2);
      nm[n - 2] = '\0';
    } else {
      plain.push_back(pq);
    }
  }

  CELLPTR edge = NULL;
  for (LINKPTR lp = cp->ce_prq; lp != NULL && edge == NULL; lp = lp->cl_next)
    if (_same_rule(cp, lp->cl_prq, plain)) edge = lp->cl_prq;

  int redefined = edge != NULL;
  if (redefined) {
    free(edge->ce_dir);
    edge->ce_dir = NULL;
    edge->ce_flag &= CF_IN_NFA | CF_PERCENT_RULE | CF_NOT_PREREQ;
    edge->ce_attr &= AT_NOINFER;
  } else {
    edge = _make_multi(cp);
    for (LINKPTR lp = &cp->ce_all; lp != NULL; lp = lp->cl_next) {
      CELLPTR mp = lp->cl_prq;
      if (!(mp->ce_flag & CF_IN_NFA)) {
        Add_nfa(mp->ce_name->ht_name);
        mp->ce_flag |= CF_IN_NFA;
      }
      mp->ce_set = edge;
    }
    edge->ce_all = cp->ce_all;
    cp->ce_all.cl_next = NULL;
    cp->ce_set = NULL;
    for (CELLPTR pq : plain) Add_prerequisite(edge, pq, FALSE, TRUE);
  }

  if (op & RO_DOUBLE)
    Warning("'::' operator for meta-target '%s' ignored, ':' operator assumed.",
            cp->ce_name->ht_name);

  // Only a rule redefined by this very line can be listed already.
  CELLPTR ep = NULL;
  if (redefined)
    for (ep = _sv_edgel; ep != NULL && ep != edge; ep = ep->ce_link) {}
  if (ep == NULL) {
    edge->ce_link = _sv_edgel;
    _sv_edgel = edge;
  }
  prq.clear();
}
