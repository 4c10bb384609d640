// Unit tests of a command's result: what -k, ignores and .SILENT report and
// count, and which target files a failed or interrupted recipe removes.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "radad.h"

namespace {

// A scratch folder per test, entered for its duration; a failure stops the run
// unless a test sets -k.
using CompletionTest = Run_folder_test;

TEST_F(CompletionTest, ContinuedFailureIsCountedMarkedAndReported) {
  Continue = 1;
  Verbose = VB_MAKE;
  CELLPTR t = cell("x");
  testing::internal::CaptureStderr();
  Handle_result(1 << 8, 0, 0, t);
  Handle_result(9, 0, 0, t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "radad:  Error code 1, while making 'x' (Ignored,Continuing)\n"
            "radad:  Error code 137, while making 'x' (Ignored,Continuing)\n");
  EXPECT_TRUE(t->ce_attr & AT_CMD_FAILED);
  EXPECT_EQ(Error_count, 2);
}

TEST_F(CompletionTest, FailureUnderGlobalSilentStillMarksAndCounts) {
  Continue = 1;
  Verbose = VB_MAKE;
  Glob_attr = AT_SILENT;
  CELLPTR t = cell("x");
  testing::internal::CaptureStderr();
  Handle_result(2 << 8, 0, 0, t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(t->ce_attr & AT_CMD_FAILED);
  EXPECT_EQ(Error_count, 1);
}

TEST_F(CompletionTest, IgnoredFailureIsNeitherMarkedNorCounted) {
  CELLPTR t = cell("x");
  for (int k = 0; k < 2; k++) {
    Continue = k;
    testing::internal::CaptureStderr();
    Handle_result(1 << 8, 1, 0, t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no -v: silent
  }
  EXPECT_FALSE(t->ce_attr & AT_CMD_FAILED);
  EXPECT_EQ(Error_count, 0);
  Handle_result(0, 0, 0, t);
  EXPECT_EQ(Error_count, 0);
}

// Which files a failure under -k removes: only those the recipe left behind, unless
// the user protected them; .ERRREMOVE always.
TEST_F(CompletionTest, FailedRecipeRemovesOnlyTheFilesItChanged) {
  Continue = 1;
  struct Row {
    const char *name;
    t_attr attr;
    bool before;  // the file's time stamp was taken before the recipe
    int ignore;
    bool removed;
  } rows[] = {
      {"untouched", 0, true, 0, false},
      {"new", 0, false, 0, true},
      {"old_auto_precious", AT_PRECIOUS | AT_AUTO_PRECIOUS, false, 0, true},
      {"user_precious", AT_PRECIOUS, false, 0, false},
      {"ignored", 0, false, 1, false},
      {"errremove", AT_ERRREMOVE | AT_PRECIOUS, true, 1, true},
  };
  for (const Row &r : rows) {
    write(r.name, 1000000);
    CELLPTR t = cell(r.name);
    t->ce_attr = r.attr;
    t->ce_time = r.before ? Ftime_from_seconds(1000000) : 0;
    testing::internal::CaptureStderr();
    Handle_result(1 << 8, r.ignore, 0, t);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exists(r.name), !r.removed) << r.name;
    // -k names a failure it did not ignore
    std::string named = r.ignore ? "" : "radad:  Error code 1, while making '" + std::string(r.name) + "' (Ignored,Continuing)\n";
    EXPECT_EQ(err, named + (r.removed ? "radad:  '" + std::string(r.name) + "' removed.\n" : "")) << r.name;
  }
}

TEST_F(CompletionTest, InterruptedRecipeRemovesItsTargetSilently) {
  write("t", 1000000);
  CELLPTR t = cell("t");
  testing::internal::CaptureStderr();
  Handle_result(-1, 0, 1, t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(exists("t"));
}

}  // namespace
