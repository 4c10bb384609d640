// A scratch folder for each test, entered for its duration and removed after.
#ifndef RADAD_SCRATCH_FOLDER_H
#define RADAD_SCRATCH_FOLDER_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
};

#endif
