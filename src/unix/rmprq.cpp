// Making the special target that removes intermediate files, on a scratch copy of it.
#include "../radad.h"

static LINKPTR rlp = nullptr;  // scratch cells; grows when all are busy, never shrinks
static int flag = 0;           // the automatic macro records have been looked up

// The automatic macros @ > ? < & * ^, cleared while the removal recipe runs.
static const char *const _auto_names[] = {"@", ">", "?", "<", "&", "*", "^"};
static HASHPTR _auto_macs[7];

// Returns a scratch cell that is not in the middle of being made, making one if needed.
static CELLPTR _free_scratch() {
  for (LINKPTR lp = rlp; lp; lp = lp->cl_next) {
    CELLPTR c = lp->cl_prq;
    if (!((c->ce_flag & CF_SEEN) && !(c->ce_flag & CF_DONE))) return c;
  }
  LINKPTR lp = New_link();
  TALLOC(lp->cl_prq, 1, CELL);
  lp->cl_next = rlp;
  rlp = lp;
  return lp->cl_prq;
}

void Remove_prq(CELLPTR tcp) {
  tcp->ce_flag &= ~(CF_DONE | CF_SEEN);
  tcp->ce_time = 0;

  CELLPTR sc = _free_scratch();
  *sc = *tcp;  // shares the name record and the group list with .REMOVE
  sc->ce_files = nullptr;  // temporary files stay with .REMOVE, which alone removes them

  if (!flag) {
    for (int i = 0; i < 7; i++) _auto_macs[i] = Get_name(_auto_names[i], Macs, TRUE);
    flag = 1;
  }
  char *saved[7];
  for (int i = 0; i < 7; i++) {
    saved[i] = _auto_macs[i]->ht_value;
    _auto_macs[i]->ht_value = nullptr;
  }

  Make(sc, tcp);
  tcp->ce_prq = sc->ce_prq;  // the make may have rewritten the shared list's head
  // The directory may be shared with .REMOVE or pooled: drop the reference only.
  sc->ce_dir = nullptr;

  // The values set while .REMOVE was made may still be referred to: leave them be.
  for (int i = 0; i < 7; i++) _auto_macs[i]->ht_value = saved[i];
}
