// The parser's state machine: macro and rule lines, recipes and group recipes.
#include "radad.h"

#include <string>

int State = 0;  // 0: macro and rule lines; 1: the recipe lines after a rule
int Group = 0;  // a "[" ... "]" group recipe is open

// The line after its leading blanks, tabs, carriage returns and newlines.
static char *_skip_white(char *s) {
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') s++;
  return s;
}

// True for a line that the recipe state takes as a single recipe line.
static int _is_recipe_line(const char *line) {
  return *line == '\t' || (Notabs != NULL && *line == ' ');
}

// Handles one line in the recipe state; returns 1 when the recipe has ended
// and the line must still be read in the normal state.  *rule tells whether
// the pending rule already has recipe lines or an open group.
static int _recipe_line(char *line, int *rule) {
  char *p = _skip_white(line);
  if (Set_group_attributes(p)) {
    if (*rule && Group) Fatal("Cannot mix single and group recipe lines");
    Group = TRUE;
    *rule = TRUE;
    return 0;
  }
  if (Group) {
    if (*p == ']') {
      State = 0;
    } else {
      Add_recipe_to_list(line, TRUE, TRUE);
      *rule = TRUE;
    }
  } else if (_is_recipe_line(line)) {
    Add_recipe_to_list(line, FALSE, FALSE);
    *rule = TRUE;
  } else if (*p == ']') {
    Fatal("Found unmatched ']'");
  } else if (*p != '\0' || (Notabs != NULL && *line == '\0')) {
    State = 0;
  }
  if (State == 1) return 0;

  Bind_rules_to_targets(Group ? CF_GROUP_RECIPE : 0);
  *rule = FALSE;
  if (Group) {
    Group = FALSE;
    return 0;  // the "]" line is consumed
  }
  return 1;
}

// Rewrites a table line that begins with "include" into an .INCLUDE line.
static void _include_line(char *line) {
  char *p = _skip_white(line);
  if (strncmp(p, "include", 7) != 0 || (p[7] != ' ' && p[7] != '\t')) return;
  Include_line = TRUE;
  std::string s = std::string(".INCLUDE:") + (p + 7);
  if (s.size() >= (size_t)Buffer_size) Fatal("Input line too long, increase MAXLINELENGTH");
  memcpy(line, s.c_str(), s.size() + 1);
}

// A line "name op value" split at its assignment operator.
struct _DEFINITION {
  std::string name, op, value;
};

// Splits text as a macro definition; false when it is none.
static bool _split_definition(const std::string &text, _DEFINITION &d) {
  static const char ops[] = "=+:*!?";
  size_t i = 0, n = text.size();
  while (i < n && text[i] != ' ' && text[i] != '\t' && strchr(ops, text[i]) == NULL) i++;
  d.name = text.substr(0, i);
  while (i < n && (text[i] == ' ' || text[i] == '\t')) i++;
  size_t at = i;
  while (i < n && strchr(ops, text[i]) != NULL) i++;
  d.op = text.substr(at, i - at);
  while (i < n && (text[i] == ' ' || text[i] == '\t')) i++;
  d.value = text.substr(i);
  return !d.name.empty() && Macro_op(d.op.c_str()) != 0;
}

// What is wrong with a line that starts with one of GNU make's directives
// (-include, export, override, define), which are none here, and the line
// that does what it meant; false for any other line.
static bool _directive_advice(const char *line, std::string &what, std::string &fix) {
  const char *p = _skip_white((char *)line);
  const char *e = p;
  while (*e && *e != ' ' && *e != '\t') e++;
  // every rule line comes here: the first word is looked at before anything is built
  size_t n = (size_t)(e - p);
  if (!((n == 8 && (!strncmp(p, "-include", 8) || !strncmp(p, "override", 8))) ||
        (n == 6 && (!strncmp(p, "export", 6) || !strncmp(p, "define", 6)))))
    return false;
  std::string word(p, e), rest(_skip_white((char *)e));
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
  _DEFINITION d;
  bool def = _split_definition(rest, d);
  if (def && d.op == "?=" && word == "export") {  // ?= gives no default here either
    std::string form = Default_definition(d.name.c_str(), d.value.c_str());
    _split_definition(form, d);
  }
  std::string as_written = d.name + " " + d.op + (d.value.empty() ? "" : " " + d.value);
  if (word == "-include") {
    fix = "write .INCLUDE .IGNORE : " + (rest.empty() ? std::string("file") : rest);
  } else if (word == "export") {
    if (rest.empty())
      fix = "name the macros on a line .EXPORT : NAME ..., or give -x to export every macro";
    else if (def)
      fix = "write " + as_written + " and .EXPORT : " + d.name;
    else if (rest.find('=') == std::string::npos)
      fix = "write .EXPORT : " + rest;
    else
      fix = "define the macro on a line of its own and name it on a line .EXPORT : NAME";
  } else if (word == "override") {
    if (def && d.op[0] != '!' && d.op != "?=")
      fix = "write " + d.name + " !" + d.op + (d.value.empty() ? "" : " " + d.value) +
            ": a ! before the operator wins over the command line";
    else
      fix = "a definition with ! before its operator (NAME != value) wins over the command line";
  } else if (word == "define") {
    std::string name = rest.substr(0, rest.find_first_of(" \t=+:*!?"));
    std::string op = rest.find(":=") != std::string::npos ? ":=" : "=";
    fix = "write " + (name.empty() ? std::string("NAME") : name) + " " + op +
          " value, on one line or continued with a \\ at the end of each line";
  } else {
    return false;
  }
  what = word + " is no directive";
  return true;
}

// Handles one line in the normal state: a macro definition or a rule line.
// after_rule tells that the line ended the recipe of a rule.
static void _normal_line(int after_rule) {
  if (*_skip_white(Buffer) == '\0') return;
  _include_line(Buffer);
  if (Parse_macro(Buffer, 0)) return;
  std::string what, fix;
  int directive = _directive_advice(Buffer, what, fix);
  // "export NAME := value" and the like have a colon: a rule of the targets
  // "export" and "NAME", which is never what was meant.
  if (directive && strstr(Buffer, ":=") != NULL)
    Warning("[%s] is read as a rule: %s; %s", _skip_white(Buffer), what.c_str(), fix.c_str());
  if (Parse_rule_def(&State)) return;
  char *p = _skip_white(Buffer);
  if (*p == '\0') return;
  // GNU make's ifdef and ifndef are no directives here.
  if ((!strncmp(p, "ifdef", 5) && (p[5] == ' ' || p[5] == '\t')) ||
      (!strncmp(p, "ifndef", 6) && (p[6] == ' ' || p[6] == '\t')))
    Warning("ifdef and ifndef are not directives; test the value: .IF $(NAME) or .IF $(NAME) == $(NULL)");
  if (after_rule && *Buffer == ' ')
    Hint("recipe lines start with a tab; -B (or .NOTABS = y) lets them start with blanks");
  else if (directive)
    Hint("%s; %s", what.c_str(), fix.c_str());
  Fatal("Expecting macro or rule defn, found neither");
}

// Reads a whole makefile (or the lines of Rule_tab when fil is NULL) and
// hands each line to the macro, rule or recipe interpreter.
void Parse(FILE *fil) {
  int rule = FALSE;
  State = 0;
  Group = FALSE;
  while (!Get_line(Buffer, fil)) {
    Rules_changed++;  // a line may change rules
    int after_rule = State == 1;
    if (State == 1 && !_recipe_line(Buffer, &rule)) continue;
    if (State == 0)
      _normal_line(after_rule);
    else if (State != 1)
      Fatal("Internal -- UNKNOWN Parser state %d", State);
  }
  if (fil != NULL) Closefile();
  Bind_rules_to_targets(0);
  Rules_changed++;
  if (Group) Fatal("Incomplete rule recipe group detected");
}
