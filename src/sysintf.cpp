// System interface: command results, time stamps, environment, directories, start and end of the run, temporary files.
#include "radad.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

extern char **environ;

CELLPTR Root = nullptr;
CELLPTR Targets = nullptr;

// ---------------------------------------------------------------- completion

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

// Records the state of cp's file before its recipe changes it, once per recipe run.
void Note_recipe_start(CELLPTR cp) {
  if (cp && _snaps.find(cp) == _snaps.end()) _snaps[cp] = _take_snap(cp->ce_fname);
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

// Returns the greatest time stamp among cp's prerequisites, or now when it has none.
static ftime_t _phony_time(CELLPTR cp) {
  if (!cp->ce_prq) return Do_time();
  ftime_t t = 0;
  for (LINKPTR lp = cp->ce_prq; lp; lp = lp->cl_next)
    if (lp->cl_prq && lp->cl_prq->ce_time > t) t = lp->cl_prq->ce_time;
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

// Returns whether prq is an intermediate file that may go once its user is made.
static bool _removable(CELLPTR prq) {
  return (prq->ce_flag & CF_REMOVABLE) && (prq->ce_flag & CF_DONE) && !(prq->ce_attr & AT_PHONY) &&
         !((prq->ce_attr | Glob_attr) & AT_PRECIOUS);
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
    if (!prq || !_removable(prq)) continue;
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
    c->ce_flag &= ~(CF_DONE | CF_SEEN | CF_TIME_KNOWN);
    c->ce_flag |= CF_REMOVABLE;
    c->ce_time = 0;
  }
}

// Marks the group of cp, whose recipe failed under -k, done without a new
// time stamp: it is not made, and neither is anything that depends on it.
static void _mark_failed(CELLPTR cp) {
  for (LINKPTR lp = &cp->ce_all; lp; lp = lp->cl_next) {
    Unlink_temp_files(lp->cl_prq);
    lp->cl_prq->ce_flag |= CF_DONE | CF_FAILED;
  }
  _note_recipe_end(cp);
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
  _remove_intermediates(cp);
}

int Remove_file(const char *name) {
  struct stat st;
  if (!name || stat(name, &st) != 0) return 1;
  if (S_ISDIR(st.st_mode)) return 1;
  Stat_cache_clear();  // remembered times may name this file
  return unlink(name);
}

// ---------------------------------------------------------------- commands

int Do_cmnd(char *cmd, int group, int do_it, CELLPTR target, int ignore, int shell, int last) {
  if (!do_it) {
    if (last && !Doing_bang) Update_time_stamp(target);
    return 0;
  }
  if (target->ce_attr & AT_CMD_FAILED) {
    if (last) Update_time_stamp(target);
    return 0;
  }
  if (Max_proc == 1) Wait_for_completion = TRUE;
  Note_recipe_start(target);
  int i = runargv(target, ignore, group, last, shell, cmd);
  if (i == -1) Quit();
  return i;
}

// ---------------------------------------------------------------- files and time

// Returns the last component of a path, as Basename finds it (break characters of DIRBRKSTR).
static const char *_last_component(const char *name) { return Basename(const_cast<char *>(name)); }

// Returns whether a string-bound switch is on: its first letter is y or Y.
static bool _is_yes(const char *v) { return v && (*v == 'y' || *v == 'Y'); }

// Returns the modification time of name relative to the directory open as
// dirfd, 0 when missing (or a directory when dirs_missing is set).  Reads no
// macro, so that the threads reading time stamps ahead may call it.
ftime_t Stat_file_at(int dirfd, const char *name, int dirs_missing) {
  struct stat buf;
  if (fstatat(dirfd, name, &buf, 0) != 0) return 0;
  if (dirs_missing && S_ISDIR(buf.st_mode)) return 0;
  return Ftime_of(buf.st_mtim);
}

// Whether directories count as missing files (AUGMAKE).
int Stat_dirs_missing() { return _is_yes(Augmake); }

// Whether the file of name is looked at: a last component longer than
// NAMEMAX names no file, unless .DIRCACHE is set.
int Stat_name_fits(const char *name) {
  return _is_yes(UseDirCache) || (int)strlen(_last_component(name)) <= NameMax;
}

ftime_t Do_stat(const char *name, const char *lib, char **member, int force) {
  (void)force;
  if (member) Fatal("Library symbol names not supported");
  if (lib) return seek_arch(_last_component(name), lib);
  if (!Stat_name_fits(name)) return 0;
  return Stat_file_at(AT_FDCWD, name, Stat_dirs_missing());
}

int Do_touch(const char *name, const char *lib, char **member) {
  if (member) Fatal("Library symbol names not supported");
  Stat_cache_clear();  // remembered times may name this file
  if (lib) return touch_arch(_last_component(name), lib);
  if ((int)strlen(_last_component(name)) > NameMax) return -1;
  return utimensat(AT_FDCWD, name, nullptr, 0);
}

void Void_lib_cache(const char *lib_name, const char *member_name) {
  (void)lib_name;
  (void)member_name;
}

ftime_t Do_time() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Ftime_of(now);
}

// Seconds beyond these are taken as these: the nanoseconds of ftime_t reach
// from 1677 to 2262, and 0 and 1 are no time of the system.
static const long long _FTIME_MAX_SECS = 9223372035LL;

ftime_t Ftime_of(const struct timespec &ts) {
  long long secs = ts.tv_sec;
  long long nsecs = ts.tv_nsec;
  if (secs > _FTIME_MAX_SECS) secs = _FTIME_MAX_SECS, nsecs = 999999999;
  if (secs < -_FTIME_MAX_SECS) secs = -_FTIME_MAX_SECS, nsecs = 0;
  return FTIME_EPOCH + (ftime_t)(secs * 1000000000LL + nsecs);
}

ftime_t Ftime_from_seconds(long long secs) {
  struct timespec ts = {(time_t)secs, 0};
  return Ftime_of(ts);
}

long Ftime_seconds(ftime_t t) {
  if (t <= 1) return (long)t;
  long long ns = (long long)(t - FTIME_EPOCH);
  long long secs = ns / 1000000000LL;
  if (ns % 1000000000LL < 0) secs--;  // a time before 1970 is in the second that began before it
  return (long)secs;
}

// ---------------------------------------------------------------- environment

char *Read_env_string(const char *ename) { return getenv(ename); }

int Write_env_string(const char *ename, const char *value) {
  size_t n = strlen(ename), m = value ? strlen(value) : 0;
  char *s = (char *)Radad_calloc(n + m + 2, 1);
  memcpy(s, ename, n);
  s[n] = '=';
  if (m) memcpy(s + n + 1, value, m);
  return putenv(s);  // the environment keeps the string
}

void ReadEnvironment() {
  const char **saved = Rule_tab;
  Rule_tab = (const char **)environ;
  Readenv = TRUE;
  Parse(nullptr);
  Readenv = FALSE;
  Rule_tab = saved;
}

// ---------------------------------------------------------------- start and end

void Prolog(int argc, char **argv) {
  static char root_name[] = ".ROOT";
  static char targets_name[] = ".TARGETS";
  static char default_name[] = "radad";
  Pname = (argc && argv && argv[0]) ? argv[0] : default_name;

  Root = Def_cell(root_name);
  Targets = Def_cell(targets_name);
  Add_prerequisite(Root, Targets, FALSE, FALSE);
  Root->ce_flag = Targets->ce_flag = CF_IS_TARGET | CF_RULES_BOUND | CF_TIME_KNOWN;
  Root->ce_attr = Targets->ce_attr = AT_PHONY | AT_NOSTATE;
  Root->ce_flag |= CF_NOT_PREREQ;
  Root->ce_attr |= AT_SEQUENTIAL;
  tzset();
}

static void _unlink_all_temp_files();

void Epilog(int ret_code) {
  // The last writes and removals are not cut short: an interrupt signal
  // arriving now, once its handler is gone, is held until the exit.
  sigset_t block;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, NULL);
  Write_state();
  Unlink_temp_files(Root);
  _unlink_all_temp_files();
  if (ret_code == 0 && Error_count) ret_code = 1;  // -k passed over failures
  fflush(stdout);
  exit(ret_code);
}

// ---------------------------------------------------------------- directories

char *Get_current_dir() {
  static char buf[1026];
  return getcwd(buf, sizeof buf) ? buf : nullptr;
}

int Set_dir(const char *path) { return _dchdir(path); }

int Get_switch_char() { return getswitchar(); }

// ---------------------------------------------------------------- temporary files

// Targets that own temporary files, so that the end of the run can remove every one.
static std::unordered_set<CELLPTR> _temp_owners;

int Create_temp(const char *tmpdir, char **path, const char *suff) {
  if (!suff) suff = "";
  std::string p = std::string(tmpdir) + "/mkXXXXXX" + suff;
  char *buf = (char *)Radad_calloc(p.size() + 1, 1);
  memcpy(buf, p.c_str(), p.size());
  *path = buf;
  mode_t mask = umask(044);
  int fd = mkostemps(buf, (int)strlen(suff), O_CLOEXEC);  // not inherited by the commands run
  umask(mask);
  return fd;
}

FILE *Get_temp(char **path, const char *suff, const char *mode) {
  const char *tmpdir = Read_env_string("TMPDIR");
  if (!tmpdir || !*tmpdir) tmpdir = "/tmp";
  *path = nullptr;
  for (int attempt = 0; attempt < 19; attempt++) {
    if (*path) {
      free(*path);
      *path = nullptr;
    }
    int fd = Create_temp(tmpdir, path, suff);
    if (fd < 0) continue;
    FILE *fp = fdopen(fd, mode);
    if (!fp) {
      close(fd);
      unlink(*path);
      continue;
    }
    Def_macro("TMPFILE", *path, MF_NO_EXPAND | MF_QUIET_REDEF);
    return fp;
  }
  return nullptr;
}

// Creates the companion of a suffixed temporary file, the same path without the
// suffix; returns NULL when it cannot be made new.
static FILE *_open_companion(const char *path, size_t sufflen) {
  std::string base(path, strlen(path) - sufflen);
  int fd = open(base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "w");
  if (!fp) {
    close(fd);
    unlink(base.c_str());
  }
  return fp;
}

FILE *Start_temp(const char *suffix, CELLPTR cp, char **fname) {
  const char *tname = cp ? cp->ce_name->ht_name : "makefile text";
  if (!suffix) suffix = "";
  size_t sl = strlen(suffix);
  for (int attempt = 0;; attempt++) {
    char *path = nullptr;
    FILE *fp = Get_temp(&path, suffix, "w");
    if (!fp) Open_temp_error(path ? path : "", tname);
    FILE *cfp = nullptr;
    if (sl) {
      cfp = _open_companion(path, sl);
      if (!cfp) {
        // The companion's name is taken: try a fresh pair rather than reuse it.
        int err = errno;
        fclose(fp);
        unlink(path);
        if (err != EEXIST || attempt >= 18) {
          std::string base(path, strlen(path) - sl);
          free(path);
          Open_temp_error(base.c_str(), tname);
        }
        free(path);
        continue;
      }
    }
    Link_temp(cp, fp, path);
    *fname = path;
    if (cfp) {
      std::string base(path, strlen(path) - sl);
      Link_temp(cp, cfp, QvStrDup(base.c_str()));
    }
    return fp;
  }
}

void Open_temp_error(const char *tmpname, const char *name) {
  Fatal("Cannot open temp file '%s' while processing '%s'", tmpname, name);
  exit(255);  // not reached: Fatal quits
}

void Link_temp(CELLPTR cp, FILE *fp, char *fname) {
  if (!cp) cp = Root;
  FILELISTPTR fl;
  TALLOC(fl, 1, FILELIST);
  fl->fl_name = fname;
  fl->fl_file = fp;
  fl->fl_next = cp->ce_files;
  cp->ce_files = fl;
  _temp_owners.insert(cp);
}

void Close_temp(CELLPTR cp, FILE *file) {
  if (!cp) cp = Root;
  for (FILELISTPTR fl = cp->ce_files; fl; fl = fl->fl_next)
    if (fl->fl_file == file) {
      fl->fl_file = nullptr;
      fclose(file);
      return;
    }
}

void Unlink_temp_files(CELLPTR cp) {
  if (!cp || !cp->ce_files) return;
  FILELISTPTR fl = cp->ce_files;
  cp->ce_files = nullptr;
  _temp_owners.erase(cp);
  while (fl) {
    FILELISTPTR next = fl->fl_next;
    if (fl->fl_file) fclose(fl->fl_file);
    if (Verbose & VB_KEEP_TEMP)
      fprintf(stderr, "%s:  Left temp file [%s]\n", Pname, fl->fl_name);
    else
      Remove_file(fl->fl_name);
    free(fl->fl_name);
    free(fl);
    fl = next;
  }
}

// Removes the temporary files still held by any target at the end of the run.
static void _unlink_all_temp_files() {
  while (!_temp_owners.empty()) Unlink_temp_files(*_temp_owners.begin());
}
