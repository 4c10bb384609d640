// Makefile text read into the graph, for the tests of the modules that
// work on rules: the program started once, a line buffer and quiet switches.
#ifndef RADAD_MAKEFILE_TEXT_H
#define RADAD_MAKEFILE_TEXT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "globals_guard.h"
#include "radad.h"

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

// Reads text as a makefile; false when its file could not be opened.
inline bool Parse_text(const std::string &text) {
  static int n = 0;
  std::string path = ::testing::TempDir() + "radad_mk_" + std::to_string(getpid()) + "_" +
                     std::to_string(++n) + ".mk";
  std::ofstream(path) << text;
  FILE *fp = Openfile(path.c_str(), FALSE, TRUE);
  if (fp != nullptr) Parse(fp);
  remove(path.c_str());
  return fp != nullptr;
}

#endif
