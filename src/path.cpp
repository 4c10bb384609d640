// path: suffix, last component and joining of file names.
#include "radad.h"

#include <string>

static char _null_suffix[] = ".NULL";
static char *path = NULL;    // the shared result buffer of Build_path
static unsigned buflen = 0;  // its size in bytes

// The current set of directory-break characters, never NULL.
static const char *_brk() { return DirBrkStr ? DirBrkStr : ""; }

// True when c ends a directory component (NUL never does).
static int _is_brk(char c) { return c != '\0' && strchr(_brk(), c) != NULL; }

// The last "." of name and what follows, or ".NULL" when there is none.
char *Get_suffix(char *name) {
  char *p = name ? strrchr(name, '.') : NULL;
  return p ? p : _null_suffix;
}

// The last component of path; for a path ending in break characters, the
// trailing run of them.
char *Basename(char *path_) {
  if (path_ == NULL || *path_ == '\0') return path_;
  char *last = NULL;
  for (char *p = path_; *p; p++)
    if (_is_brk(*p)) last = p;
  if (last == NULL) return path_;
  if (last[1] != '\0') return last + 1;
  char *q = last;
  while (q > path_ && _is_brk(q[-1])) q--;
  return q;
}

// First break character at or after s, or NULL.
static char *_next_brk(char *s) {
  for (; *s; s++)
    if (_is_brk(*s)) return s;
  return NULL;
}

// Moves the text from the first non-break character after p down to q.
static void _cut(char *q, char *p) {
  while (_is_brk(*p)) p++;
  memmove(q, p, strlen(p) + 1);
}

// True when the component from s to e is exactly text.
static int _comp_is(const char *s, const char *e, const char *text) {
  size_t l = strlen(text);
  return (size_t)(e - s) == l && strncmp(s, text, l) == 0;
}

// Removes "." components and "x/.." pairs that are followed by a further
// component; the last component is never examined.
static void _clean_path(char *buf) {
  char *q = buf;
  while (*q) {
    char *p = _next_brk(q);
    if (p == NULL) break;
    char *t = _next_brk(p + 1);
    if (t == NULL) break;
    if (_comp_is(q, p, ".")) {
      _cut(q, p);
      q = buf;
    } else if (!_comp_is(q, p, "..") && _comp_is(p + 1, t, "..")) {
      _cut(q, t);
      q = buf;
    } else {
      q = p + 1;
    }
  }
}

// True when s points into the shared buffer.
static int _in_buffer(const char *s) {
  return s != NULL && path != NULL && s >= path && s < path + buflen;
}

// dir and name joined with DirSepStr and cleaned, in a buffer shared by all
// calls (valid until the next call).
char *Build_path(const char *dir, const char *name) {
  // An argument may be the result of an earlier call, which lies in the
  // buffer that is about to be rewritten.
  std::string dcopy, ncopy;
  if (_in_buffer(dir)) dir = (dcopy = dir).c_str();
  if (_in_buffer(name)) name = (ncopy = name).c_str();
  const char *sep = DirSepStr ? DirSepStr : "";
  size_t ld = dir ? strlen(dir) : 0;
  size_t ln = name ? strlen(name) : 0;
  size_t need = ld + ln + strlen(sep) + 1;
  if (buflen < need) {
    buflen = (unsigned)((need + 16) & ~(size_t)15);
    path = (char *)Radad_realloc(path, buflen);
  }
  path[0] = '\0';
  if (ld) {
    strcpy(path, dir);
    if (!_is_brk(dir[ld - 1])) strcat(path, sep);
  }
  if (ln) {
    while (_is_brk(*name)) name++;
    strcat(path, name);
  }
  _clean_path(path);
  return path;
}
