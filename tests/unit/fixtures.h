// Shared fixtures of the unit tests: loose cells, expansion, makefile text
// read into the graph, and scratch folders.
#ifndef RADAD_FIXTURES_H
#define RADAD_FIXTURES_H

#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "globals_guard.h"
#include "radad.h"

// A cell that is in no table, for graph tests that must not fill Defs.
inline CELLPTR Loose_cell(const std::string &name) {
  CELLPTR cp;
  TALLOC(cp, 1, CELL);
  HASHPTR hp;
  TALLOC(hp, 1, HASH);
  hp->ht_name = QvStrDup(name.c_str());
  cp->ce_name = hp;
  cp->ce_fname = hp->ht_name;
  cp->ce_all.cl_prq = cp;
  return cp;
}

// Expansion with the usual escape and directory characters, warnings on and
// errors stopping the run.
class Expansion_test : public ::testing::Test {
 protected:
  Globals_guard guard_;
  void SetUp() override {
    static char name[] = "radad", backslash[] = "\\", breaks[] = "/\\:";
    Pname = name;
    Escape_char = backslash;
    DirBrkStr = breaks;
    If_expand = 0;
    Readenv = 0;
    Verbose = 0;
    Continue = 0;
    _warn = 1;
  }
  // Define macro name as value (stored for expansion at use).
  static HASHPTR Def(const char *name, const char *value, int flags = 0) {
    std::string v = value;
    return Def_macro(name, &v[0], flags | MF_OVERRIDE | MF_QUIET_REDEF);
  }
  // The expansion of src.
  static std::string X(const char *src) {
    char *e = Expand(src);
    std::string r = e;
    free(e);
    return r;
  }
};

// Makes the root cells and built-in macros, once per process.
inline bool Start_once() {
  static char name[] = "radad";
  static bool started = false;
  if (!started) {
    char *argv[] = {name, nullptr};
    if (Root == nullptr) Prolog(1, argv);
    Create_macro_vars();
    started = true;
  }
  return started;
}

// Every test starts from the root cells and built-in macros (made once) and from
// switches and a line buffer of its own, whatever other tests left behind; the
// guard, made after the start-up, puts the switches back.
class Makefile_test : public ::testing::Test {
 protected:
  bool started_ = Start_once();
  Globals_guard guard_;
  std::vector<char> buf_;
  void SetUp() override {
    static char name[] = "radad";
    Pname = name;
    buf_.assign(2 * MIN_BUFFER_SIZE, '\0');
    Buffer = buf_.data();
    Buffer_size = (int)buf_.size();
    Continue = 0;
    Comment = 0;
    Verbose = 0;
    Glob_attr = 0;
    State = 0;
    Group = 0;
    Skip_to_eof = 0;
    Readenv = 0;
    Notabs = nullptr;
    Augmake = nullptr;
    _warn = 1;
  }
};

// Reads text as a makefile; false when its file could not be opened.  The
// file is removed as soon as it is open, before Parse, so that a death test
// whose child exits while parsing leaves nothing behind.
inline bool Parse_text(const std::string &text) {
  static int n = 0;
  std::string path = ::testing::TempDir() + "radad_mk_" + std::to_string(getpid()) + "_" +
                     std::to_string(++n) + ".mk";
  std::ofstream(path) << text;
  FILE *fp = Openfile(path.c_str(), FALSE, TRUE);
  remove(path.c_str());
  if (fp != nullptr) Parse(fp);
  return fp != nullptr;
}

// A scratch folder for each test, entered for its duration and removed after.
class Scratch_folder_test : public ::testing::Test {
 protected:
  std::string dir_, old_;  // the scratch folder, and the folder to return to
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "radad-testXXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    dir_ = tmpl;
    char buf[1024];
    old_ = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Writes a one-line file name whose times are t.
  static void write(const char *name, time_t t) {
    FILE *f = fopen(name, "w");
    fputs("x\n", f);
    fclose(f);
    struct utimbuf ut = {t, t};
    utime(name, &ut);
  }
  static bool exists(const char *name) { return access(name, F_OK) == 0; }
};

// A scratch folder with the switches of a run that reports quietly and stops
// at the first failure; the guard puts the switches back.
class Run_folder_test : public Scratch_folder_test {
 protected:
  Globals_guard guard_;
  void SetUp() override {
    static char name[] = "radad";
    Scratch_folder_test::SetUp();
    Pname = name;
    Continue = 0;
    Verbose = 0;
    Glob_attr = 0;
    Error_count = 0;
  }
  // A bare target cell whose file name is name.
  static CELLPTR cell(const char *name) { return Loose_cell(name); }
};

#endif
