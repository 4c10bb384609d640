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
uint32 Hash_key(const char *id, size_t n) {
  uint32 h = 0;
  for (const signed char *p = (const signed char *)id, *e = p + n; p < e; p++)
    h = h + (h << 7) + (uint32)(int32_t)*p;
  return h + (uint32)n;
}
