// stat: time stamps of targets, searched through the .SOURCE directory lists.
#include "radad.h"

#include <string>
#include <unordered_map>

static HASHPTR srchp = NULL;  // the .SOURCE entry of Defs, once it exists
static char *_first = NULL;   // file name recorded during one Stat_target call

// File times read since commands last ran, keyed by directory and path, so
// that a name probed again (by inference, then by the make) is not read twice.
static std::unordered_map<std::string, ftime_t> _times;

// Forgets every remembered file time.
void Stat_cache_clear() { _times.clear(); }

// Returns the time of path, read once until commands run or force is given.
static ftime_t _file_time(const char *path, int force) {
  if (force) {
    _times.clear();
    return Do_stat(path, NULL, NULL, force);
  }
  std::string key;
  if (!If_root_path(path)) {
    key = Pwd ? Pwd : "";
    key += '\0';
  }
  key += path;
  auto it = _times.find(key);
  if (it != _times.end()) return it->second;
  ftime_t t = Do_stat(path, NULL, NULL, force);
  _times.emplace(key, t);
  return t;
}

// Returns the cell owning the Defs entry named name, or NULL.
static CELLPTR _cell_named(const char *name) {
  HASHPTR hp = Get_name(name, Defs, FALSE);
  return hp ? hp->var.val.ht.ht_owner : NULL;
}

// Searches cp's name through the directories listed under sp; sets cp's time
// and records the candidate file name; returns 1 when the file was found.
static int _check_dir_list(CELLPTR cp, CELLPTR sp, int setfname, int force) {
  if (sp == NULL || sp->ce_prq == NULL) return 0;

  char *name = cp->ce_name->ht_name;
  int fset = 0, found = 0;
  for (LINKPTR lp = sp->ce_prq; lp != NULL && !found; lp = lp->cl_next) {
    if (lp->cl_prq == NULL) continue;
    char *dir = lp->cl_prq->ce_name->ht_name;
    int dir_owned = 0;
    if (strchr(dir, '$')) {
      dir = Expand(dir);
      dir_owned = 1;
    }

    // A rooted name is found where it says, whatever the directory.
    char *path = name;
    if (strcmp(dir, ".NULL") != 0 && !If_root_path(name)) path = QvStrDup(Build_path(dir, name));

    cp->ce_time = _file_time(path, force);
    found = cp->ce_time != 0;

    if (setfname && (found || (_first == NULL && !fset))) {
      free(_first);
      _first = (path == name) ? NULL : path;
      fset = 1;
      path = name;  // now owned by _first
    }
    if (dir_owned) free(dir);
    if (path != name) free(path);
  }
  return found;
}

// Gives cp its time stamp, searching the .SOURCE lists; setfname 1 always
// sets ce_fname to the path found or first tried, -1 only when found, 0 never.
void Stat_target(CELLPTR cp, int setfname, int force) {
  char *name = cp->ce_name->ht_name;
  if (srchp == NULL) srchp = Get_name(".SOURCE", Defs, FALSE);

  if (cp->ce_attr & AT_SYMBOL) {
    char *member = NULL;
    cp->ce_time = Do_stat(name, cp->ce_lib, &member, force);
  }

  _first = NULL;
  int res = 0;

  std::string list = ".SOURCE";
  list += Get_suffix(name);
  CELLPTR sfx = _cell_named(list.c_str());
  if (sfx != NULL) res = _check_dir_list(cp, sfx, setfname, force);

  if (!res && srchp != NULL) res = _check_dir_list(cp, srchp->var.val.ht.ht_owner, setfname, force);

  if (!res && (cp->ce_attr & AT_LIB_MEMBER)) {
    cp->ce_time = Do_stat(name, cp->ce_lib, NULL, force);
    if (cp->ce_time == 0 && Tmd && *Tmd && cp->ce_lib) {
      char *lib = QvStrDup(Build_path(Tmd, cp->ce_lib));
      ftime_t t = Do_stat(name, lib, NULL, force);
      if (t != 0) {
        cp->ce_time = t;
        cp->ce_lib = lib;
      } else {
        free(lib);
      }
    }
    if (Verbose & VB_MAKE)
      printf("%s:  Checking library '%s' for member [%s], time %ld\n", Pname, cp->ce_lib ? cp->ce_lib : "", name,
             (long)cp->ce_time);
  }

  if (setfname == 1 || (setfname == -1 && cp->ce_time != 0)) {
    int lib_is_fname = cp->ce_lib != NULL && cp->ce_lib == cp->ce_fname;
    if ((cp->ce_attr & AT_OWNS_FNAME) && cp->ce_fname != NULL && cp->ce_fname != name) free(cp->ce_fname);
    if (_first != NULL) {
      cp->ce_fname = _first;
      cp->ce_attr |= AT_OWNS_FNAME;
    } else {
      cp->ce_fname = name;
      cp->ce_attr &= ~AT_OWNS_FNAME;
    }
    if (lib_is_fname) cp->ce_lib = cp->ce_fname;
  } else {
    free(_first);
  }
  _first = NULL;

  if (cp->ce_time != 0) {
    cp->ce_flag |= CF_TIME_KNOWN;
    if ((cp->ce_attr & AT_PRETEND_NEW) && !(cp->ce_flag & CF_DONE)) cp->ce_time = Do_time();
  }
}
