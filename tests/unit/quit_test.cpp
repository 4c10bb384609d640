// Diagnostics: the message layout and when messages are shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <string>
#include <thread>

#include "globals_guard.h"
#include "radad.h"

namespace {

// Captures standard error and compares whole messages, so the layout of program name, position,
// severity and text is fixed to the character. SetUp turns warnings on and Continue off; each test
// then changes only the switch it is about. Tests that call Error set Continue first, so that the
// call returns and the captured text can be read.
struct DriverQuit : ::testing::Test {
  Globals_guard guard_;
  void SetUp() override {
    Pname = (char *)"radad";
    Glob_attr = 0;
    Continue = FALSE;
    _warn = 1;
  }
};

TEST_F(DriverQuit, WarningWithoutOpenFileHasNoPosition) {
  testing::internal::CaptureStderr();
  Warning("Macro '%s' redefined after use", "A");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "radad:  Warning -- Macro 'A' redefined after use\n");
}

TEST_F(DriverQuit, WarningsAreSilencedGloballyOrWhileSwitchedOff) {
  Glob_attr = AT_SILENT;
  testing::internal::CaptureStderr();
  Warning("quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  Glob_attr = 0;
  // _warn is a second switch, enough by itself to silence a warning while Glob_attr is clear.
  _warn = 0;
  testing::internal::CaptureStderr();
  Warning("quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DriverQuit, ErrorUnderContinueReturnsAndIsShownEvenWhenSilent) {
  Continue = TRUE;
  // AT_SILENT hides warnings but not errors.
  Glob_attr = AT_SILENT;
  testing::internal::CaptureStderr();
  Error("bad %d", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "radad:  Error -- bad 7\n");
}

TEST_F(DriverQuit, HintGoesOutWithItsMessageOnly) {
  Continue = TRUE;
  testing::internal::CaptureStderr();
  Hint("do %s", "this");
  Error("bad");
  Error("again");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "radad:  Error -- bad\n    do this\nradad:  Error -- again\n");

  // A warning that is not shown takes its hint with it.
  _warn = 0;
  testing::internal::CaptureStderr();
  Hint("never shown");
  Warning("quiet");
  _warn = 1;
  Error("loud");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "radad:  Error -- loud\n");
}

TEST_F(DriverQuit, WarningAfterErrorStillReadsAsWarning) {
  Continue = TRUE;
  testing::internal::CaptureStderr();
  Error("e");
  Warning("w");
  Error("e");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "radad:  Error -- e\nradad:  Warning -- w\nradad:  Error -- e\n");
}

TEST_F(DriverQuit, MessageInsideMakefileNamesFileAndLine) {
  char path[] = "quit_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_NE(Openfile(path, FALSE, FALSE), nullptr);
  // Set after Openfile, since opening a file starts the count at 0.
  Line_number = 12;
  Continue = TRUE;
  testing::internal::CaptureStderr();
  Error("oops");
  std::string err = testing::internal::GetCapturedStderr();
  // Closed before the comparison, so the file is off the stack and removed even when the check
  // fails.
  Closefile();
  unlink(path);
  EXPECT_EQ(err, std::string("radad:  ") + path + ":  line 12:  Error -- oops\n");
}

// A failed operator new ends in No_ram; a second failure while the run is
// torn down (here at the exit) ends it at once, the message written once.
TEST_F(DriverQuit, NoRamEndsTheRunOnceThoughTheTeardownRunsOutToo) {
  EXPECT_EXIT(
      {
        Prepare_no_ram();
        atexit([] { std::get_new_handler()(); });
        std::get_new_handler()();
      },
      ::testing::ExitedWithCode(255), "^radad:  Error -- No more memory\n$");
}

// In a thread beside the main one No_ram throws for the thread to catch; the
// main thread then ends the run.
TEST_F(DriverQuit, NoRamOfAHelperThreadEndsTheRunFromTheMainThread) {
  EXPECT_EXIT(
      {
        static bool caught = false;
        std::vector<std::thread> pool;
        Start_threads(pool, 1, [] {
          try {
            No_ram();
          } catch (const std::bad_alloc &) {
            caught = true;
          }
        });
        for (std::thread &t : pool) t.join();
        if (!caught) exit(3);
        Check_ram();
        exit(4);
      },
      ::testing::ExitedWithCode(255), "^radad:  Error -- No more memory\n$");
}

// The main line of work carried on a fresh stack (a deep chain of targets)
// ends the run itself, as on the main thread.
TEST_F(DriverQuit, NoRamOnAFreshStackEndsTheRunThere) {
  EXPECT_EXIT(
      {
        Call_on_new_stack([](void *) { No_ram(); }, nullptr, (size_t)1 << 20);
        exit(4);
      },
      ::testing::ExitedWithCode(255), "^radad:  Error -- No more memory\n$");
}

TEST_F(DriverQuit, FatalIgnoresContinueAndExitsWith255) {
  Continue = TRUE;
  // Runs in a child process, so the exit does not end the test program.
  EXPECT_EXIT(Fatal("No target"), ::testing::ExitedWithCode(255), "radad:  Error -- No target");
}

}  // namespace
