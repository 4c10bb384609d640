// Entry point, command line, start-up order and the stack of open makefiles.
#include "radad.h"

#ifndef RADAD_NO_MAIN
int main() { return 0; }
#endif
