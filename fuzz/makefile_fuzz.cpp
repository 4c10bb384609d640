// Fuzz target: makefile text read and parsed as with -r; nothing is made.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  Fuzz_init(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Fuzz_write_file("input.mk", data, size);
  Fuzz_run([] {
    Parse(Openfile("input.mk", FALSE, TRUE));
    if (Nest_level != 0) Fatal("Missing .END for .IF");
  });
  return 0;
}
