// Library members: their time stamps and touches fall back to the library file itself.
#include "../radad.h"

// A member's time is its library's, in whole seconds as an archive records
// its members' times: the start of the library's second.  The library was
// written after its members, so a file of that same second may be newer than
// the member, and counting it newer remakes the library rather than wrongly
// keeping it.
ftime_t seek_arch(const char *name, const char *lib) {
  static int warned = 0;
  (void)name;
  if (!warned && !(Glob_attr & AT_SILENT)) {
    warned = 1;
    Warning("Can't extract library member timestamp;\n   \tusing library timestamp instead.");
  }
  ftime_t t = Do_stat(lib, nullptr, nullptr, TRUE);
  return t == 0 ? 0 : Ftime_from_seconds(Ftime_seconds(t));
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
