// The built-in rule table, read before any makefile.
#include "../radad.h"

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
