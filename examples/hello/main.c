/* The example program: prints one greeting. */
#include <stdio.h>
#include "greet.h"
#include "defaults.h"

int main(int argc, char **argv)
{
   puts(greeting(argc > 1 ? argv[1] : DEFAULT_WHO));
   return 0;
}
