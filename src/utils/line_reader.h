// Reading a stream line by line with a bound on what one line may hold.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace tamrik {

// Far above any real line of the program's inputs (a "position" line of thousands of moves, a
// PGN line), and far below what would exhaust memory.
inline constexpr size_t kMaxLineBytes = size_t{4} << 20;

enum class LineRead {
  kLine,
  // The line held more than the limit; it was read to its end and dropped.
  kTooLong,
  // Nothing more can be read: end of input, or a read error (the stream's bad bit).
  kEnd,
};

// The next line without its '\n', as std::getline reads it, but never holding more than
// `max_bytes` bytes: a longer line is consumed through its end and reported, `line` left empty.
LineRead ReadLine(std::istream& in, std::string& line, size_t max_bytes = kMaxLineBytes);

}  // namespace tamrik
