#include "radad.h"
