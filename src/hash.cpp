// hash: the string hash of the name tables, also used as a general hash.
#include "radad.h"

// Bucket (0 to 199) of id; the full key (h*129+c over the signed bytes, plus
// the length) goes to *phv.
uint16 Hash(const char *id, uint32 *phv) {
  uint32 h = 0;
  uint32 len = 0;
  for (const signed char *p = (const signed char *)id; *p; p++, len++)
    h = h + (h << 7) + (uint32)(int32_t)*p;
  h += len;
  if (phv) *phv = h;
  return (uint16)(h % HASH_TABLE_SIZE);
}

// The full key Hash gives the first n bytes of id, which need not end there.
uint32 Hash_key(const char *id, size_t n) { return Hash_fold(id, n, 0) + (uint32)n; }

uint32 Hash_shift(size_t n) {
  uint32 m = 1;
  while (n-- > 0) m *= 129;
  return m;
}

void Tail_part_at(const char *p, size_t n, int dots, size_t d1, size_t d2, TAILPART *tp) {
  tp->tp_dots = dots < 2 ? dots : 2;
  tp->tp_len1 = (uint32)(n - d1);
  tp->tp_len2 = (uint32)(n - d2);
  tp->tp_fold1 = Hash_fold(p + d1, n - d1, 0);
  tp->tp_fold2 = Hash_fold(p + d2, n - d2, 0);
}

void Tail_part(const char *p, size_t n, TAILPART *tp) {
  size_t d1 = n, d2 = n;
  int dots = 0;
  for (size_t i = n; i-- > 0 && dots < 2;)
    if (p[i] == '.') (dots++ == 0 ? d1 : d2) = i;
  Tail_part_at(p, n, dots, d1, d2, tp);
}

uint32 Tail_of_part(const TAILPART &tp, size_t n) {
  uint32 len = tp.tp_dots == 2 ? tp.tp_len2 : tp.tp_len1;
  return Tail_key(tp.tp_dots == 2 ? tp.tp_fold2 : tp.tp_fold1, len, len == n);
}

uint32 Name_tail(const char *name, size_t len) {
  size_t d1 = len, d2 = len;
  int dots = 0;
  for (size_t i = len; i-- > 0 && dots < 2;)
    if (name[i] == '.') (dots++ == 0 ? d1 : d2) = i;
  return Tail_key_from(name, len, Tail_start(len, dots, d1, d2));
}

void Tail_add(TailSet &ts, uint32 key) {
  if (ts.full) return;
  if ((ts.count + 1) * 2 > ts.slots.size()) {
    if (ts.count >= TAIL_SET_MAX) {
      ts.full = true;
      std::vector<uint32>().swap(ts.slots);
      return;
    }
    std::vector<uint32> old;
    old.swap(ts.slots);
    ts.slots.assign(old.empty() ? 16 : old.size() * 2, 0);
    ts.count = 0;
    for (uint32 k : old)
      if (k != 0) Tail_add(ts, k);
  }
  size_t mask = ts.slots.size() - 1;
  for (size_t i = Tail_home(ts, key);; i = (i + 1) & mask) {
    if (ts.slots[i] == key) return;
    if (ts.slots[i] == 0) {
      ts.slots[i] = key;
      ts.count++;
      return;
    }
  }
}
