// expand: macro expansion, brace expansion, modifier lists and edits.
#include "radad.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

// Nesting of token scans allowed before expansion gives up; keeps hostile
// input (thousands of nested references or calls) from exhausting the stack.
static const int MAX_SCAN_DEPTH = 1000;
static int _scan_depth = 0;

// The same limit in stack, whatever the size of the frames: once less than
// an eighth of the stack (at most 1 MiB) is free, the first scan one level
// deeper stops, as at the depth limit; below half of that, any scan stops.
// While the error is reported and .ERROR is made a quarter of it suffices.
static const size_t MAX_STACK_RESERVE = (size_t)1 << 20;
static int _depth_cap = MAX_SCAN_DEPTH;  // lowered when the stack runs short
static int _stack_relaxed = 0;

// True when a scan entered at the current depth must give up.
static bool _nested_too_deeply() {
  if (_scan_depth >= MAX_SCAN_DEPTH || _scan_depth >= _depth_cap) return true;
  size_t total = 0;
  size_t room = Stack_room(&total);
  size_t reserve = std::min(total / 8, MAX_STACK_RESERVE);
  if (_stack_relaxed) reserve /= 4;
  if (total == 0 || room >= reserve) return false;
  if (room < reserve / 2) return true;
  _depth_cap = _scan_depth + 1;
  return false;
}

// Longest expanded text; a value that doubles at each level of a chain of
// references would otherwise exhaust memory and time.
static const size_t MAX_EXPANSION = (size_t)64 << 20;

// References and calls expanded for one outermost token; a chain of
// references that doubles at each level without growing the text (empty
// values) would otherwise run for hours.
static const long MAX_REFERENCES = 2000000;
static long _references = 0;

// A fresh heap copy of n bytes of s.
static char *_fresh(const char *s, size_t n) {
  char *r = (char *)Radad_calloc(n + 1, 1);
  if (n) memcpy(r, s, n);
  return r;
}

static char *_fresh(const std::string &s) { return _fresh(s.data(), s.size()); }

static bool _white(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Ends a writable text at a position for the life of the record, so that a
// part of it can be scanned in place without a copy.
struct CUT {
  char *at;
  char saved;
  explicit CUT(char *p) : at(p), saved(*p) { *p = 0; }
  ~CUT() { *at = saved; }
};

static char *_expand_writable(char *text);

// The first character of the escape prefix, or 0 when there is none.
static char _escape_char() { return (Escape_char && *Escape_char) ? *Escape_char : 0; }

// ------------------------------------------------------------------ expansion

// Memory of the last reference found unterminated inside one token scan, so
// that a long run of unclosed "$(" is rejected in constant time per reference
// instead of rescanning the rest of the text each time.
struct UNTERM {
  char *base = nullptr;      // start of the scan that ran off the end
  char *end = nullptr;       // the end of that text
  char open = 0;             // its opening delimiter
  std::vector<int> lv;       // nesting level after each character
  std::vector<int> sufmin;   // minimum of lv from each position on
};

// Remember an unterminated scan of [s, end) opened by open.
static void _memo_unterminated(UNTERM *m, char *s, char *end, char open) {
  char close = (open == '(') ? ')' : '}';
  size_t n = end - s;
  m->base = s;
  m->end = end;
  m->open = open;
  m->lv.assign(n, 0);
  m->sufmin.assign(n + 1, INT_MAX);
  int level = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] == open) level++;
    else if (s[i] == close && level > 0) level--;
    m->lv[i] = level;
  }
  for (size_t i = n; i-- > 0;) m->sufmin[i] = std::min(m->lv[i], m->sufmin[i + 1]);
}

// True when the memory proves that a scan from s runs off the end.
static bool _known_unterminated(UNTERM *m, char *s) {
  if (!m || !m->base || s <= m->base || s >= m->end || *s != m->open) return false;
  size_t j = s - m->base;
  return m->sufmin[j + 1] > m->lv[j - 1];
}

// Fresh word-list concatenation of every word of x with every word of y.
static std::string _cross_prod(const std::string &x, const std::string &y) {
  if (x.empty() || y.empty()) return x + y;
  auto split = [](const std::string &s) {
    std::vector<std::string> w;
    size_t i = 0, n = s.size();
    while (i < n) {
      size_t j = i;
      while (j < n && !_white(s[j])) j++;
      std::string word = s.substr(i, j - i);
      if (word == "\"\"") word.clear();
      w.push_back(word);
      i = j;
      while (i < n && _white(s[i])) i++;
    }
    return w;
  };
  std::vector<std::string> wx = split(x), wy = split(y);
  std::string out;
  for (auto &a : wx)
    for (auto &b : wy) {
      out += a;
      out += b;
      out += ' ';
    }
  if (!out.empty()) out.pop_back();
  return out;
}

static char *_scan_macro(char *s, char **ps, int doexpand, UNTERM *memo);
static char *_modifier_list(char *res, char *p, char close, char **ps);

// Fresh expansion of a brace group starting after its '{'; flag tells
// whether the group was closed (an unclosed one stays literal text).
static char *_scan_brace(char *s, char **ps, int *flag) {
  int level = 1;
  char *p = s;
  while (*p) {
    if (*p == '{') {
      if (p[1] != '{') level++;
    } else if (*p == '}') {
      if (p[1] != '}' && level > 0 && --level == 0) break;
    } else if (*p == '$' && (p[1] == '{' || p[1] == '}')) {
      char *q = strchr(p + 1, '}');
      if (q) {
        p = q + 1;
        continue;
      }
    }
    p++;
  }
  if (!*p) {
    *flag = 0;
    *ps = p;
    std::string lit = "{";
    lit += s;
    return _fresh(lit);
  }
  *flag = 1;
  *ps = p + 1;
  char *b = s;
  while (*b == ' ' || *b == '\t') b++;
  CUT cut(p);
  return _expand_writable(b);
}

// Gives up on an expansion that grew past MAX_EXPANSION.
static void _check_size(const std::string &res) {
  if (res.size() > MAX_EXPANSION)
    Fatal("Macro expansion too large, more than %lu bytes", (unsigned long)MAX_EXPANSION);
}

// Give up on text nested too deeply; returns only while .ERROR is made.
static void _too_deep(const char *s) {
  std::string shown(s, strnlen(s, 40));
  int saved = _scan_depth, cap = _depth_cap, relaxed = _stack_relaxed;
  _scan_depth = 0;
  _depth_cap = MAX_SCAN_DEPTH;
  _stack_relaxed = 1;
  Fatal("Macro expansion nested too deeply [%s]", shown.c_str());
  _scan_depth = saved;
  _depth_cap = cap;
  _stack_relaxed = relaxed;
}

// Fresh text of the token at s with references and brace groups expanded;
// *ps is set to where the token ends.
char *ScanToken(char *s, char **ps, int doexpand) {
  if (_scan_depth == 0) {
    _references = 0;
    _depth_cap = MAX_SCAN_DEPTH;
  }
  if (_nested_too_deeply()) {
    _too_deep(s);
    *ps = s + strlen(s);
    return _fresh("", 0);
  }
  _scan_depth++;
  UNTERM memo;
  std::string res;
  bool cross = false;
  char *mark = s, *p = s;
  for (;;) {
    char c = *p;
    if (c == 0 || _white(c)) {
      if (cross) res = _cross_prod(res, std::string(mark, p));
      else res.append(mark, p);
      break;
    }
    if (c == '$') {
      char *e;
      if (cross) {
        std::string lit(mark, p);
        e = _scan_macro(p + 1, &p, doexpand, &memo);
        res = _cross_prod(res, lit + e);
      } else {
        res.append(mark, p);
        e = _scan_macro(p + 1, &p, doexpand, &memo);
        res += e;
      }
      free(e);
      _check_size(res);
      mark = p;
    } else if (c == '{' && p[1] != '{' && p[1] != ' ' && p[1] != '\t' && p[1] != 0) {
      std::string lit(mark, p);
      int flag;
      char *g = _scan_brace(p + 1, &p, &flag);
      if (!flag) {
        res += lit;
        res += g;
        free(g);
      } else if (cross) {
        res = _cross_prod(res, _cross_prod(lit, g));
        free(g);
      } else {
        char *pre = _fresh(res + lit);
        char *t = Tokenize(g, pre, '^', FALSE);
        res = t;
        free(t);
        free(pre);
        cross = true;
      }
      _check_size(res);
      mark = p;
    } else if (c == '{') {
      res.append(mark, p + 1);
      p += (p[1] == '{') ? 2 : 1;
      mark = p;
    } else if (c == '}' && p[1] == '}') {
      res.append(mark, p + 1);
      p += 2;
      mark = p;
    } else {
      p++;
    }
  }
  *ps = p;
  _scan_depth--;
  return _fresh(res);
}

// Fresh expansion of a writable text, scanned in place.
static char *_expand_writable(char *text) {
  std::string res;
  char *p = text;
  bool inline_possible = true;
  while (*p) {
    char *q = p;
    while (_white(*q)) q++;
    res.append(p, q);
    p = q;
    if (!*p) break;
    if (inline_possible) {
      char *lt = strstr(p, "<+");
      char *gt = lt ? strstr(lt + 2, "+>") : nullptr;
      if (lt && gt) {
        char *e;
        {
          CUT cut(lt);
          e = _expand_writable(p);
        }
        res += e;
        free(e);
        std::string call = "$(mktmp ";
        call.append(lt + 2, gt);
        call += ")";
        e = Expand(call.c_str());
        res += e;
        free(e);
        p = gt + 2;
        continue;
      }
      inline_possible = false;
    }
    Poll_interrupt();  // a text may hold very many tokens
    char *stop;
    char *t = ScanToken(p, &stop, TRUE);
    res += t;
    free(t);
    _check_size(res);
    p = stop;
  }
  return _fresh(res);
}

// Fresh expanded text of src ("" for null); whitespace between tokens is kept
// and text between "<+" and "+>" becomes the name of an inline temporary file.
char *Expand(const char *src) {
  if (!src) return _fresh("", 0);
  // Text without references, braces or an inline file expands to itself.
  if (_scan_depth < MAX_SCAN_DEPTH && strpbrk(src, "${}") == NULL && strstr(src, "<+") == NULL)
    return _fresh(src, strlen(src));
  char *text = _fresh(src, strlen(src));
  char *res = _expand_writable(text);
  free(text);
  return res;
}

// Steps of expansion whose text may differ when the same text is expanded
// again under other settings: function calls (temporary files, commands,
// attributes) and references to USESHELL.
static unsigned long _sensitive = 0;

unsigned long Expand_sensitive() { return _sensitive; }

// Fresh value of the macro called name (already final), marking it used.
static char *_macro_value(char *name) {
  if (name[0] == 'U' && strcmp(name, "USESHELL") == 0) _sensitive++;
  HASHPTR hp = Get_name(name, Macs, FALSE);
  if (!hp) return _fresh("", 0);
  char *res;
  if (hp->ht_flag & MF_EXPANDING) {
    Fatal("Detected circular macro [%s]", hp->ht_name);
    return _fresh("", 0);
  }
  if (!(hp->ht_flag & MF_NO_EXPAND)) {
    // Expand a copy: the value may be redefined while it is being expanded.
    char *val = _fresh(hp->ht_value ? hp->ht_value : "", hp->ht_value ? strlen(hp->ht_value) : 0);
    hp->ht_flag |= MF_EXPANDING;
    res = _expand_writable(val);
    hp->ht_flag &= ~MF_EXPANDING;
    free(val);
  } else {
    res = _fresh(hp->ht_value ? hp->ht_value : "", hp->ht_value ? strlen(hp->ht_value) : 0);
  }
  if (!If_expand) hp->ht_flag |= MF_REFERENCED;
  return res;
}

// Where a reference opened at s ends and what kind it is.
struct REFSCAN {
  char *end;       // position after the reference (after the ':' with mods)
  bool bracketed;  // the name stands between delimiters
  bool fn;         // a blank at the first level: a function call
  bool mods;       // a modifier list follows the ':'
};

// Scan the reference whose opening character is at s.
static REFSCAN _find_reference(char *s, int doexpand, UNTERM *memo) {
  char open = *s, close = (open == '(') ? ')' : '}';
  REFSCAN r = {s, false, false, false};
  if (_known_unterminated(memo, s)) {
    r.end = s + 1;
    return r;
  }
  int level = 0;
  bool colon = false;
  char *p = s;
  for (;;) {
    char ch = *p;
    bool done = false;
    if (ch == 0) break;
    if (ch == '(' || ch == '{') {
      if (ch == open) {
        level++;
        r.bracketed = true;
      }
    } else if (ch == ':') {
      colon = true;
      if (level == 1 && !r.fn && doexpand) r.mods = done = true;
    } else if (_white(ch)) {
      if (level == 1) r.fn = true;
    } else {
      if (ch == close && level > 0) level--;
      done = level == 0;
    }
    p++;
    if (done) break;
  }
  r.end = p;
  if (!*p && level > 0) {
    // "$(" with no end: a reference to the macro named by the delimiter.
    if (memo && (!colon || !doexpand)) _memo_unterminated(memo, s, p, open);
    r = {s + 1, false, false, false};
  }
  return r;
}

// Fresh expansion of the reference whose text starts at s (after the '$');
// with doexpand zero the bare name. *ps is set after the reference.
static char *_scan_macro(char *s, char **ps, int doexpand, UNTERM *memo) {
  char c = *s;
  if (c == 0 || c == ' ' || c == '\t') {
    *ps = s;
    return _fresh("", 0);
  }
  if (c == '$') {
    *ps = s + 1;
    return _fresh("$", 1);
  }
  Check_interrupt();
  if (++_references > MAX_REFERENCES) {
    _references = 0;
    Fatal("Macro expansion too large, more than %ld references", MAX_REFERENCES);
  }
  REFSCAN r = _find_reference(s, doexpand, memo);
  char *p = r.end;
  char *nb = r.bracketed ? s + 1 : s;
  char *ne = r.bracketed ? p - 1 : p;
  if (!doexpand) {
    *ps = p;
    return _fresh(nb, ne - nb);
  }
  char *res;
  if (r.fn && *nb != '$') {
    CUT cut(ne);
    _sensitive++;
    res = Exec_function(nb);
  } else {
    if (memchr(nb, '$', ne - nb)) {
      char *name;
      {
        CUT cut(ne);
        name = _expand_writable(nb);
      }
      res = _macro_value(name);
      free(name);
    } else {
      // the value is expanded from a copy, so the name can stay in the text
      CUT cut(ne);
      res = _macro_value(nb);
    }
  }
  if (r.mods) {
    res = _modifier_list(res, p, (c == '(') ? ')' : '}', &p);
    if (*p) p++;
  }
  *ps = p;
  return res;
}

// The position where a scan for delim, or past one balanced group when delim
// is zero, stops; counts parentheses and braces separately.
char *_scan_ballanced_parens(char *p, char delim) {
  int paren = 0, brace = 0;
  auto count = [&](char c) {
    if (c == '(') paren++;
    else if (c == ')' && paren > 0) paren--;
    else if (c == '{') brace++;
    else if (c == '}' && brace > 0) brace--;
  };
  if (delim) {
    for (; *p; p++) {
      if (*p == delim && paren == 0 && brace == 0) return p;
      count(*p);
    }
    return p;
  }
  if (!*p) return p;
  do {
    count(*p);
    p++;
  } while (*p && (paren || brace));
  return p;
}

// ------------------------------------------------------------------ modifiers

// The modifier bits of a letter, or 0 when it is not a modifier letter.
static int _modifier_bits(char c) {
  switch (c) {
    case 'e': case 'E': return 0x01;
    case 'd': case 'D': return 0x02;
    case 'b': case 'B': return 0x04;
    case 'f': case 'F': return 0x05;
    case 'l': case 'L': return 0x08;
    case 'u': case 'U': return 0x10;
    case 'i': case 'I': return 0x20;
    case '1': return 0x40;
  }
  return 0;
}

// The position of the next ':' (past it) or of close (or the end of text).
static char *_skip_to_next(char *p, char close) {
  while (*p && *p != ':' && *p != close) p++;
  return (*p == ':') ? p + 1 : p;
}

// Fresh expansion of the writable text [b, e), scanned in place.
static char *_expand_range(char *b, char *e) {
  CUT cut(e);
  return _expand_writable(b);
}

// res edited with pattern pat (expanded already, and released here) and the
// expansion of the replacement text [r, e); anchor as for Apply_edit.
static char *_edit_with(char *res, char *pat, char *r, char *e, int anchor) {
  char *repl = _expand_range(r, e);
  res = Apply_edit(res, pat, repl, TRUE, anchor);
  free(pat);
  free(repl);
  return res;
}

// res after the substitution form ":pat=repl" whose '=' is at eq.
static char *_substitution(char *res, char *p, char *eq, char close, char **ps) {
  char *pat = _expand_range(p, eq);
  char *r = eq + 1;
  char *delim = _scan_ballanced_parens(r, close);
  if (!*delim) {
    Warning("Incomplete macro expression [%s]", r);
    delim = *r ? r + 1 : r;
  }
  res = _edit_with(res, pat, r, delim, TRUE);
  *ps = delim;
  return res;
}

// res after the edit ":s/pat/repl/" whose 's' is at p; *ps where reading resumes.
static char *_edit(char *res, char *p, char close, char **ps) {
  char sep = p[1];
  if (!sep || sep == close) {
    // No separator: the delimiter ends the reference, not the pattern.
    Warning("Syntax error in edit pattern, ignored");
    *ps = p + 1;
    return res;
  }
  char *b = p + 2;
  char *q = b;
  while (*q && *q != sep && *q != close) q++;
  if (!sep || *q != sep) {
    Warning("Syntax error in edit pattern, ignored");
    *ps = _skip_to_next(q, close);
    return res;
  }
  char *r = q + 1, *t = r;
  while (*t && *t != sep && *t != close) t++;
  res = _edit_with(res, _expand_range(b, q), r, t, FALSE);
  *ps = _skip_to_next(t, close);
  return res;
}

// res after the tokenize, prefix or suffix operation whose letter is at p.
static char *_tokenize_mod(char *res, char *p, char close, char **ps) {
  char op = *p;
  char *q = p + 1;
  char *sep = nullptr;
  if (*q == '$') {
    // A '$' right before the delimiter has no group: the delimiter stays.
    char *g = (q[1] == close) ? q + 1 : _scan_ballanced_parens(q + 1, 0);
    if (!*g || g == q + 1) {
      Warning("Incomplete macro expression [%s]", q + 1);
    } else {
      sep = _expand_range(q, g);
    }
    q = g;
  } else if (*q == '"') {
    char *b = ++q;
    while (*q && *q != '"') q += (*q == '\\' && (q[1] == '\\' || q[1] == '"')) ? 2 : 1;
    if (!*q) {
      Fatal("Unterminated separator string");
      *ps = q;
      return res;
    }
    sep = _fresh(b, q - b);
    q++;
  } else {
    Warning("Separator must be a quoted string or macro expression");
  }
  if (sep) {
    res = Tokenize(res, sep, op, TRUE);
    free(sep);
  }
  *ps = _skip_to_next(q, close);
  return res;
}

// Apply the modifier list at p (after the colon) to res, stopping at close;
// *ps is set to the closing delimiter or the end of text.
static char *_modifier_list(char *res, char *p, char close, char **ps) {
  char *eq = p;
  while (*eq && *eq != close && *eq != '=') eq++;
  if (*eq == '=') return _substitution(res, p, eq, close, ps);
  int mod = 0;
  while (*p && *p != close) {
    char c = *p;
    int bits = _modifier_bits(c);
    if (bits) {
      mod |= bits;
      p++;
    } else if (c == ':') {
      if (mod) res = Apply_modifiers(mod, res);
      mod = 0;
      p++;
    } else if (c == 's' || c == 'S') {
      if (mod) {
        Warning("Edit modifier must appear alone, ignored");
        mod = 0;
        p = _skip_to_next(p, close);
      } else {
        res = _edit(res, p, close, &p);
      }
    } else if (c == 't' || c == 'T' || c == '^' || c == '+') {
      if (mod) {
        Warning("Tokenize modifier must appear alone, ignored");
        mod = 0;
        p++;
      } else {
        res = _tokenize_mod(res, p, close, &p);
      }
    } else {
      Warning("Illegal modifier in macro, ignored");
      p++;
    }
  }
  if (mod) res = Apply_modifiers(mod, res);
  *ps = p;
  return res;
}

// Replace each word by the file found for the target of that name.
static std::string _file_names(const std::string &text) {
  std::string out;
  for (auto &w : Token_words(text.c_str())) {
    HASHPTR hp = Get_name(w.c_str(), Defs, FALSE);
    CELLPTR cp = hp ? hp->var.val.ht.ht_owner : nullptr;
    if (!out.empty()) out += ' ';
    out += (cp && cp->ce_fname) ? cp->ce_fname : w;
  }
  return out;
}

// The parts of one word selected by the directory/base/suffix bits, padded
// with blanks to the word's length.
static std::string _word_parts(const std::string &word, int parts) {
  std::string copy = word;
  char *w = &copy[0];
  size_t bo = Basename(w) - w;
  const char *dot = strrchr(w + bo, '.');
  size_t so = dot ? (size_t)(dot - w) : word.size();
  std::string kept;
  if (parts & 0x02) kept += word.substr(0, bo);
  if (parts & 0x04) kept += word.substr(bo, so - bo);
  if (parts & 0x01) kept += word.substr(so);
  kept.append(word.size() - kept.size(), ' ');
  return kept;
}

// Runs of whitespace followed by text become one blank; a trailing run goes.
static std::string _squeeze(const std::string &t) {
  std::string out;
  size_t i = 0, n = t.size();
  while (i < n) {
    if (_white(t[i])) {
      size_t j = i;
      while (j < n && _white(t[j])) j++;
      if (j < n) out += ' ';
      i = j;
    } else {
      out += t[i++];
    }
  }
  return out;
}

// Fresh text of src (consumed) after the letter modifiers of mod.
char *Apply_modifiers(int mod, char *src) {
  std::string text = src ? src : "";
  free(src);
  if (mod & 0x20) text = _file_names(text);
  if (mod & 0x18) {
    bool lower = mod & 0x08;
    for (auto &c : text)
      if (lower && c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      else if (!lower && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  }
  if (mod & 0x40) {
    std::vector<std::string> w = Token_words(text.c_str());
    text = w.empty() ? "" : w[0];
  }
  int parts = mod & 0x07;
  if (parts == 0 || parts == 0x07) return _fresh(text);
  std::string out;
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t j = i;
    if (_white(text[i])) {
      while (j < n && _white(text[j])) j++;
      out.append(text, i, j - i);
    } else {
      while (j < n && !_white(text[j])) j++;
      out += _word_parts(text.substr(i, j - i), parts);
    }
    i = j;
  }
  return _fresh(_squeeze(out));
}

// src with every occurrence of pat replaced by subst (with anchor, only
// those that end a word); src itself when nothing changes.
char *Apply_edit(char *src, char *pat, char *subst, int fr, int anchor) {
  if (!src || !pat || !*pat || !*src || !strstr(src, pat)) return src;
  size_t plen = strlen(pat);
  std::string out;
  char *p = src, *q;
  while ((q = strstr(p, pat)) != nullptr) {
    char after = q[plen];
    if (!anchor || after == 0 || after == ' ' || after == '\t') {
      out.append(p, q);
      if (subst) out += subst;
    } else {
      out.append(p, q + plen);
    }
    p = q + plen;
  }
  out += p;
  if (fr) free(src);
  return _fresh(out);
}

// Fresh text of the words of src (consumed) joined by, prefixed or suffixed
// with separator, after mapping escapes in separator when mapesc is set.
char *Tokenize(char *src, char *separator, char op, int mapesc) {
  char esc = _escape_char();
  if (mapesc && esc && separator) {
    for (char *p = strchr(separator, esc); p; p = strchr(p + 1, esc)) {
      Map_esc(p);
      if (!*p) break;
    }
  }
  const char *sep = separator ? separator : "";
  std::string out;
  bool first = true;
  for (auto &w : Token_words(src ? src : "")) {
    if (op == 't' || op == 'T') {
      if (!first) out += sep;
      out += w;
    } else {
      if (!first) out += ' ';
      if (op == '^') out += sep;
      out += w;
      if (op == '+') out += sep;
    }
    first = false;
  }
  free(src);
  return _fresh(out);
}

// Replace the escape sequence at tok (the escape character) by the character
// it stands for, in place.
void Map_esc(char *tok) {
  static const char table[] = "\"\\vantbrf01234567";
  static const char mapped[] = "\"\\\v\a\n\t\b\r\f";
  char c = tok[1];
  const char *t = c ? strchr(table, c) : nullptr;
  if (!t) return;
  size_t i = t - table;
  if (i < 9) {
    tok[0] = mapped[i];
    memmove(tok + 1, tok + 2, strlen(tok + 2) + 1);
    return;
  }
  char *cur = tok + 1;
  int value = 0, taken = 0;
  while (taken < 2 && cur[1] >= '0' && cur[1] <= '9') {
    value = value * 8 + (*cur - '0');
    memmove(cur, cur + 1, strlen(cur + 1) + 1);
    taken++;
  }
  value = value * 8 + (*cur - '0');
  tok[0] = (char)value;
  memmove(cur, cur + 1, strlen(cur + 1) + 1);
}
