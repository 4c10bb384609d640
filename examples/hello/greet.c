/* Builds the greeting the example program prints. */
#include <stdio.h>
#include "greet.h"

const char *greeting(const char *who)
{
   static char buf[128];
   snprintf(buf, sizeof buf, "Hello, %s, from a program built by radad.", who);
   return buf;
}
