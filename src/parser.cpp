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
  std::string s = std::string(".INCLUDE:") + (p + 7);
  if (s.size() >= (size_t)Buffer_size) Fatal("Input line too long, increase MAXLINELENGTH");
  memcpy(line, s.c_str(), s.size() + 1);
}

// Handles one line in the normal state: a macro definition or a rule line.
static void _normal_line() {
  if (*_skip_white(Buffer) == '\0') return;
  _include_line(Buffer);
  if (Parse_macro(Buffer, 0)) return;
  if (Parse_rule_def(&State)) return;
  char *p = _skip_white(Buffer);
  if (*p == '\0') return;
  // GNU make's ifdef and ifndef are no directives here.
  if ((!strncmp(p, "ifdef", 5) && (p[5] == ' ' || p[5] == '\t')) ||
      (!strncmp(p, "ifndef", 6) && (p[6] == ' ' || p[6] == '\t')))
    Warning("ifdef and ifndef are not directives; test the value: .IF $(NAME) or .IF $(NAME) == $(NULL)");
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
    if (State == 1 && !_recipe_line(Buffer, &rule)) continue;
    if (State == 0)
      _normal_line();
    else if (State != 1)
      Fatal("Internal -- UNKNOWN Parser state %d", State);
  }
  if (fil != NULL) Closefile();
  Bind_rules_to_targets(0);
  Rules_changed++;
  if (Group) Fatal("Incomplete rule recipe group detected");
}
