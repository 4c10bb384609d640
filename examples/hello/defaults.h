/* The name greeted when the program is given none. */
#ifndef DEFAULTS_H
#define DEFAULTS_H
#define DEFAULT_WHO "world"
#endif
