// Makefile line reader, token scanner and conditional directives.
#include "radad.h"

#include <algorithm>
#include <cerrno>
#include <string>

int Include_line = 0;     // the line delivered last began with the word include
static int rule_ind = 0;  // next line of Rule_tab
static int ignore = 0;    // a comment continues onto the next physical line
static int skip = 0;      // lines of a false branch are being dropped

// Per nesting level: 1 when its lines are skipped, and the IF_ bits below.
static short action[MAX_COND_DEPTH];
static char ifcntl[MAX_COND_DEPTH];
// Per nesting level: the file and line of the .IF that opened it.
static std::string if_file[MAX_COND_DEPTH];
static int if_line[MAX_COND_DEPTH];

#define IF_OPEN      0x01  // an .IF form opened the level
#define IF_ELSE_SEEN 0x02
#define IF_ELIF_SEEN 0x04
#define IF_TAKEN     0x10  // the .IF branch was taken
#define ELIF_TAKEN   0x20  // an .ELIF branch was taken

// Directive codes of _is_conditional.
#define ST_IF    1
#define ST_ELSE  2
#define ST_END   3
#define ST_ELIF  10
#define ST_IFEQ  13
#define ST_IFNEQ 14

static const char *TOO_LONG = "Input line too long, increase MAXLINELENGTH";

static int _is_conditional(const char *word);
static int _handle_conditional(int code, TKSTRPTR tg);
static int partcomp(char *lhs, int code);

// True for the white space skipped between words of a line.
static int _is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies the next table line into buf; returns 1 at the end of the table.
static int _table_line(char *buf) {
  for (;;) {
    const char *line = Rule_tab != NULL ? Rule_tab[rule_ind] : NULL;
    if (line == NULL) {
      rule_ind = 0;
      return 1;
    }
    rule_ind++;
    if (Readenv && (strchr(line, '=') == NULL || *line == '~')) continue;
    if (strlen(line) >= (size_t)Buffer_size) Fatal("%s", TOO_LONG);
    strcpy(buf, line);
    return 0;
  }
}

// The characters of fil's buffer not read yet, from *at on.  With glibc
// they are scanned in place, as its getline does; elsewhere there are none
// and the characters come one at a time.
static inline size_t _buffered(FILE *fil, const char **at) {
#ifdef __GLIBC__
  *at = fil->_IO_read_ptr;
  return fil->_IO_read_ptr < fil->_IO_read_end ? (size_t)(fil->_IO_read_end - fil->_IO_read_ptr) : 0;
#else
  (void)fil;
  *at = NULL;
  return 0;
#endif
}

// Takes n characters of those _buffered gives as read.
static inline void _consume(FILE *fil, size_t n) {
#ifdef __GLIBC__
  fil->_IO_read_ptr += n;
#else
  (void)fil;
  (void)n;
#endif
}

// Reads the next physical line of the stream fil into dst, up to and with
// its newline but never more than most characters; returns their number, 0
// at end of file.  An interrupted read goes on; a read error stops the run.
static size_t _read_stream(char *dst, size_t most, FILE *fil) {
  size_t n = 0;
  while (n < most) {
    const char *at;
    size_t have = _buffered(fil, &at);
    if (have > 0) {
      size_t take = std::min(have, most - n);
      const char *nl = (const char *)memchr(at, '\n', take);
      if (nl != NULL) take = (size_t)(nl - at) + 1;
      memcpy(dst + n, at, take);
      _consume(fil, take);
      n += take;
      if (nl != NULL) break;
      continue;
    }
    int c = getc_unlocked(fil);  // fills the buffer
    if (c == EOF) {
      if (!ferror(fil)) break;
      if (errno != EINTR) {
        const char *name = Filename();
        Line_number++;
        Fatal("Error reading makefile '%s'", name != NULL ? name : "-");
      }
      clearerr(fil);
      Check_interrupt();
      continue;
    }
    dst[n++] = (char)c;
    if (c == '\n') break;
  }
  return n;
}

// Reads one physical line into dst, which has room for room bytes (at least
// one) with the NUL.  The text from a NUL byte up to the newline is dropped,
// but counts towards the length: a line of room characters or more stops
// the run, and no more of it than that is read.  Returns the number of
// characters stored, or -1 at end of file with nothing read; counts the line
// in Line_number.
static int _read_physical(char *dst, int room, FILE *fil) {
  const char *line = NULL;
  size_t n = 0;
  int ahead = Next_line_read_ahead(fil, &line, &n, (size_t)room);
  if (ahead < 0) {
    n = _read_stream(dst, (size_t)room, fil);
    line = dst;
  }
  if (n == 0) {
    dst[0] = '\0';
    return -1;
  }
  Line_number++;
  if (n > (size_t)room - 1) Fatal("%s", TOO_LONG);
  int newline = line[n - 1] == '\n';
  const char *nul = (const char *)memchr(line, '\0', n);
  if (line != dst) memcpy(dst, line, nul != NULL ? (size_t)(nul - line) : n);
  if (nul != NULL) {
    n = (size_t)(nul - line) + newline;
    if (newline) dst[n - 1] = '\n';
  }
  dst[n] = '\0';
  return (int)n;
}

// Turns a final CR LF into LF and drops trailing Ctrl-Z characters with the
// newline after them; returns the new length.
static int _normalise_end(char *s, int n) {
  if (n >= 2 && s[n - 2] == '\r' && s[n - 1] == '\n') s[--n - 1] = '\n';
  int k = (n > 0 && s[n - 1] == '\n') ? n - 1 : n;
  if (k > 0 && s[k - 1] == 26) {
    while (k > 0 && s[k - 1] == 26) k--;
    n = k;
  }
  s[n] = '\0';
  return n;
}

// Reads one logical line (continuations joined, comments removed, final
// newline dropped) into buf; returns 1 at end of file.
static int _read_logical(char *buf, FILE *fil) {
  int len = 0, cont;
  buf[0] = '\0';
  do {
    Poll_interrupt();  // a line may run on over very many physical lines
    cont = 0;
    char *dst = buf + len;
    int n = _read_physical(dst, Buffer_size - len, fil);
    if (n < 0) {
      ignore = 0;  // a comment never runs on into the next file
      buf[0] = '\0';
      return 1;
    }
    n = _normalise_end(dst, n);
    int ends_cont = n >= 2 && dst[n - 1] == '\n' && dst[n - 2] == '\\';
    if (ignore) {
      ignore = ends_cont;
      *dst = '\0';
      continue;
    }
    if (n == 0) continue;
    int keep = Group || buf[0] == '\t' || (Notabs != NULL && buf[0] == ' ');
    char *end = dst + n - 1;
    char *comment = Do_comment(dst, &end, keep);
    if (*end == '\n' && end > dst && end[-1] == '\\') {
      if (end - 1 > dst && end[-2] == '\\') {
        memmove(end - 1, end, strlen(end) + 1);  // a doubled backslash ends the line
      } else if (comment != NULL) {
        ignore = 1;
      } else {
        cont = 1;
      }
    }
    len += comment != NULL ? (int)(comment - dst) : (int)strlen(dst);
    buf[len] = '\0';
  } while (cont || len == 0);
  if (buf[len - 1] == '\n') buf[--len] = '\0';
  return 0;
}

// Whether the text after ifeq or ifneq has GNU make's form (a,b): one pair
// of parentheses around all of it with a comma inside.  Read here, it
// compares "(a," with "b)", or nothing at all.
static bool _parenthesised_pair(const char *p) {
  while (_is_white(*p)) p++;
  if (*p != '(') return false;
  int depth = 0, comma = 0;
  const char *q = p;
  for (; *q; q++) {
    if (*q == '(') depth++;
    else if (*q == ')' && --depth == 0) break;
    else if (*q == ',' && depth == 1) comma = 1;
  }
  if (*q != ')') return false;
  for (q++; _is_white(*q); q++) {
  }
  return comma && *q == '\0';
}

// Rewrites a leading include, ifeq, ifneq, elif, else or endif into its dot
// form, replacing the whole buffer.
static void _rewrite_directive(char *buf) {
  static const struct { const char *word; const char *dot; int alone; } tab[] = {
    {"include", ".INCLUDE:", 0}, {"ifeq", ".IFEQ", 0}, {"ifneq", ".IFNEQ", 0},
    {"elif", ".ELIF", 0}, {"else", ".ELSE", 1}, {"endif", ".END", 1},
  };
  char *p = buf;
  while (_is_white(*p)) p++;
  if (*p != 'i' && *p != 'e') return;
  for (const auto &d : tab) {
    size_t n = strlen(d.word);
    if (strncmp(p, d.word, n) != 0) continue;
    char c = p[n];
    if (c == ' ' || c == '\t' || (d.alone && c == '\0')) {
      Include_line = !strcmp(d.word, "include");
      if (!skip && !strncmp(d.dot, ".IF", 3) && _parenthesised_pair(p + n))
        Warning("%s (a,b) is not a comparison of a and b; write %s a b or .IF a %s b", d.word, d.word,
                d.word[2] == 'e' ? "==" : "!=");
      std::string s = std::string(d.dot) + (p + n);
      if (s.size() >= (size_t)Buffer_size) Fatal("%s", TOO_LONG);
      memcpy(buf, s.c_str(), s.size() + 1);
      return;
    }
  }
}

// Offers a line beginning with '.' to the conditionals; returns 1 when it was
// a directive (then skip has been updated).
static int _conditional_line(char *buf) {
  char *p = buf;
  while (_is_white(*p)) p++;
  if (*p != '.') return 0;
  TKSTR tk;
  tk.tk_str = p;
  tk.tk_cchar = *p;
  tk.tk_quote = 1;
  char *word = Get_token(&tk, "", 0);
  int code = _is_conditional(word);
  if (code == 0) {
    *tk.tk_str = tk.tk_cchar;
    return 0;
  }
  skip = _handle_conditional(code, &tk);
  return 1;
}

// Delivers the next logical line in buf; returns 1 at the end of input.
int Get_line(char *buf, FILE *fil) {
  Check_interrupt();
  if (Skip_to_eof) {
    Skip_to_eof = 0;
    rule_ind = 0;
    if (Verbose & VB_MAKE) Warning("Ignoring remainder of file %s", Filename());
    return 1;
  }
  Include_line = 0;
  if (fil == NULL) return _table_line(buf);
  int shared = buf == Buffer;
  for (;;) {
    if (_read_logical(buf, fil)) return 1;
    Include_line = 0;
    if (!Group) _rewrite_directive(buf);
    int directive = _conditional_line(buf);
    if (shared) buf = Buffer;  // an expression may have resized the buffer
    if (!skip && !directive) return 0;
  }
}

// Expands and runs the command of a "#!" first line as a command of .ROOT.
static void _run_bang(const char *text) {
  char *cmd = Expand(text);
  size_t n = strlen(cmd);
  if (n > 0 && cmd[n - 1] == '\n') cmd[n - 1] = '\0';
  Current_target = Root;
  Wait_for_completion = TRUE;
  Do_cmnd(cmd, FALSE, TRUE, Root, FALSE, FALSE, TRUE);
  free(cmd);
}

// Removes the comment of a physical line; returns where it began (now the
// end of the string), or NULL when the line keeps all its text.
char *Do_comment(char *str, char **pend, int keep) {
  char *c = str;
  while ((c = strchr(c, '#')) != NULL) {
    int recipe = !Comment && State != 0;
    if (recipe && keep) return NULL;
    if (Escape_char != NULL && *Escape_char && c > str && c[-1] == *Escape_char) {
      memmove(c - 1, c, strlen(c) + 1);
      if (pend != NULL && *pend != NULL) --*pend;
      continue;  // c is now just after the '#'
    }
    if (recipe) {
      *c = '\0';
      return c;
    }
    if (!No_exec && c == str && c[1] == '!' && Line_number == 1 && Nestlevel() == 1)
      _run_bang(c + 2);
    *c = '\0';
    return c;
  }
  return NULL;
}

// True when c belongs to the break set brk (never for a NULL set).
static int _in_brk(const char *brk, char c) {
  if (brk == NULL || c == '\0') return 0;
  for (; *brk; brk++)  // break sets are a few characters: no library call
    if (*brk == c) return 1;
  return 0;
}

// Length of the run of brk characters that starts at s.
static size_t _brk_run(const char *s, const char *brk) {
  size_t n = 0;
  while (_in_brk(brk, s[n])) n++;
  return n;
}

// Finds the end of an unquoted token that starts at s (steps for anchor 0,
// 1 and 2 as the break set brk dictates).
static char *_scan_token(char *s, const char *brk, int anchor) {
  if (brk == NULL) return s + strlen(s);
  if (*brk == '\0') {
    while (*s && !_is_white(*s)) s++;
    return s;
  }
  // brk and the white space as a bit set, so that a plain character costs
  // one test
  uint64_t set[4] = {1ull << ' ' | 1ull << '\t' | 1ull << '\n' | 1ull << '\r', 0, 0, 0};
  for (const unsigned char *b = (const unsigned char *)brk; *b; b++) set[*b >> 6] |= 1ull << (*b & 63);
  for (; *s; s++) {
    unsigned char u = (unsigned char)*s;
    if (!((set[u >> 6] >> (u & 63)) & 1)) continue;
    if (_is_white(*s)) break;
    if (anchor == 0) break;
    if (anchor == 1 && *s == *brk) break;
    if (anchor == 2) {
      size_t n = _brk_run(s, brk);
      if (s[n - 1] == *brk) break;
      s += n - 1;
    }
  }
  return s;
}

// Terminates the token [start, end) in place and remembers the scan state.
static char *_end_token(TKSTRPTR string, char *start, char *end) {
  string->tk_cchar = *end;
  *end = '\0';
  string->tk_str = end;
  return start;
}

// Returns the next token of the scan, terminated in place; an empty string
// when nothing is left.
char *Get_token(TKSTRPTR string, const char *brk, int anchor) {
  char *s = string->tk_str;
  *s = string->tk_cchar;
  while (_is_white(*s)) s++;
  if (*s == '\0') return _end_token(string, s, s);

  while (*s == '"' && (brk != NULL || string->tk_quote == 0)) {
    if (string->tk_quote) {
      char *q = s;
      do q = strchr(q + 1, '"');
      while (q != NULL && q[1] == '"');
      if (q == NULL) {
        Fatal("Unmatched quote in token");
        return _end_token(string, s + strlen(s), s + strlen(s));
      }
      string->tk_quote = 0;
      if (q != s + 1) return _end_token(string, s + 1, q);
      s = q;  // empty quotes: go on as after a closing quote
    }
    s++;
    while (_is_white(*s)) s++;
    string->tk_quote = 1;
  }

  if (anchor == 2 && brk != NULL) {
    char *t = s;
    while (_in_brk(brk, *t) && *t != *brk) t++;
    if (*t != '\0' && *t == *brk) return _end_token(string, s, t + 1);
  } else if (_in_brk(brk, *s) && (anchor == 0 || *s == *brk)) {
    return _end_token(string, s, s + _brk_run(s, brk));
  }
  return _end_token(string, s, _scan_token(s, brk, anchor));
}

// The words of text as Get_token yields them with an empty break set
// (quotes honoured); text itself is left alone.
std::vector<std::string> Token_words(const char *text) {
  std::vector<std::string> out;
  char *copy = QvStrDup(text);
  TKSTR tk;
  tk.tk_str = copy;
  tk.tk_cchar = *copy;
  tk.tk_quote = 1;
  for (;;) {
    char *t = Get_token(&tk, "", 0);
    if (!t || !*t) break;
    out.emplace_back(t);
  }
  free(copy);
  return out;
}

// Returns the directive code of a line's first word, 0 for none.
static int _is_conditional(const char *word) {
  if (*word != '.') return 0;
  const char *w = word + 1;
  switch (*w) {
    case 'I':
      if (!strcmp(w, "IF")) return ST_IF;
      if (!strcmp(w, "IFEQ")) return ST_IFEQ;
      if (!strcmp(w, "IFNEQ")) return ST_IFNEQ;
      break;
    case 'E':
      if (!strcmp(w, "ELSE")) return ST_ELSE;
      if (!strcmp(w, "END") || !strcmp(w, "ENDIF")) return ST_END;
      if (!strcmp(w, "ELIF")) return ST_ELIF;
      break;
  }
  return 0;
}

// Skips leading blanks and tabs.
static char *_skip_blanks(char *s) {
  while (*s == ' ' || *s == '\t') s++;
  return s;
}

// Evaluates the rest of an .IF, .IFEQ, .IFNEQ or .ELIF line: the logical or
// of its "||" parts.
static int _eval_expression(int code, TKSTRPTR tg) {
  char *rest = Get_token(tg, NULL, 0);
  // A continuation inside the expression separates words like a blank.
  for (char *p = rest; (p = strchr(p, '\\')) != NULL; p++)
    if (p[1] == '\n') p[0] = p[1] = ' ';
  If_expand = TRUE;
  char *text = Expand(rest);
  If_expand = FALSE;
  char *expr = _skip_blanks(text);
  if (strstr(expr, "&&") != NULL) Fatal(".IF do not support && ");
  if (strstr(expr, "defined") != NULL || strstr(expr, "DEFINED") != NULL)
    Fatal(".IF do not support defined ");
  int result = 0;
  if (*expr == '\0') {
    result = partcomp(NULL, code);
  } else {
    char *part = expr;
    for (int first = 1;; first = 0) {
      char *bar = strstr(part, "||");
      if (bar != NULL) *bar = '\0';
      if (partcomp(first ? part : _skip_blanks(part), code)) result = 1;
      if (bar == NULL) break;
      part = bar + 2;
    }
  }
  free(text);
  return result;
}

// Opens a level (.IF forms) or continues it (.ELIF) with the value of the
// line's expression.
static void _do_if(int code, TKSTRPTR tg) {
  if (code == ST_ELIF) {
    if (!(ifcntl[Nest_level] & IF_OPEN) || (ifcntl[Nest_level] & IF_ELSE_SEEN)) {
      Fatal(".ELIF without a preceeding .IF");
      return;
    }
  } else if (Nest_level + 1 >= MAX_COND_DEPTH) {
    Fatal(".IF .ELSE ... .END nesting too deep");
    return;
  }
  int result = _eval_expression(code, tg);
  if (code != ST_ELIF) {
    action[++Nest_level] = 1;
    const char *file = Filename();
    if_file[Nest_level] = file != NULL ? file : "";
    if_line[Nest_level] = Line_number;
  }
  ifcntl[Nest_level] |= (code == ST_ELIF) ? IF_ELIF_SEEN : IF_OPEN;
  if (result && !(ifcntl[Nest_level] & (IF_TAKEN | ELIF_TAKEN))) {
    action[Nest_level] = action[Nest_level - 1];
    ifcntl[Nest_level] |= (code == ST_ELIF) ? ELIF_TAKEN : IF_TAKEN;
  } else {
    action[Nest_level] = 1;
  }
}

// Handles a conditional directive; returns whether the following lines are
// skipped.
static int _handle_conditional(int code, TKSTRPTR tg) {
  switch (code) {
    case ST_IF: case ST_IFEQ: case ST_IFNEQ: case ST_ELIF:
      _do_if(code, tg);
      break;
    case ST_ELSE:
      if (Nest_level <= 0) {
        Fatal(".ELSE without .IF");
        break;
      }
      if (ifcntl[Nest_level] & IF_ELSE_SEEN) {
        Fatal("Missing .IF or .ELIF before .ELSE");
        break;
      }
      if (ifcntl[Nest_level] & (IF_TAKEN | ELIF_TAKEN))
        action[Nest_level] = 1;
      else if (!action[Nest_level - 1])
        action[Nest_level] = !action[Nest_level];
      ifcntl[Nest_level] |= IF_ELSE_SEEN;
      break;
    case ST_END:
      if (Nest_level <= 0) {
        Fatal("Unmatched .END[IF]");
        Nest_level = 0;
        break;
      }
      ifcntl[Nest_level] = 0;
      Nest_level--;
      break;
  }
  return action[Nest_level];
}

std::string Open_if_place() {
  if (Nest_level <= 0 || Nest_level >= MAX_COND_DEPTH || if_file[Nest_level].empty()) return "";
  return if_file[Nest_level] + ":  line " + std::to_string(if_line[Nest_level]);
}

// Copies [s, e) without trailing blanks and tabs.
static std::string _trimmed(const char *s, const char *e) {
  while (e > s && (e[-1] == ' ' || e[-1] == '\t')) e--;
  return std::string(s, e);
}

// Evaluates one comparison of a conditional expression; returns 1 or 0.
static int partcomp(char *lhs, int code) {
  if (lhs == NULL) return 0;
  const char *op = NULL;
  int oplen = 2, neg = 0, numeric = 0;
  if (code == ST_IFEQ || code == ST_IFNEQ) {
    op = strpbrk(lhs, " \t");
    oplen = 1;
    neg = code == ST_IFNEQ;
  } else if ((op = strstr(lhs, "==")) != NULL) {
  } else if ((op = strstr(lhs, "!=")) != NULL) {
    neg = 1;
  } else if ((op = strstr(lhs, "<=")) != NULL || (op = strstr(lhs, ">=")) != NULL) {
    numeric = 1;
  }
  if (op == NULL) return *lhs != '\0';

  int has_left = op != lhs;
  std::string left = _trimmed(lhs, op);
  const char *r = op + oplen;
  while (*r == ' ' || *r == '\t') r++;
  int has_right = *r != '\0';
  if (!has_left || !has_right) return (!has_left && !has_right) != neg;

  if (numeric) {
    const char *l = left.c_str();
    if (*l == '"') l++;
    if (*r == '"') r++;
    long lv = strtol(l, NULL, 10), rv = strtol(r, NULL, 10);  // saturates, unlike atol
    return op[0] == '<' ? lv <= rv : lv >= rv;
  }
  int equal = left == _trimmed(r, r + strlen(r));
  return equal != neg;
}
