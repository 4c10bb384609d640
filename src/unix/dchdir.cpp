// Changing the current directory; there are no drive letters on this platform.
#include "../radad.h"

#include <unistd.h>

int _dchdir(const char *path) { return chdir(path); }
