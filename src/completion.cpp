// completion: what follows a recipe: the result and the error policy, the new
// time stamps, and the removal of intermediate files.
#include "radad.h"

#include <string>
#include <sys/stat.h>
#include <unordered_map>

// ---------------------------------------------------------------- results

// The state of a target's file taken before its recipe's first command ran.
struct FILESNAP {
  bool fs_exists;
  struct timespec fs_mtime;
  off_t fs_size;
  ino_t fs_ino;
};
static std::unordered_map<CELLPTR, FILESNAP> _snaps;

// Returns the current state of the file name.
static FILESNAP _take_snap(const char *name) {
  FILESNAP fs{};
  struct stat st;
  if (name && stat(name, &st) == 0 && !S_ISDIR(st.st_mode)) {
    fs.fs_exists = true;
    fs.fs_mtime = st.st_mtim;
    fs.fs_size = st.st_size;
    fs.fs_ino = st.st_ino;
  }
  return fs;
}

// Records the state of cp's file before its recipe changes it, once per
// recipe run, and notes in the journal that the recipe started.
void Note_recipe_start(CELLPTR cp) {
  if (cp && _snaps.find(cp) == _snaps.end()) {
    _snaps[cp] = _take_snap(cp->ce_fname);
    Journal_start(cp);
  }
}

// Forgets the recorded state of cp's file once its recipe is over.
static void _note_recipe_end(CELLPTR cp) { _snaps.erase(cp); }

// Returns whether the recipe of cp changed or created its file.
static bool _changed_by_recipe(CELLPTR cp) {
  FILESNAP now = _take_snap(cp->ce_fname);
  if (!now.fs_exists) return false;
  auto it = _snaps.find(cp);
  if (it == _snaps.end()) return Ftime_of(now.fs_mtime) != cp->ce_time;
  const FILESNAP &was = it->second;
  return !was.fs_exists || was.fs_ino != now.fs_ino || was.fs_size != now.fs_size ||
         was.fs_mtime.tv_sec != now.fs_mtime.tv_sec || was.fs_mtime.tv_nsec != now.fs_mtime.tv_nsec;
}

// Returns whether the user asked to keep cp's file (.PRECIOUS, not the mark given to old files).
static bool _user_precious(CELLPTR cp) {
  if (Glob_attr & AT_PRECIOUS) return true;
  return (cp->ce_attr & AT_PRECIOUS) && !(cp->ce_attr & AT_AUTO_PRECIOUS);
}

// Returns whether a failed recipe's target file must go: always with .ERRREMOVE,
// else when the recipe left it half made and the user did not protect it.
static bool _must_remove(CELLPTR cp) {
  if (cp->ce_attr & AT_ERRREMOVE) return true;
  return !_user_precious(cp) && _changed_by_recipe(cp);
}

// Removes cp's file and reports it when asked to.
static void _remove_target(CELLPTR cp, bool report) {
  if (Remove_file(cp->ce_fname) == 0 && report) fprintf(stderr, "%s:  '%s' removed.\n", Pname, cp->ce_fname);
}

// Returns the error code of a wait status: the exit code, -1 for signal 15, else 128 + signal.
static int _error_code(int status) {
  if (status == -1) return 255;
  if ((status & 0xff) == 0) return status >> 8;
  if ((status & 0xff) == 15) return -1;
  return (status & 127) + 128;
}

void Handle_result(int status, int ignore, int abort_flg, CELLPTR target) {
  int code = _error_code(status);
  if (code == 0) return;
  if (abort_flg == 1) {
    if (_must_remove(target)) _remove_target(target, false);
    return;
  }
  std::string msg = std::string(Pname) + ":  Error code " + std::to_string(code) + ", while making '" +
                    target->ce_fname + "'";
  if ((ignore || Continue) && abort_flg != 2) {
    // An error the line or target asked to ignore neither skips the rest of the recipe nor fails the run.
    bool failed = Continue && !ignore;
    bool silent = (Glob_attr & AT_SILENT) != 0;
    if (!silent) {
      msg += Continue ? " (Ignored,Continuing)" : " (Ignored)";
      // -k names the target that failed; ignored failures stay quiet unless -v.
      if (Verbose || failed) fprintf(stderr, "%s\n", msg.c_str());
    }
    if (failed) {
      target->ce_attr |= AT_CMD_FAILED;
      Error_count++;
    }
    if ((target->ce_attr & AT_ERRREMOVE) || (failed && _must_remove(target))) _remove_target(target, !silent);
    return;
  }
  fprintf(stderr, "%s\n", msg.c_str());
  if (_must_remove(target)) _remove_target(target, true);
  if (abort_flg != 2) Quit();  // 2: a job that ended while the run was stopping already
}

// ---------------------------------------------------------------- time stamps

// Returns the greatest time stamp among cp's prerequisites, or now when it has none.
static ftime_t _phony_time(CELLPTR cp) {
  if (!cp->ce_prq) return Do_time();
  ftime_t t = 0;
  for (LINKPTR lp = cp->ce_prq; lp; lp = lp->cl_next)
    if (lp->cl_prq && !(lp->cl_flag & LF_ORDER_ONLY) && lp->cl_prq->ce_time > t) t = lp->cl_prq->ce_time;
  return t;
}

// Gives one member of a remade group its new time stamp and marks it done.
static void _stamp_cell(CELLPTR cell, bool phony, ftime_t phonytime) {
  if (cell->ce_attr & AT_LIBRARY)
    Void_lib_cache(cell->ce_fname, nullptr);
  else if (!Touch && (cell->ce_attr & AT_LIB_MEMBER))
    Void_lib_cache(cell->ce_lib, cell->ce_fname);

  if (phony)
    cell->ce_time = phonytime;
  else if (Trace)
    cell->ce_time = Do_time();
  else {
    Stat_target(cell, -1, TRUE);
    if (cell->ce_time == 0) cell->ce_time = Do_time();
  }
  if (Trace) cell->ce_flag |= CF_TIME_KNOWN;
  if (Verbose & VB_MAKE)
    printf("%s:  <<<< Set [%s] time stamp to %lu\n", Pname, cell->ce_name->ht_name,
           (unsigned long)Ftime_seconds(cell->ce_time));
  Unlink_temp_files(cell);
  cell->ce_flag |= CF_DONE;
  cell->ce_attr |= AT_REMADE;
}

// ---------------------------------------------------------------- intermediate files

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

// Returns whether prq is an intermediate file that may go once its user is made.
static bool _removable(CELLPTR prq) {
  return (prq->ce_flag & CF_REMOVABLE) && (prq->ce_flag & CF_DONE) && !(prq->ce_attr & AT_PHONY) &&
         !((prq->ce_attr | Glob_attr) & AT_PRECIOUS);
}

// Whether a job other than cp's, started or being started, may still read a
// file of prq's group: the file is removed after that job instead, which
// has it among its prerequisites too.
static bool _needed_by_job(CELLPTR prq, CELLPTR cp) {
  for (LINKPTR gp = &prq->ce_all; gp; gp = gp->cl_next)
    if (Job_needs(gp->cl_prq, cp)) return true;
  return false;
}

// Makes .REMOVE over the intermediate prerequisites of cp, when .REMOVE is defined.
static void _remove_intermediates(CELLPTR cp) {
  if (!strcmp(cp->ce_name->ht_name, ".REMOVE")) return;
  HASHPTR hp = Get_name(".REMOVE", Defs, FALSE);
  CELLPTR rem = hp ? hp->var.val.ht.ht_owner : nullptr;
  if (!rem) return;

  rem->ce_flag |= CF_IS_TARGET;
  int seen = rem->ce_flag & CF_SEEN;
  rem->ce_flag &= ~CF_SEEN;  // while it is marked seen its list would not be indexed as it grows
  Clear_prerequisites(rem);
  bool found = false;
  for (LINKPTR lp = cp->ce_prq; lp; lp = lp->cl_next) {
    CELLPTR prq = lp->cl_prq;
    if (!prq || !_removable(prq) || _needed_by_job(prq, cp)) continue;
    for (LINKPTR gp = &prq->ce_all; gp; gp = gp->cl_next) {
      LINKPTR nl = Add_prerequisite(rem, gp->cl_prq, FALSE, FALSE);
      if (nl) nl->cl_flag |= LF_RECIPE_PRQ;
      gp->cl_prq->ce_flag &= ~CF_REMOVABLE;
    }
    found = true;
  }
  if (!found) {
    rem->ce_flag |= seen;
    return;
  }

  int force = Force;
  Force = FALSE;
  Hold_jobs++;  // the removal is over before the target counts as made
  Remove_prq(rem);
  Hold_jobs--;
  Force = force;
  for (LINKPTR lp = rem->ce_prq; lp; lp = lp->cl_next) {
    CELLPTR c = lp->cl_prq;
    c->ce_flag &= ~(CF_DONE | CF_SEEN | CF_TIME_KNOWN | CF_ASSUMED);
    c->ce_flag |= CF_REMOVABLE;
    c->ce_time = 0;
  }
  Forget_waits();  // a waiting target that uses a removed file walks its prerequisites again
}

// Marks the group of cp, whose recipe failed under -k, done without a new
// time stamp: it is not made, and neither is anything that depends on it.
static void _mark_failed(CELLPTR cp) {
  for (LINKPTR lp = &cp->ce_all; lp; lp = lp->cl_next) {
    Unlink_temp_files(lp->cl_prq);
    lp->cl_prq->ce_flag |= CF_DONE | CF_FAILED;
  }
  _note_recipe_end(cp);
  Forget_state(cp);
}

void Update_time_stamp(CELLPTR cp) {
  if (In_job) return;  // the radad that started the job reads its time stamps
  if ((cp->ce_attr & AT_CMD_FAILED) || (cp->ce_flag & CF_FAILED)) {
    _mark_failed(cp);
    return;
  }
  bool phony = (cp->ce_attr & AT_PHONY) != 0;
  ftime_t phonytime = phony ? _phony_time(cp) : 0;
  for (LINKPTR lp = &cp->ce_all; lp; lp = lp->cl_next) _stamp_cell(lp->cl_prq, phony, phonytime);
  _note_recipe_end(cp);
  Journal_done(cp);
  Commit_state(cp);
  _remove_intermediates(cp);
}
