// strings: heap-string helpers and the allocator that never returns NULL.
#include "radad.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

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

// Large blocks go on huge pages where the system has them, except under the
// address sanitizer, whose leak check scans only malloc's memory for
// pointers.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RADAD_NO_HUGE_BLOCKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || !defined(MADV_HUGEPAGE)
#define RADAD_NO_HUGE_BLOCKS 1
#endif
#ifdef RADAD_NO_HUGE_BLOCKS
static const bool _huge_blocks = false;
#else
static const bool _huge_blocks = true;
#endif

static const size_t _HUGE_GRAIN = (size_t)2 << 20;

// size rounded up to whole huge pages.
static size_t _huge_size(size_t size) { return (size + _HUGE_GRAIN - 1) & ~(_HUGE_GRAIN - 1); }

// A zero-filled block of size bytes (whole huge pages) on a huge-page
// boundary, marked for huge pages; NULL when it cannot be mapped.
static char *_huge_block(size_t size) {
  if (!_huge_blocks) return NULL;
  void *p = mmap(NULL, size + _HUGE_GRAIN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return NULL;
  uintptr_t at = ((uintptr_t)p + _HUGE_GRAIN - 1) & ~(uintptr_t)(_HUGE_GRAIN - 1);
  size_t head = at - (uintptr_t)p;
  if (head > 0) munmap(p, head);
  munmap((char *)at + size, _HUGE_GRAIN - head);
#ifdef MADV_HUGEPAGE
  madvise((void *)at, size, MADV_HUGEPAGE);  // a hint: the block works without it
#endif
  return (char *)at;
}

// Memory for a table: from 4 MiB on, a block of its own on huge pages (a
// large table is probed at random, and with small pages nearly every probe
// would miss the TLB), else from malloc.
static const size_t _HUGE_TABLE = (size_t)4 << 20;

void *Radad_table_alloc(size_t size) {
  void *p = _huge_blocks && size >= _HUGE_TABLE ? _huge_block(_huge_size(size)) : malloc(size ? size : 1);
  if (p == NULL) No_ram();
  return p;
}

void Radad_table_free(void *p, size_t size) {
  if (p == NULL) return;
  if (_huge_blocks && size >= _HUGE_TABLE)
    munmap(p, _huge_size(size));
  else
    free(p);
}

// The page faults of the huge blocks are taken by a thread of their own: the
// pages a little ahead of where an arena cuts are populated there
// (MADV_POPULATE_WRITE, which keeps what a page holds), so that the system
// clears them beside the reading of the makefiles rather than in its midst.
// The thread starts with the first huge block; only the process that started
// it asks it (a forked copy takes its faults itself), and it stops asking
// where the system cannot populate.
namespace {

struct Populating {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<char *, size_t>> wanted;
  std::vector<std::thread> pool;
  pid_t owner = 0;
  std::atomic<bool> off{false};
};

}  // namespace

static Populating &_populating = *new Populating();

static void _populate_pages() {
  Populating &pp = _populating;
  std::unique_lock<std::mutex> hold(pp.lock);
  for (;;) {
    pp.wake.wait(hold, [&pp] { return !pp.wanted.empty(); });
    std::pair<char *, size_t> w = pp.wanted.front();
    pp.wanted.pop_front();
    hold.unlock();
#ifdef MADV_POPULATE_WRITE
    if (madvise(w.first, w.second, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) pp.off = true;
#else
    pp.off = true;
#endif
    hold.lock();
  }
}

// Asks for the len bytes at from, whole huge pages of a huge block, to be populated.
static void _ask_populate(char *from, size_t len) {
  Populating &pp = _populating;
  if (pp.off.load(std::memory_order_relaxed)) return;
  if (pp.pool.empty()) {
    pp.owner = getpid();
    Start_threads(pp.pool, 1, _populate_pages);
    if (pp.pool.empty()) {
      pp.off = true;
      return;
    }
    pp.pool[0].detach();  // it waits for work until the program ends
  } else if (getpid() != pp.owner) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(pp.lock);
    pp.wanted.emplace_back(from, len);
  }
  pp.wake.notify_one();
}

// How far ahead of an arena's next piece its pages are asked for, a huge
// page at a time: the next page once the piece is this near it, so that a
// run seldom ends with a page populated for nothing.
static const size_t _POPULATE_LEAD = (size_t)512 << 10;

// Where an arena cuts its next piece, and how many blocks it has taken; in
// a huge block, up to where its pages were asked for, and the next huge
// block, mapped and its first page asked for once the present one nears its
// end.
struct Arena {
  char *next = NULL, *end = NULL;
  size_t blocks = 0;
  // where the present block begins, and the spans cut from the blocks before
  // (left allocated at exit, so that a late piece finds them)
  char *start = NULL;
  std::vector<std::pair<char *, char *>> *spans = NULL;
  bool huge = false;
  char *asked = NULL;
  char *spare = NULL;
};

static const size_t _SMALL_BLOCK = (size_t)1 << 20, _HUGE_BLOCK = (size_t)32 << 20;

// Asks for the pages of a's huge block up to a little past its next piece,
// and for the first page of the next block once this one nears its end.
static void _populate_ahead(Arena &a) {
  while (a.asked < a.end && a.asked < a.next + _POPULATE_LEAD) {
    _ask_populate(a.asked, _HUGE_GRAIN);
    a.asked += _HUGE_GRAIN;
  }
  if (a.asked >= a.end && a.spare == NULL && a.next + _POPULATE_LEAD > a.end) {
    a.spare = _huge_block(_HUGE_BLOCK);
    if (a.spare != NULL) _ask_populate(a.spare, _HUGE_GRAIN);
  }
}

// Zero-filled memory that is never released, cut from large blocks: the
// name entries, their names, the cells and the links of a graph live until
// the program ends, and one allocation each would cost time and a header per
// record.  The first blocks are of 1 MiB; once an arena has taken 16 of them
// (some twenty-five thousand targets), blocks of 32 MiB on huge pages follow,
// which spares a large graph most of its page faults and TLB misses.
static void *_cut(Arena &a, size_t size, size_t align) {
  size_t pad = (align - ((uintptr_t)a.next & (align - 1))) & (align - 1);
  if (a.next == NULL || (size_t)(a.end - a.next) < pad + size) {
    size_t block = _HUGE_BLOCK;
    char *fresh = NULL;
    a.huge = false;
    if (a.blocks >= 16 && size <= _HUGE_BLOCK) {
      fresh = a.spare != NULL ? a.spare : _huge_block(_HUGE_BLOCK);
      a.asked = fresh + (a.spare != NULL ? _HUGE_GRAIN : 0);
      a.spare = NULL;
      a.huge = fresh != NULL;
    }
    if (fresh == NULL) {
      block = size + align > _SMALL_BLOCK / 4 ? size + align : _SMALL_BLOCK;
      fresh = (char *)Radad_calloc(block, 1);
    }
    if (a.start != NULL) {
      if (a.spans == NULL) a.spans = new std::vector<std::pair<char *, char *>>();
      a.spans->emplace_back(a.start, a.next);
    }
    a.start = fresh;
    a.next = fresh;
    a.end = fresh + block;
    a.blocks++;
    pad = (align - ((uintptr_t)a.next & (align - 1))) & (align - 1);
  }
  void *p = a.next + pad;
  a.next += pad + size;
  if (a.huge && a.next + _POPULATE_LEAD > a.asked) _populate_ahead(a);
  return p;
}

static Arena _records, _texts;

void *Radad_lasting(size_t size, size_t align) { return _cut(_records, size, align); }

// Texts have an arena of their own, so that the records need no padding
// after them.
char *Radad_lasting_text(size_t size) { return (char *)_cut(_texts, size, 1); }

void Radad_lasting_texts(size_t (*each)(const char *text)) {
  auto scan = [each](const char *p, const char *e) {
    while (p < e) {
      if (*p == '\0')
        p++;
      else
        p += each(p) + 1;
    }
  };
  if (_texts.spans != NULL)
    for (const auto &s : *_texts.spans) scan(s.first, s.second);
  if (_texts.start != NULL) scan(_texts.start, _texts.next);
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
