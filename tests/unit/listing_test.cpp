// The -p listing of single recipe lines.
#include <gtest/gtest.h>

#include <string>

#include "radad.h"

namespace {

// Dump_recipe prints to standard output, so the helper wraps the text in a STRING of its own,
// captures what is printed and returns it, checking on each call that the text was not altered.
std::string dumped(const char *text, t_attr attr) {
  STRING line = {};
  std::string copy(text);
  line.st_string = &copy[0];
  line.st_attr = attr;
  testing::internal::CaptureStdout();
  Dump_recipe(&line);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(copy, text);  // the stored text is left unchanged
  return out;
}

TEST(DriverDumpRecipe, PrefixesFollowTheFixedOrder) {
  EXPECT_EQ(dumped("echo hi", 0), "\techo hi\n");
  EXPECT_EQ(dumped("echo hi", AT_IGNORE | AT_SILENT), "\t@-echo hi\n");
  EXPECT_EQ(dumped("x", AT_SWAP | AT_USESHELL | AT_IGNORE | AT_SILENT), "\t@-+%x\n");
}

TEST(DriverDumpRecipe, EmbeddedNewlinesAreShownAsContinuations) {
  // The newline gains a backslash before it, and the second line gets no tab.
  EXPECT_EQ(dumped("a\nb", 0), "\ta\\\nb\n");
}

TEST(DriverDumpRecipe, NullLineWritesNothing) {
  testing::internal::CaptureStdout();
  Dump_recipe(nullptr);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
