// Library members: their time stamps and touches fall back to the library file itself.
#include "../radad.h"

ftime_t seek_arch(const char *name, const char *lib) {
  static int warned = 0;
  (void)name;
  if (!warned && !(Glob_attr & AT_SILENT)) {
    warned = 1;
    Warning("Can't extract library member timestamp;\n   \tusing library timestamp instead.");
  }
  return Do_stat(lib, nullptr, nullptr, TRUE);
}

int touch_arch(const char *name, const char *lib) {
  static int warned = 0;
  (void)name;
  if (!warned && !(Glob_attr & AT_SILENT)) {
    warned = 1;
    Warning("Can't update library member timestamp;\n   \ttouching library instead.");
  }
  return Do_touch(lib, nullptr, nullptr);
}
