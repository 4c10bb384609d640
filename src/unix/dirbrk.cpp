// dirbrk: the root-path test for this platform.
#include "../radad.h"

// 1 when name is an absolute path, that is it starts with "/".
int If_root_path(const char *name) { return name != NULL && name[0] == '/'; }
