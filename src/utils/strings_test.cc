#include "utils/strings.h"

#include <gtest/gtest.h>

namespace tamrik {
namespace {

using Lines = std::vector<std::string>;

std::string Word(size_t length, char letter = 'w') { return std::string(length, letter); }

TEST(WrapText, Table) {
  const struct {
    std::string text;
    Lines lines;
  } kCases[] = {
      {"", {""}},
      {"one two", {"one two"}},
      // 40 + 1 + 39 = 80 fits, 40 + 1 + 40 = 81 does not.
      {Word(40) + " " + Word(39, 'x'), {Word(40) + " " + Word(39, 'x')}},
      {Word(40) + " " + Word(40, 'x'), {Word(40), Word(40, 'x')}},
      // A word longer than a line gets a line of its own and is not cut.
      {Word(200) + " a", {Word(200), "a"}},
      {"a " + Word(200), {"a", Word(200)}},
      // Every line feed starts a paragraph; a trailing one leaves an empty last line.
      {"first\nsecond", {"first", "second"}},
      {"text\n", {"text", ""}},
      {"a\n\nb", {"a", "", "b"}},
      // Runs of spaces inside a line stay; spaces that start a paragraph go.
      {"a   b", {"a   b"}},
      {"   indented", {"indented"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(WrapText(c.text), c.lines) << c.text;
}

TEST(WrapText, RunOfSpacesCountsTowardsTheWidth) {
  // "a" + 3 spaces + 76 letters is exactly 80; one more letter moves the word down.
  EXPECT_EQ(WrapText("a   " + Word(76)), (Lines{"a   " + Word(76)}));
  EXPECT_EQ(WrapText("a   " + Word(77)), (Lines{"a  ", Word(77)}));
}

TEST(SplitBy, KeepsEmptyPieces) {
  EXPECT_EQ(SplitBy("a,,b", ","), (Lines{"a", "", "b"}));
  EXPECT_EQ(SplitBy("", ","), (Lines{""}));
  EXPECT_EQ(SplitBy(",a,", ","), (Lines{"", "a", ""}));
  EXPECT_EQ(SplitBy("a::b:c", "::"), (Lines{"a", "b:c"}));
}

TEST(SplitWords, DropsAllWhiteSpace) {
  EXPECT_EQ(SplitWords("  go \t wtime  100\r"), (Lines{"go", "wtime", "100"}));
  EXPECT_EQ(SplitWords("a\nb\vc\fd"), (Lines{"a", "b", "c", "d"}));
  EXPECT_TRUE(SplitWords(" \t ").empty());
  EXPECT_TRUE(SplitWords("").empty());
}

TEST(JoinStrings, SeparatorOnlyAfterNonEmptyResult) {
  EXPECT_EQ(JoinStrings({"", "", "x"}, ", "), "x");
  EXPECT_EQ(JoinStrings({"x", "", "y"}, ","), "x,,y");
  EXPECT_EQ(JoinStrings({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(JoinStrings({}, ","), "");
}

TEST(Trim, RemovesEveryKindOfWhiteSpace) {
  EXPECT_EQ(TrimBoth(" \t \t "), "");
  EXPECT_EQ(TrimBoth("\r\n\v\f x y \r\n"), "x y");
  EXPECT_EQ(TrimLeft("  x  "), "x  ");
  EXPECT_EQ(TrimRight("  x  "), "  x");
  EXPECT_EQ(TrimRight("x\r"), "x");
}

TEST(EqualsIgnoreCase, AsciiOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("SyzygyPath", "syzygypath"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("Threads", "Thread"));
  EXPECT_FALSE(EqualsIgnoreCase("a_b", "a-b"));
  // Bytes outside A-Z keep their case: "@" and "`" are not "A" and "a" shifted.
  EXPECT_FALSE(EqualsIgnoreCase("@", "`"));
  EXPECT_FALSE(EqualsIgnoreCase("\xC4", "\xE4"));
}

TEST(VersionText, JoinsTripleAndBuild) {
  EXPECT_EQ(VersionText(1, 0, 0, "", "abc123"), "1.0.0+abc123");
  EXPECT_EQ(VersionText(0, 31, 2, "rc1", "x"), "0.31.2-rc1+x");
}

}  // namespace
}  // namespace tamrik
