// System interface: commands, file times, environment, directories, start and end of the run, temporary files.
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

int Remove_file(const char *name) {
  struct stat st;
  if (!name || stat(name, &st) != 0) return 1;
  if (S_ISDIR(st.st_mode)) return 1;
  Stat_cache_clear();  // remembered times may name this file
  return unlink(name);
}

// ---------------------------------------------------------------- environment

char *Read_env_string(const char *ename) { return getenv(ename); }

// The strings handed to putenv, by the name the environment knows them by:
// the one a later export of that name replaces is no longer in use.
static std::unordered_map<std::string, char *> _env_strings;

int Write_env_string(const char *ename, const char *value) {
  size_t n = strlen(ename), m = value ? strlen(value) : 0;
  char *s = (char *)Radad_calloc(n + m + 2, 1);
  memcpy(s, ename, n);
  s[n] = '=';
  if (m) memcpy(s + n + 1, value, m);
  int rc = putenv(s);  // the environment keeps the string
  if (rc != 0) {
    if (errno == ENOMEM) No_ram();
    free(s);
    return rc;
  }
  char *&kept = _env_strings[std::string(s, strcspn(s, "="))];
  free(kept);
  kept = s;
  return 0;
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
  if (fd >= 0) Stat_file_made();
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
    if (!fp && errno == ENOMEM) No_ram();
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
  if (!fp && errno == ENOMEM) No_ram();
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
