// The switch character, taken from the environment variable SWITCHAR.
#include "../radad.h"

static char *_env_switchar = NULL;  // SWITCHAR, kept once found

// Returns the first character of SWITCHAR, or '-' when it is not set.
int getswitchar() {
  if (_env_switchar == NULL) _env_switchar = getenv("SWITCHAR");
  return _env_switchar ? *_env_switchar : '-';
}
