/* The example program: prints one greeting. */
#include <stdio.h>
#include "greet.h"

int main(int argc, char **argv)
{
   puts(greeting(argc > 1 ? argv[1] : "world"));
   return 0;
}
