// Macro definition lines: the assignment operators and their effect.
#include "radad.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

char *LastMacName = NULL;  // name last defined; NULL after a stacked call that pushed nothing
int In_startup = 0;        // the start-up makefile is being read

// Operator bits of Macro_op.
#define M_ASSIGN 0x01
#define M_EXPAND 0x02
#define M_APPEND 0x04
#define M_UNDEF  0x08
#define M_COND   0x10
#define M_FORCE  0x20

static const char *MAC_BRK = "=+:*!?";

// Returns the operator code of a string that is exactly one assignment
// operator (optionally preceded by '!'), else 0.
int Macro_op(const char *op) {
  int ret = 0;
  if (*op == '!') {
    ret = M_FORCE;
    op++;
  }
  switch (*op) {
    case '*': case '+':
      ret |= (*op == '*') ? M_UNDEF : M_APPEND;
      if (*++op == ':') {
        ret |= M_EXPAND;
        op++;
      }
      break;
    case ':': ret |= M_EXPAND; op++; break;
    case '?': ret |= M_COND; op++; break;
  }
  if (op[0] != '=' || op[1] != '\0') return 0;
  return ret | M_ASSIGN;
}

// Replaces LastMacName by name (taken over; may be NULL).
static void _set_last(char *name) {
  free(LastMacName);
  LastMacName = name;
}

// Defines name through Def_macro; returns 1 when the definition took place.
// A stacked definition of a protected macro is refused before any entry is
// pushed, so the protected value stays visible.
static int _define(const char *name, char *value, int flags) {
  if ((flags & MF_STACKED) && !(flags & MF_OVERRIDE)) {
    HASHPTR hp = Get_name(name, Macs, FALSE);
    if (hp != NULL && (hp->ht_flag & MF_PROTECTED)) {
      Def_macro(name, value, flags & ~MF_STACKED);  // only reports the refusal
      return 0;
    }
  }
  Def_macro(name, value, flags);
  return 1;
}

// The operator that replaces a value: = , or := for a macro bound to a
// program variable, which takes no other.
static const char *_replacing_op(HASHPTR hp, int expand) {
  return expand || (hp->ht_flag & MF_BOUND_ANY) ? ":=" : "=";
}

std::string Default_definition(const char *name, const char *value) {
  HASHPTR hp = Get_name(name, Macs, FALSE);
  std::string s = name;
  if (hp != NULL && (hp->ht_flag & MF_STARTUP))
    s = s + " " + _replacing_op(hp, FALSE) + " ";
  else
    s += " *= ";
  return s + value;
}

// Performs the assignment op of value to name; returns 1 when a macro was
// defined.  A definition read from the start-up makefile is marked as such.
static int _assign(const char *name, char *value, int op, int flags) {
  if (op & M_UNDEF) {
    HASHPTR hp = Get_name(name, Macs, FALSE);
    if (hp != NULL && !(hp->ht_flag & MF_INITIAL)) {
      // A default given over one of the start-up makefile's keeps the latter:
      // say so, as the line was surely written to replace it.
      if ((hp->ht_flag & MF_STARTUP) && !(flags & MF_STACKED))
        Warning("[%s %s %s] keeps %s = %s of the start-up makefile; to replace it write %s %s %s", name,
                (op & M_EXPAND) ? "*:=" : "*=", value, name, hp->ht_value ? hp->ht_value : "", name,
                _replacing_op(hp, op & M_EXPAND), value);
      return 0;
    }
  }
  char *text = (op & M_EXPAND) ? Expand(value) : value;
  int done;
  if ((op & M_APPEND) && !(flags & MF_STACKED)) {
    Append_macro(name, text, flags);  // in place: long runs of += stay linear
    done = 1;
  } else if (op & M_APPEND) {
    HASHPTR hp = Get_name(name, Macs, FALSE);
    if (hp != NULL && hp->ht_value != NULL) {
      char *joined = QvStrAdd(hp->ht_value, text, FALSE);
      done = _define(name, joined, flags);
      free(joined);
    } else {
      done = _define(name, text, flags);
    }
  } else {
    done = _define(name, text, (op & M_EXPAND) ? flags | MF_NO_EXPAND : flags);
  }
  if (text != value) free(text);
  if (done && In_startup && !(flags & MF_STACKED)) {
    HASHPTR hp = Get_name(name, Macs, FALSE);
    // a macro of the command line keeps its value and is not marked
    if (hp != NULL && !(hp->ht_flag & MF_PROTECTED)) hp->ht_flag |= MF_STARTUP;  // cleared by the next definition
  }
  return done;
}

// A "name ?= value" line whose value is no macro definition, kept to be
// looked at once the makefiles are read.
struct _LONE_COND {
  CELLPTR cell;
  std::string file, name, value;
  int line;
  std::string advice;  // the definition that gives the default, as the line stood
};
static std::vector<_LONE_COND> _lone_conds;

// Whether text is a macro definition: a name followed by an operator.
static bool _is_definition(const char *text) {
  std::string copy(text);
  TKSTR tk;
  tk.tk_str = &copy[0];
  tk.tk_cchar = copy[0];
  tk.tk_quote = 1;
  Get_token(&tk, MAC_BRK, 0);
  return Macro_op(Get_token(&tk, MAC_BRK, 2)) != 0;
}

// Where each stored conditional text that is no macro definition was read,
// for the error about it when its target is made.
struct _ORIGIN {
  std::string file;
  int line;
};
static std::unordered_map<const STRING *, _ORIGIN> _cond_origins;

int Conditional_origin(const STRING *sp, const char **file, int *line) {
  auto it = _cond_origins.find(sp);
  if (it == _cond_origins.end()) return 0;
  *file = it->second.file.c_str();
  *line = it->second.line;
  return 1;
}

void Copy_conditional_origin(const STRING *from, const STRING *to) {
  auto it = _cond_origins.find(from);
  if (it == _cond_origins.end()) return;
  _ORIGIN o = it->second;
  _cond_origins[to] = o;
}

// Records "target ?= definition" on the target's cell (its last :: rule).
static void _add_conditional(char *target, const char *value) {
  CELLPTR cp = Def_cell(target);
  bool lone = Filename() != NULL && !_is_definition(value);
  if (lone) _lone_conds.push_back({cp, Filename(), target, value, Line_number, Default_definition(target, value)});
  if ((cp->ce_flag & CF_MULTI_PARENT) && cp->ce_prq != NULL) {
    LINKPTR lp = cp->ce_prq;
    while (lp->cl_next != NULL) lp = lp->cl_next;
    cp = lp->cl_prq;
  }
  STRINGPTR sp;
  TALLOC(sp, 1, STRING);
  sp->st_string = QvStrDup(value);
  sp->st_next = cp->ce_cond;
  cp->ce_cond = sp;
  if (lone) _cond_origins[sp] = {Filename(), Line_number};
}

// Records "targets ?= definition" for every target that the expanded target
// part names (a macro reference may give several); written is the target
// part as it stood, for the warning when it names none.
static void _add_conditionals(const std::string &written, const char *expanded, const char *value) {
  std::vector<std::string> names = Token_words(expanded);
  if (names.empty()) {
    Warning("[%s ?= %s] names no target: the line does nothing", written.c_str(), value);
    return;
  }
  if (names.size() == 1) {
    _add_conditional((char *)expanded, value);
    return;
  }
  for (std::string &n : names) _add_conditional(&n[0], value);
}

// A line "t1 t2 ... ?= definition": the target-conditional definition for
// each of the targets.  Returns 1 when the line was one and was performed,
// 0 (the line left unchanged) when it is none; first is the first word,
// read already by input.
static int _conditional_list(TKSTR &input, const char *first, int flag) {
  std::string written = first;
  int op = 0;
  for (;;) {
    char *tok = Get_token(&input, MAC_BRK, 2);
    if (*tok == '\0') break;
    op = Macro_op(tok);
    if (op != 0 || strpbrk(tok, MAC_BRK) != NULL) break;
    written += " ";
    written += tok;
  }
  if (!(op & M_COND)) {
    *input.tk_str = input.tk_cchar;
    return 0;
  }
  // A value that defines no macro (export CFLAGS ?= -O2) leaves the line to
  // the rule parser, which says what is wrong with it.
  char *value = Get_token(&input, NULL, 0);
  if (!_is_definition(value)) {
    *input.tk_str = input.tk_cchar;
    return 0;
  }
  char *names = Expand(written.c_str());
  if (flag & MF_STACKED) {
    Error("Nested conditional definition [%s ?= %s] ignored", names, value);
    _set_last(NULL);
  } else {
    _add_conditionals(written, names, value);
  }
  free(names);
  return 1;
}

// Performs the line as a macro definition; returns 1 when it was consumed as
// one (or as an erroneous one), 0 when it is left unchanged for the rule
// parser.
int Parse_macro(char *buffer, int flag) {
  TKSTR input;
  input.tk_str = buffer;
  input.tk_cchar = *buffer;
  input.tk_quote = 1;

  char *tok = Get_token(&input, MAC_BRK, 0);
  bool quoted = tok > buffer && tok[-1] == '"';
  if (Macro_op(tok)) {
    Error("No macro name");
    *input.tk_str = input.tk_cchar;
    return 1;
  }
  char *name = QvStrDup(tok);
  char *optok = Get_token(&input, MAC_BRK, 2);
  int op = Macro_op(optok);
  if (!op && *optok != '\0' && strpbrk(optok, MAC_BRK) == NULL && strcmp(name, ".SETDIR") != 0) {
    // More than one word before the operator: a list of targets for ?=.
    // The scan goes back to the second word.
    *input.tk_str = input.tk_cchar;
    input.tk_str = optok;
    input.tk_cchar = *optok;
    int done = _conditional_list(input, name, flag);
    free(name);
    return done;
  }
  if (!op || !strcmp(name, ".SETDIR")) {
    *input.tk_str = input.tk_cchar;
    free(name);
    return 0;
  }
  char *mname = Expand(name);
  std::string tok_written = name;
  free(name);
  char *value = Get_token(&input, NULL, 0);

  if (op & M_FORCE) {
    flag |= MF_OVERRIDE | MF_QUIET_REDEF;
    op &= ~M_FORCE;
  }
  int stacked = flag & MF_STACKED;
  if (op & M_COND) {
    if (stacked) {
      Error("Nested conditional definition [%s ?= %s] ignored", mname, value);
      free(mname);
      _set_last(NULL);  // nothing was pushed for the caller to pop
    } else {
      // a quoted name ("a b" ?= ...) is one target, blanks and all
      if (quoted)
        _add_conditional(mname, value);
      else
        _add_conditionals(tok_written, mname, value);
      free(mname);
    }
    return 1;
  }
  int done = _assign(mname, value, op, flag);
  if (stacked && !done) {
    free(mname);
    mname = NULL;
  }
  _set_last(mname);
  return 1;
}

// Warns about the "name ?= value" lines that can have no effect: the value
// defines no macro, and name is neither a goal nor named on a rule line nor
// a prerequisite, so it is never made (a GNU make habit: there ?= gives a
// default value, here *= does).
void Check_conditional_definitions() {
  if (_lone_conds.empty()) return;
  std::unordered_set<CELLPTR> used;
  for (int i = 0; i < HASH_TABLE_SIZE; i++)
    for (HASHPTR hp = Defs[i]; hp != NULL; hp = hp->ht_next) {
      CELLPTR cp = hp->var.val.ht.ht_owner;
      if (cp == NULL) continue;
      for (LINKPTR lp = cp->ce_prq; lp != NULL; lp = lp->cl_next) {
        used.insert(lp->cl_prq);
        if (cp->ce_flag & CF_MULTI_PARENT)  // the prerequisites of each :: rule
          for (LINKPTR sp = lp->cl_prq->ce_prq; sp != NULL; sp = sp->cl_next) used.insert(sp->cl_prq);
      }
    }
  for (const _LONE_COND &c : _lone_conds) {
    CELLPTR cp = c.cell;
    if ((cp->ce_flag & CF_RULE_TARGET) || (cp->ce_attr & AT_GOAL_ENTRY) || used.count(cp)) continue;
    Warning_at(c.file.c_str(), c.line,
               "[%s ?= %s] defines nothing: ?= takes a target and a macro definition; for a default value write %s",
               c.name.c_str(), c.value.c_str(), c.advice.c_str());
  }
  _lone_conds.clear();
}
