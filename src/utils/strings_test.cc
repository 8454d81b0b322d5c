#include "utils/strings.h"

#include <gtest/gtest.h>

namespace tamrik {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitWords, DropsAllWhiteSpace) {
  EXPECT_EQ(SplitWords("  go \t wtime  100\r"), (Lines{"go", "wtime", "100"}));
  EXPECT_TRUE(SplitWords(" \t ").empty());
}

TEST(VersionText, JoinsTripleAndBuild) {
  EXPECT_EQ(VersionText(1, 0, 0, "", "abc123"), "1.0.0+abc123");
  EXPECT_EQ(VersionText(0, 31, 2, "rc1", "x"), "0.31.2-rc1+x");
}

}  // namespace
}  // namespace tamrik
