#include "../radad.h"
