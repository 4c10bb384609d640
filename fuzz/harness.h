// Shared set-up of the fuzz targets: a scratch folder, exits turned into
// returns to the fuzzer, and no command run or file written outside the folder.
#ifndef RADAD_FUZZ_HARNESS_H
#define RADAD_FUZZ_HARNESS_H

#include "radad.h"

#include <string>

// Thrown in place of exit() while an input is being processed.
struct Fuzz_exit {
  int status;
};

// Makes the scratch folder, enters it and sets up the program as at start-up;
// the fuzzer's arguments tell where it writes its findings.
void Fuzz_init(int argc, char **argv);

// Runs fn on one input; an exit() of the program returns here.
template <typename F> void Fuzz_run(F fn);

// Writes data to file name in the scratch folder.
void Fuzz_write_file(const char *name, const uint8_t *data, size_t size);

// Puts the shared state back after one input: files closed, the switches,
// conditionals and parser state as set up, the scratch folder entered again.
void Fuzz_reset();

extern int Fuzz_active;  // exit() throws Fuzz_exit while set

// Start and end of one input; stack_base lies above the input's frames.
void Fuzz_begin(char *stack_base);
void Fuzz_end();

template <typename F> void Fuzz_run(F fn) {
  char base;
  Fuzz_begin(&base);
  try {
    fn();
  } catch (const Fuzz_exit &) {
  }
  Fuzz_end();
}

#endif
