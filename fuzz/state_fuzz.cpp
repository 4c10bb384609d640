// Fuzz target: the state-file reader, then a check, a kept key and a rewrite of the records.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  Fuzz_init(*argc, *argv);
  static char line[] = ".KEEP_STATE := input.state";
  // Names the same relative file that each input is written to, inside the scratch folder.
  Fuzz_run([] { Parse_macro(line, 0); });
  static char tname[] = "target";
  CELLPTR cp = Def_cell(tname);
  static char rline[] = "cc -o $@ $<";
  // Set once; every input that gets past Read_state hands this recipe to Check_state.
  cp->ce_recipe = Def_recipe(rline, NULL, FALSE, FALSE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Fuzz_write_file("input.state", data, size);
  Fuzz_run([] {
    Read_state();
    static char tname[] = "target";
    CELLPTR cp = Def_cell(tname);
    STRINGPTR recipes[1] = {cp->ce_recipe};
    Check_state(cp, recipes, 1);
    Commit_state(cp);  // as for a target that is then made
    Write_state();
  });
  Clear_state();
  return 0;
}
