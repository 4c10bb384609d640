// function: the macro functions called as $(name args) and user-defined ones.
#include "radad.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <unordered_set>
#include <vector>

// State of the "shell" function, kept across nested calls.
static int nestlevel = 0;
static int org_out = -1;
static FILE *tmp = nullptr;
static char *tmpnm = nullptr;
static char *buffer = nullptr;
static int bsize = 0;

// A run that stops while a "shell" command is in progress exits with the
// capture file still in place: put standard output back and remove the file.
struct SHELL_EXIT_GUARD {
  ~SHELL_EXIT_GUARD() {
    if (org_out >= 0) dup2(org_out, 1);
    if (tmpnm) unlink(tmpnm);
  }
};
static SHELL_EXIT_GUARD _shell_exit_guard;

static const int STACK_FLAGS = MF_STACKED | MF_OVERRIDE | MF_PRIVATE | MF_QUIET_REDEF;

// A fresh heap copy of s.
static char *_fresh(const std::string &s) {
  char *r = (char *)Radad_calloc(s.size() + 1, 1);
  memcpy(r, s.data(), s.size());
  return r;
}

static bool _white(char c) { return c == ' ' || c == '\t' || c == '\n'; }

static char *_skip_white(char *p) {
  while (p && _white(*p)) p++;
  return p;
}

// Fresh expansion of s; a missing text expands to "".
static std::string _expanded(const char *s) {
  char *e = Expand(s);
  std::string r = e;
  free(e);
  return r;
}

// Fresh expansion of a writable text, scanned in place when it holds no
// inline-file brackets (deeply nested calls then cost no copies).
static std::string _expanded_in(char *s) {
  if (!s) return "";
  if (strstr(s, "<+")) return _expanded(s);
  std::string r;
  char *p = s;
  while (*p) {
    char *q = p;
    while (_white(*q)) q++;
    r.append(p, q);
    p = q;
    if (!*p) break;
    char *t = ScanToken(p, &p, TRUE);
    r += t;
    free(t);
  }
  return r;
}

// Words separated by blanks, tabs and newlines, quotes without meaning.
static std::vector<std::string> _plain_words(const std::string &text) {
  std::vector<std::string> out;
  size_t i = 0, n = text.size();
  while (i < n) {
    while (i < n && _white(text[i])) i++;
    size_t j = i;
    while (j < n && !_white(text[j])) j++;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

static std::string _join(const std::vector<std::string> &w) {
  std::string out;
  for (auto &s : w) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Unlink a stacked macro entry and release it with its name and value.
static void _drop_stacked(HASHPTR hp) {
  if (!hp || !Pop_macro(hp)) return;
  free(hp->ht_name);
  free(hp->ht_value);
  free(hp);
}

// eq, !eq, null, !null: the expansion of the true or the false text.
static std::string _exec_iseq(char *lhs, char *rhs, char *data, int eq) {
  bool same = _expanded_in(lhs) == _expanded_in(rhs);
  char *t = _skip_white(data);
  char *blank = strchr(t, ' ');
  std::string yes = blank ? std::string(t, blank) : std::string(t);
  std::string no = blank ? std::string(_skip_white(blank + 1)) : std::string();
  if (same == (eq != 0)) return _expanded(yes.c_str());
  return no.empty() ? std::string() : _expanded(no.c_str());
}

// and / or over the tokens of args: "t" or "".
static std::string _exec_andor(char *args, int doand) {
  char *p = _skip_white(args);
  if (!*p) return "";
  while (*p) {
    char *t = ScanToken(p, &p, TRUE);
    bool empty = !*t;
    free(t);
    if (doand && empty) return "";
    if (!doand && !empty) return "t";
    p = _skip_white(p);
  }
  return doand ? "t" : "";
}

// not: "t" when the expansion of args is blank.
static std::string _exec_not(char *args) {
  std::string e = _expanded_in(args);
  for (char c : e)
    if (!_white(c)) return "";
  return "t";
}

// assign: define a macro from args; the name of the macro defined.
static std::string _exec_assign(char *macrostring) {
  // The parser writes into its line; give it a copy of ours.
  char *line = _fresh(macrostring);
  const char *before = LastMacName;
  int done = Parse_macro(line, MF_OVERRIDE | MF_QUIET_REDEF);
  free(line);
  // A line consumed without defining a macro ("= x", "t ?= X = 1") leaves
  // LastMacName as it was: it names no macro of this call.
  if (done) return (LastMacName && LastMacName != before) ? LastMacName : "";
  Error("Dynamic macro assignment failed, while making [%s]\n",
        Current_target ? Current_target->ce_name->ht_name : "NIL");
  return "";
}

// foreach: data expanded once per word of list with var bound to the word.
static std::string _exec_foreach(char *var, char *list, char *data) {
  std::string name = _expanded_in(var);
  std::string items = _expanded_in(list);
  data = _skip_white(data);
  HASHPTR hp = Def_macro(name.c_str(), nullptr, STACK_FLAGS);
  std::string res;
  for (auto &w : Token_words(items.c_str())) {
    Poll_interrupt();  // the list may be very long
    char *val = _fresh(w);
    Def_macro(name.c_str(), val, MF_OVERRIDE | MF_PRIVATE | MF_QUIET_REDEF);
    free(val);
    std::string e = _expanded_in(data);
    if (!res.empty() && !e.empty()) res += ' ';
    res += e;
  }
  _drop_stacked(hp);
  return res;
}

// sort and uniq: the words of the expansion in byte order.
static std::string _exec_sort(char *args, bool uniq) {
  std::vector<std::string> w = _plain_words(_expanded_in(args));
  std::sort(w.begin(), w.end(), [](const std::string &a, const std::string &b) {
    return strcmp(a.c_str(), b.c_str()) < 0;
  });
  if (uniq) w.erase(std::unique(w.begin(), w.end()), w.end());
  return _join(w);
}

// subst: every occurrence of pat in the expanded data replaced.
static std::string _exec_subst(char *pat, char *subst, char *data) {
  char *p = _fresh(_expanded_in(pat)), *s = _fresh(_expanded_in(subst)), *d = _fresh(_expanded_in(data));
  d = Apply_edit(d, p, s, TRUE, FALSE);
  std::string r = d;
  free(p);
  free(s);
  free(d);
  return r;
}

// strip: the words of the expansion joined by single blanks.
static std::string _exec_strip(char *args) {
  char sep[] = " ";
  char *t = Tokenize(_fresh(_expanded_in(args)), sep, 't', TRUE);
  std::string r = t;
  free(t);
  return r;
}

// Names of GNU make functions that are no function here: calling one of
// them is always a mistake, so it draws a warning even without -vw.
static bool _foreign_function(const char *name) {
  static const std::unordered_set<std::string> names = {
      "abspath", "addprefix", "addsuffix", "basename", "call",     "dir",   "error", "eval",
      "file",    "filter",    "filter-out", "findstring", "firstword", "flavor", "if", "info",
      "join",    "lastword",  "patsubst", "realpath", "suffix",   "value", "warning", "wildcard",
      "word",    "wordlist",  "words"};
  return names.count(name) != 0;
}

// Warns, once per name, about a call of a function that is neither built in
// nor defined as a macro: it expands to nothing.  Kept out of line so that
// the frames of deeply nested function calls stay small.
static __attribute__((noinline)) void _check_defined(const char *var) {
  static std::unordered_set<std::string> warned;
  if (strchr(var, '$') != NULL || Get_name(var, Macs, FALSE) != NULL) return;
  if (!_foreign_function(var) && !(Verbose & VB_WARN)) return;
  if (!warned.insert(var).second) return;
  Warning("Function '%s' is neither built in nor a defined macro; its call expands to nothing", var);
}

// A user-defined function: the macro var expanded with $0, $1 ... bound to
// the words of list.
static std::string _exec_call(const char *var, char *list) {
  _check_defined(var);
  std::vector<HASHPTR> args;
  int n = 0;
  for (auto &w : Token_words(_expanded_in(list).c_str())) {
    char *val = _fresh(w);
    args.push_back(Def_macro(std::to_string(n++).c_str(), val, STACK_FLAGS));
    free(val);
  }
  std::string ref = "$(";
  ref += var;
  ref += ")";
  std::string res = _expanded(ref.c_str());
  for (HASHPTR hp : args) _drop_stacked(hp);
  return res;
}

// mktmp: write the expanded data to a (temporary) file; the expanded text,
// by default the file's name.
static std::string _exec_mktmp(char *file, const char *text, char *data) {
  if (Suppress_temp_file) return "";
  const char *tname = Current_target ? Current_target->ce_name->ht_name : "makefile text";
  std::string fname = _expanded_in(file);
  FILE *fp;
  if (!fname.empty()) {
    fp = fopen(fname.c_str(), "w");
    if (!fp && errno == ENOMEM) No_ram();
    if (!fp) Open_temp_error(fname.c_str(), tname);
    char *val = _fresh(fname);
    Def_macro("TMPFILE", val, MF_NO_EXPAND | MF_QUIET_REDEF);
    free(val);
    Link_temp(Current_target, fp, _fresh(fname));
  } else {
    char *path = nullptr;
    fp = Start_temp("", Current_target, &path);
    fname = path ? path : "";
  }
  std::string shown = (text && *text) ? std::string(text) : fname;
  std::string body = _expanded_in(_skip_white(data));
  std::string out;
  for (size_t i = 0; i < body.size(); i++) {
    out += body[i];
    if (body[i] == '\n')
      while (i + 1 < body.size() && (body[i + 1] == ' ' || body[i + 1] == '\t')) i++;
  }
  char *line = _fresh(out);
  Append_line(line, TRUE, fp, tname, FALSE, FALSE);
  free(line);
  Close_temp(Current_target, fp);
  return _expanded(shown.c_str());
}

// Make fd 1 write to the capture file.  The file's own descriptor is not
// handed on to the command (fd 1 is its only way in).
static void _redirect_stdout() {
  fflush(stdout);
  fcntl(fileno(tmp), F_SETFD, FD_CLOEXEC);
  dup2(fileno(tmp), 1);
}

// Collect the capture file: whole lines joined by blanks, however long
// (the read buffer grows to the longest), and a last line without newline
// appended directly.  Text after a NUL byte in a line is dropped.
static std::string _read_capture() {
  std::string res;
  fflush(stdout);
  rewind(tmp);
  size_t cap = (size_t)bsize;
  ssize_t got;
  while ((errno = 0, got = getline(&buffer, &cap, tmp)) > 0) {
    int newline = buffer[got - 1] == '\n';
    size_t n = strnlen(buffer, (size_t)got - newline);
    if (newline && !res.empty() && n) res += ' ';
    res.append(buffer, n);
  }
  if (got < 0 && errno == ENOMEM) No_ram();  // not the end of the output
  bsize = (int)std::min(cap, (size_t)INT_MAX);
  return res;
}

int In_shell_function() { return nestlevel > 0; }

// shell: run the command and give its standard output.
static std::string _exec_shell(char *data, const char *mod1) {
  if (Suppress_temp_file) return "";
  char label[] = "Shell escape";
  HASH name{};
  name.ht_name = label;
  STRING rcp{};
  char *cmd = data;
  while (*cmd && strchr(" \t+-%@", *cmd)) cmd++;
  rcp.st_string = cmd;
  rcp.st_attr = Rcp_attribute(data);
  CELL cell{};
  cell.ce_name = &name;
  cell.ce_fname = label;
  cell.ce_all.cl_prq = &cell;
  cell.ce_flag = CF_IS_TARGET | CF_RULES_BOUND;
  cell.ce_attr = AT_SILENT | AT_PHONY;
  cell.ce_recipe = &rcp;

  if (nestlevel == 0) {
    fflush(stdout);
    org_out = fcntl(1, F_DUPFD_CLOEXEC, 0);  // saved standard output, kept from the command
    tmp = Get_temp(&tmpnm, "", "w+");
    if (!tmp) Open_temp_error(tmpnm, label);
    _redirect_stdout();
    bsize = Buffer_size > 5119 ? Buffer_size : 5120;
    buffer = (char *)Radad_calloc(bsize, 1);
  }
  int wait = Wait_for_completion, trace = Trace;
  uint16 verbose = Verbose;
  CELLPTR current = Current_target;
  Wait_for_completion = 1;
  Verbose &= VB_KEEP_TEMP;
  Trace = 0;
  nestlevel++;
  Exec_commands(&cell);
  Unlink_temp_files(&cell);
  nestlevel--;
  Wait_for_completion = wait;
  Verbose = verbose;
  Trace = trace;
  // The private cell dies here; do not leave it as the current target.
  Current_target = current;

  std::string res = _read_capture();
  fclose(tmp);
  tmp = nullptr;
  if (nestlevel == 0) {
    fflush(stdout);
    dup2(org_out, 1);
    close(org_out);
    org_out = -1;
    Remove_file(tmpnm);
    free(tmpnm);
    tmpnm = nullptr;
    free(buffer);
    buffer = nullptr;
  } else {
    tmp = fopen(tmpnm, "w+");
    if (!tmp && errno == ENOMEM) No_ram();
    if (!tmp) Open_temp_error(tmpnm, label);
    _redirect_stdout();
  }
  if (mod1) res = _expanded(res.c_str());
  return res;
}

// Split the name part at its first two commas: name, mod1, mod2.
static void _split_name(char *part, char **mod1, char **mod2) {
  *mod1 = *mod2 = nullptr;
  char *c = strchr(part, ',');
  if (!c) return;
  *c = 0;
  *mod1 = c + 1;
  c = strchr(*mod1, ',');
  if (!c) return;
  *c = 0;
  *mod2 = c + 1;
}

// True when name begins with the keyword kw.
static bool _is(const char *name, const char *kw) { return strncmp(name, kw, strlen(kw)) == 0; }

// The result of the built-in or user-defined function named name.
static std::string _dispatch(char *name, char *mod1, char *mod2, char *args) {
  switch (name[0]) {
    case '!':
      if (_is(name, "!null")) return _exec_iseq(mod1, nullptr, args, FALSE);
      if (_is(name, "!eq")) return _exec_iseq(mod1, mod2, args, FALSE);
      break;
    case 'a':
      if (_is(name, "assign")) return _exec_assign(args);
      if (_is(name, "and")) return _exec_andor(args, TRUE);
      break;
    case 'e':
      if (_is(name, "eq")) return _exec_iseq(mod1, mod2, args, TRUE);
      if (_is(name, "echo")) return std::string(args + strspn(args, " \t"));
      break;
    case 'f':
      if (_is(name, "foreach")) return _exec_foreach(mod1, mod2, args);
      break;
    case 'm':
      if (_is(name, "mktmp")) return _exec_mktmp(mod1, mod2, args);
      break;
    case 'n':
      if (_is(name, "null")) return _exec_iseq(mod1, nullptr, args, TRUE);
      if (_is(name, "nil")) return "";
      if (_is(name, "not")) return _exec_not(args);
      break;
    case 'o':
      if (_is(name, "or")) return _exec_andor(args, FALSE);
      break;
    case 's':
      if (_is(name, "sort")) return _exec_sort(args, false);
      if (_is(name, "shell")) return _exec_shell(args, mod1);
      if (_is(name, "strip")) return _exec_strip(args);
      if (_is(name, "subst")) return _exec_subst(mod1, mod2, args);
      break;
    case 'u':
      if (_is(name, "uniq")) return _exec_sort(args, true);
      break;
  }
  return _exec_call(name, args);
}

// Fresh result of the function call whose text (between the delimiters of
// the reference) is buf.
char *Exec_function(char *buf) {
  char *args;
  free(ScanToken(buf, &args, FALSE));
  std::string part(buf, args);
  char *name = _fresh(part);
  char *mod1, *mod2;
  _split_name(name, &mod1, &mod2);
  std::string res = _dispatch(name, mod1, mod2, args);
  free(name);
  return _fresh(res);
}
