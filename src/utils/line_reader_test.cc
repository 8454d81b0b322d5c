#include "utils/line_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tamrik {
namespace {

// What ReadLine gives for the whole input: a line's text, or "<too long>".
std::vector<std::string> Lines(const std::string& input, size_t max_bytes) {
  std::istringstream in(input);
  std::vector<std::string> lines;
  std::string line;
  for (LineRead read; (read = ReadLine(in, line, max_bytes)) != LineRead::kEnd;) {
    // Nothing of a dropped line is kept.
    lines.push_back(read == LineRead::kLine ? line : line.empty() ? "<too long>" : "<kept>");
  }
  return lines;
}

TEST(ReadLine, LinesUpToTheLimit) {
  using Lines_ = std::vector<std::string>;
  const std::string k4096(4096, 'k');
  const struct {
    std::string input;
    size_t max_bytes;
    Lines_ lines;
  } cases[] = {
      {"", 10, {}},
      {"\n", 10, {""}},
      {"a\n\nb", 10, {"a", "", "b"}},
      {"a\r\n", 10, {"a\r"}},
      {std::string("a\0b\n", 4), 10, {std::string("a\0b", 3)}},
      // Exactly the limit is a line; one byte more is dropped whole, and reading goes on.
      {"12345\n123456\nnext\n", 5, {"12345", "<too long>", "next"}},
      {"123456", 5, {"<too long>"}},
      {"123456\n", 5, {"<too long>"}},
      // Lines across the reader's internal chunks of 4096 bytes.
      {k4096 + "\n" + k4096 + "x\nend", 10000, {k4096, k4096 + "x", "end"}},
      {std::string(4095, 'k') + "\n", 10000, {std::string(4095, 'k')}},
      {std::string(20000, 'k') + "\nend\n", 10000, {"<too long>", "end"}},
      {std::string(20000, 'k') + "\nend\n", 20000, {std::string(20000, 'k'), "end"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(c.input, c.max_bytes), c.lines)
        << "input of " << c.input.size() << " bytes, limit " << c.max_bytes;
  }
}

// Far more bytes than the limit without a newline: read through, never held.
TEST(ReadLine, EndlessLineIsDropped) {
  std::istringstream in("isready" + std::string(size_t{3} << 20, 'a') + "\nisready\n");
  std::string line;
  EXPECT_EQ(ReadLine(in, line, size_t{1} << 20), LineRead::kTooLong);
  EXPECT_LT(line.capacity(), size_t{2} << 20);
  EXPECT_EQ(ReadLine(in, line, size_t{1} << 20), LineRead::kLine);
  EXPECT_EQ(line, "isready");
  EXPECT_EQ(ReadLine(in, line, size_t{1} << 20), LineRead::kEnd);
}

}  // namespace
}  // namespace tamrik
