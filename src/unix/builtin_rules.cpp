// The built-in rule table, read before any makefile, and where the start-up
// makefile is when no macro says.
#include "../radad.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

static const char *_rules[] = {
    "MAXLINELENGTH := 2046",
    "MAXPROCESSLIMIT := 16",
    ".IMPORT .IGNORE: RAVAZURED OS",
    ".MAKEFILES : makefile.mk Makefile",
    ".SOURCE    : .NULL",
    "MAKESTARTUP := $(RAVAZURED)/startup.mk",
    NULL,
};

const char **Rule_tab = _rules;

// The build sets these: the folder the program is built in, the source
// tree's start-up folder, and the prefix it installs under.
#ifndef RADAD_BUILD_DIR
#define RADAD_BUILD_DIR ""
#endif
#ifndef RADAD_STARTUP_DIR
#define RADAD_STARTUP_DIR "/usr/local/share/radad"
#endif
#ifndef RADAD_INSTALL_PREFIX
#define RADAD_INSTALL_PREFIX "/usr/local"
#endif

// Returns (fresh) the start-up makefile of this copy of the program: the
// source tree's for the copy in its build folder, else, for a copy in
// <prefix>/bin, <prefix>/share/radad/startup.mk, wherever that prefix is.
char *Default_startup() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return QvStrDup(RADAD_INSTALL_PREFIX "/share/radad/startup.mk");
  exe[n] = '\0';
  char *slash = strrchr(exe, '/');
  if (slash == NULL) return QvStrDup(RADAD_INSTALL_PREFIX "/share/radad/startup.mk");
  *slash = '\0';  // exe is now the program's folder

  char built[PATH_MAX];
  errno = 0;
  const char *real = *RADAD_BUILD_DIR ? realpath(RADAD_BUILD_DIR, built) : NULL;
  if (real == NULL && errno == ENOMEM) No_ram();
  if (real != NULL && strcmp(built, exe) == 0) return QvStrDup(RADAD_STARTUP_DIR "/startup.mk");

  slash = strrchr(exe, '/');
  if (slash != NULL) *slash = '\0';  // the prefix: the folder above bin
  std::string path = std::string(exe) + "/share/radad/startup.mk";
  return QvStrDup(path.c_str());
}
