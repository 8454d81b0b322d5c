#include "utils/line_reader.h"

namespace tamrik {

LineRead ReadLine(std::istream& in, std::string& line, size_t max_bytes) {
  line.clear();
  bool read_any = false;
  bool too_long = false;
  char chunk[4096];
  while (true) {
    // Stops after the '\n', at the end of input, or with a full chunk (fail bit, no end).
    in.getline(chunk, sizeof(chunk));
    // A read error drops what the line held so far: it is not the line that was sent.
    if (in.bad()) return LineRead::kEnd;
    const size_t extracted = static_cast<size_t>(in.gcount());
    const bool newline = !in.fail() && !in.eof();
    const size_t stored = newline ? extracted - 1 : extracted;
    read_any = read_any || extracted > 0;
    if (!too_long && line.size() + stored > max_bytes) {
      too_long = true;
      std::string().swap(line);
    }
    if (!too_long) line.append(chunk, stored);
    if (newline) break;
    if (in.fail() && !in.eof() && !in.bad() && extracted == sizeof(chunk) - 1) {
      in.clear();
      continue;
    }
    // The end of input, after the last line's bytes or before any.
    if (!read_any) return LineRead::kEnd;
    break;
  }
  return too_long ? LineRead::kTooLong : LineRead::kLine;
}

}  // namespace tamrik
