// Reading a weights file into a checked message, and finding one when none is named.
#pragma once

#include <string>
#include <string_view>

#include "neural/weights_message.h"
#include "utils/exception.h"

namespace tamrik {

inline constexpr uint32_t kWeightsMagic = 0x2d9;
// The last four bytes of a program file that carries a weights file after its own bytes.
inline constexpr uint32_t kEmbeddedWeightsMagic = 0x21726156;

// Runs `body`, naming the file in front of the message of any error it raises (none of which
// names it already); an empty path names nothing.
template <typename Body>
auto NamingFile(const std::string& path, Body body) {
  try {
    return body();
  } catch (const Exception& e) {
    if (path.empty()) throw;
    throw Exception(path + ": " + e.what());
  }
}

// Reads, checks and decodes a weights file (gzip-compressed or plain, or appended to the
// program file when `path` is the program's own path).
pbtamrik::Net ReadWeightsFile(const std::string& path);

// The whole decompressed content of the file, or of the payload appended to the program file.
std::string ReadGzipFile(const std::string& path);
// The same with the program path given, so the appended-payload route can be tested.
std::string ReadGzipFile(const std::string& path, const std::string& program_path);

// Parses, checks the magic, the version and the encoding, and fills in the format codes that
// older files leave out.
pbtamrik::Net DecodeWeights(std::string_view bytes);

// The newest weights-looking file of the program's directory or its "networks" subdirectory;
// empty when there is none.
std::string ScanForWeights();
// The same search under another directory than the program's.
std::string ScanForWeightsIn(const std::string& directory);

}  // namespace tamrik
