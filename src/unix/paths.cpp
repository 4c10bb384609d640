// paths: the root-path test, changing directory and the switch character of this platform.
#include "../radad.h"

#include <errno.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// 1 when name starts with a directory-break character ("/" always counts);
// the empty name is not rooted.  There are no drive letters here.
int If_root_path(const char *name) {
  if (name == NULL || name[0] == '\0') return 0;
  return name[0] == '/' || (DirBrkStr != NULL && strchr(DirBrkStr, name[0]) != NULL);
}

// Changes the current directory; there are no drive letters to change first.
int _dchdir(const char *path) { return chdir(path); }

int Make_dirs(const char *path) {
  std::string p = path;
  // Each parent from the top down; one that exists already is passed.
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), 0777) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return err;
  }
  return 0;
}

static char *_env_switchar = NULL;  // SWITCHAR, kept once found

// Returns the first character of SWITCHAR, or '-' when it is not set.
int getswitchar() {
  if (_env_switchar == NULL) _env_switchar = getenv("SWITCHAR");
  return _env_switchar ? *_env_switchar : '-';
}
