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

uint32 Hash_fold(const char *p, size_t n, uint32 h) {
  for (const signed char *q = (const signed char *)p, *e = q + n; q < e; q++) h = h + (h << 7) + (uint32)(int32_t)*q;
  return h;
}

// The full key Hash gives the first n bytes of id, which need not end there.
uint32 Hash_key(const char *id, size_t n) { return Hash_fold(id, n, 0) + (uint32)n; }

uint32 Hash_shift(size_t n) {
  uint32 m = 1;
  while (n-- > 0) m *= 129;
  return m;
}
