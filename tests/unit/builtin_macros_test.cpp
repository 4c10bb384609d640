// The built-in macros and their bindings to program variables.
#include <gtest/gtest.h>

#include <string>

#include "radad.h"

namespace {

// Checks what Create_macro_vars leaves behind: the macro entries, their flags and values, and the
// program variables bound to them. The suite makes that call once and the tests only read the
// results, so their order does not matter.
HASHPTR mac(const char *name) { return Get_name(name, Macs, FALSE); }

struct DriverBuiltins : ::testing::Test {
  // GoogleTest calls this once before the suite's first test, not before each one.
  static void SetUpTestSuite() {
    Pname = (char *)"radad";
    Create_macro_vars();
  }
};

TEST_F(DriverBuiltins, BoundMacrosCarryTheirKindAndInitialMark) {
  HASHPTR hp = mac("SHELL");
  ASSERT_NE(hp, nullptr);
  // Comparing the masked flags with the full set demands all four bits; a plain truth test would
  // pass with just one. Flags outside the mask are not checked.
  EXPECT_EQ(hp->ht_flag & (MF_BOUND_STR | MF_INITIAL | MF_QUIET_REDEF | MF_NO_EXPAND),
            MF_BOUND_STR | MF_INITIAL | MF_QUIET_REDEF | MF_NO_EXPAND);
  EXPECT_EQ(hp->ht_value, nullptr);
  EXPECT_EQ(Shell, nullptr);

  hp = mac(".SILENT");
  ASSERT_NE(hp, nullptr);
  EXPECT_TRUE(hp->ht_flag & MF_BOUND_MASK);
  EXPECT_EQ(hp->var.mv_mask, AT_SILENT);
  EXPECT_EQ(hp->var.val.mv_bvar, &Glob_attr);
  EXPECT_EQ(Glob_attr, 0u);

  EXPECT_TRUE(mac("MAKEDIR")->ht_flag & MF_PROTECTED);
  EXPECT_TRUE(mac("MAKEDIR")->ht_flag & MF_PRIVATE);
  EXPECT_STREQ(mac("MAKEVERSION")->ht_value, "4.10");
  EXPECT_NE(mac("PWD")->ht_value, mac("MAKEDIR")->ht_value);  // its own copy
  EXPECT_STREQ(mac("PWD")->ht_value, Makedir);
}

TEST_F(DriverBuiltins, LineBufferIsAllocatedByTheSecondMaxlinelength) {
  HASHPTR hp = mac("MAXLINELENGTH");
  ASSERT_NE(hp, nullptr);
  EXPECT_STREQ(hp->ht_value, "1024");
  // Zero means that neither flag is set.
  EXPECT_EQ(hp->ht_flag & (MF_PRIVATE | MF_INITIAL), 0);
  EXPECT_EQ(hp->ht_flag & (MF_BOUND_INT | MF_QUIET_REDEF | MF_NO_EXPAND),
            MF_BOUND_INT | MF_QUIET_REDEF | MF_NO_EXPAND);
  EXPECT_EQ(Buffer_size, MIN_BUFFER_SIZE);
  EXPECT_NE(Buffer, nullptr);
}

TEST_F(DriverBuiltins, NumbersAndSeparators) {
  EXPECT_EQ(Max_proc, 1);
  EXPECT_EQ(Max_proclmt, 100);
  EXPECT_EQ(DynamicNestLevel, 100);
  EXPECT_EQ(NameMax, 255);
  EXPECT_EQ(Prep, 0);
  EXPECT_STREQ(DirBrkStr, "/\\:");
  EXPECT_STREQ(Escape_char, "\\");
  EXPECT_STREQ(UseDirCache, "y");
  EXPECT_EQ(Shell_flags, nullptr);  // a single blank, trimmed away
  HASHPTR null = mac("NULL");
  ASSERT_NE(null, nullptr);
  EXPECT_EQ(null->ht_value, nullptr);
  // Unlike the macros above, this one is tied to no program variable of any kind.
  EXPECT_EQ(null->ht_flag & MF_BOUND_ANY, 0);
  EXPECT_TRUE(null->ht_flag & MF_PROTECTED);
}

}  // namespace
