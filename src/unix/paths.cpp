// paths: the root-path test for this platform.
#include "../radad.h"

// 1 when name starts with a directory-break character ("/" always counts);
// the empty name is not rooted.  There are no drive letters here.
int If_root_path(const char *name) {
  if (name == NULL || name[0] == '\0') return 0;
  return name[0] == '/' || (DirBrkStr != NULL && strchr(DirBrkStr, name[0]) != NULL);
}
