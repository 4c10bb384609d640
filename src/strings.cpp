// strings: heap-string helpers and the allocator that never returns NULL.
#include "radad.h"

#include <cstddef>

static char _empty[] = "";

// Zero-filled block of n elements of size bytes; No_ram when memory is out.
// Small blocks come from malloc and are cleared here: the allocator's
// per-thread cache serves malloc but not calloc, and most blocks are small.
void *Radad_calloc(size_t n, size_t size) {
  if (n == 0 || size == 0) n = size = 1;
  void *p;
  if (n <= 1024 && size <= 1024 && n * size <= 1024) {
    p = malloc(n * size);
    // the barrier keeps the compiler from turning the pair back into calloc
    __asm__ volatile("" : : "r"(p) : "memory");
    if (p != NULL) memset(p, 0, n * size);
  } else {
    p = calloc(n, size);
  }
  if (p == NULL) No_ram();
  return p;
}

// Resizes p (or allocates when p is NULL) to size bytes; No_ram on failure.
void *Radad_realloc(void *p, size_t size) {
  void *q = realloc(p, size ? size : 1);
  if (q == NULL) No_ram();
  return q;
}

// Fresh string: src followed by at most n characters of data (n -1: all).
// src is freed when fr is set and src was not NULL.
char *QvStrJoin(char *src, const char *data, int n, int fr) {
  const char *s = src ? src : "";
  const char *d = data ? data : "";
  size_t ls = strlen(s);
  size_t ld = strlen(d);
  if (n >= 0 && (size_t)n < ld) ld = (size_t)n;
  char *t = (char *)Radad_calloc(ls + ld + 1, 1);
  memcpy(t, s, ls);
  memcpy(t + ls, d, ld);
  t[ls + ld] = '\0';
  if (fr && src != NULL) free(src);
  return t;
}

// Fresh string: src, a blank when both are non-empty, then data.
// Both arguments are freed when fr is set.
char *QvStrAdd(char *src, char *data, int fr) {
  const char *s = src ? src : "";
  const char *d = data ? data : "";
  size_t ls = strlen(s);
  size_t ld = strlen(d);
  char *t = (char *)Radad_calloc(ls + ld + 2, 1);
  memcpy(t, s, ls);
  if (ld) {
    if (ls) t[ls++] = ' ';
    memcpy(t + ls, d, ld);
  }
  if (fr) {
    if (src != NULL) free(src);
    if (data != NULL && data != src) free(data);
  }
  return t;
}

// Appends the word src2 to the word list src1, which is freed.
char *QvStrApp(char *src1, const char *src2) {
  char *t = QvStrAdd(src1, (char *)src2, FALSE);
  if (src1 != NULL) free(src1);
  return t;
}

// Fresh copy of str, NULL for NULL.
char *QvStrDup(const char *str) {
  if (str == NULL) return NULL;
  size_t l = strlen(str);
  char *t = (char *)Radad_calloc(l + 1, 1);
  memcpy(t, str, l + 1);
  return t;
}

// Fresh copy of name=value with the value in double quotes and every double
// quote of the text escaped with a backslash.
char *QvStrDup2(const char *str) {
  if (str == NULL) return NULL;
  size_t quotes = 0;
  for (const char *p = str; *p; p++)
    if (*p == '"') quotes++;
  char *t = (char *)Radad_calloc(strlen(str) + 3 + quotes, 1);
  char *q = t;
  int seen = FALSE;
  for (const char *p = str; *p; p++) {
    if (*p == '=' && !seen) {
      *q++ = '=';
      *q++ = '"';
      seen = TRUE;
    } else if (*p == '"') {
      *q++ = '\\';
      *q++ = '"';
    } else {
      *q++ = *p;
    }
  }
  if (!seen) {
    free(t);
    Fatal("QvStrDup2 invoked without argument of form x=y\n");
    return NULL;
  }
  *q++ = '"';
  *q = '\0';
  return t;
}

// First character of s1 found in s2, else the end of s1; the shared empty
// string when either is NULL.
char *QvStrPbrk(char *s1, const char *s2) {
  if (s1 == NULL || s2 == NULL) return _empty;
  return s1 + strcspn(s1, s2);
}

// First character of s1 not found in s2, else the end of s1; the shared empty
// string when either is NULL.
char *QvStrSpn(char *s1, const char *s2) {
  if (s1 == NULL || s2 == NULL) return _empty;
  return s1 + strspn(s1, s2);
}

// First occurrence of s2 in s1, or NULL; an empty pattern never matches.
char *QvStrStr(char *s1, const char *s2) {
  if (s1 == NULL || s2 == NULL || *s1 == '\0' || *s2 == '\0') return NULL;
  return strstr(s1, s2);
}

// Fresh copy of the characters from s up to e.
char *QvSubStr(const char *s, const char *e) {
  std::ptrdiff_t len = e - s;
  if (len < 0 || (size_t)len > strlen(s)) {
    Fatal("Internal Error:  SubStr fails consistency test");
    return NULL;
  }
  char *t = (char *)Radad_calloc((size_t)len + 1, 1);
  memcpy(t, s, (size_t)len);
  t[len] = '\0';
  return t;
}
