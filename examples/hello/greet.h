/* Greeting text for the example program. */
#ifndef GREET_H
#define GREET_H
const char *greeting(const char *who);
#endif
