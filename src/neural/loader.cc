#include "neural/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

#include "build_info.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/files.h"
#include "utils/logging.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

constexpr size_t kInitialBufferBytes = 8388608;
// Beyond this a file is not a network but a decompression bomb; stop before memory runs out.
constexpr uint64_t kMaxDecompressedBytes = uint64_t{4} << 30;
// zlib takes lengths as unsigned int and refuses those above INT_MAX; read in pieces.
constexpr size_t kMaxPieceBytes = size_t{1} << 30;
constexpr uint32_t kVersion97_98_99 = 97098099;

uint32_t VersionCode(uint32_t major, uint32_t minor, uint32_t patch) {
  return (major * 1000u + minor) * 1000u + patch;
}

// Closes its descriptor when the scope ends.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The output buffer of a decompression: starts at 8 MiB and doubles whenever it is full.
class GrowingBuffer {
 public:
  GrowingBuffer() { Resize(kInitialBufferBytes); }

  char* FreeSpace() { return bytes_.data() + used_; }
  size_t FreeBytes() const { return bytes_.size() - used_; }
  void Commit(size_t count) { used_ += count; }

  void MakeRoom() {
    if (FreeBytes() > 0) return;
    const uint64_t doubled = uint64_t{bytes_.size()} * 2;
    if (bytes_.size() >= kMaxDecompressedBytes ||
        doubled > std::numeric_limits<size_t>::max() / 2) {
      throw Exception("The file is too large: over 4 GiB when decompressed.");
    }
    Resize(static_cast<size_t>(doubled));
  }

  std::string Take() {
    bytes_.resize(used_);
    return std::move(bytes_);
  }

 private:
  void Resize(size_t size) {
    try {
      bytes_.resize(size);
    } catch (const std::bad_alloc&) {
      throw Exception("out of memory");
    } catch (const std::length_error&) {
      throw Exception("out of memory");
    }
  }

  std::string bytes_;
  size_t used_ = 0;
};

// Everything a zlib gzip reader gives, in pieces that zlib accepts.
std::string ReadAllGz(gzFile file) {
  std::optional<GrowingBuffer> buffer;
  // Every failure closes the reader, and with it the descriptor it owns.
  try {
    buffer.emplace();
    while (true) {
      buffer->MakeRoom();
      const unsigned request = static_cast<unsigned>(std::min(buffer->FreeBytes(), kMaxPieceBytes));
      const int got = gzread(file, buffer->FreeSpace(), request);
      if (got < 0) {
        int error = Z_OK;
        const char* text = gzerror(file, &error);
        throw Exception(error == Z_MEM_ERROR ? "out of memory" : text);
      }
      buffer->Commit(static_cast<size_t>(got));
      if (static_cast<unsigned>(got) < request) break;
    }
  } catch (...) {
    gzclose(file);
    throw;
  }
  // A stream that ends early is not an error for gzread, only for the state it leaves.
  int error = Z_OK;
  gzerror(file, &error);
  const int close_status = gzclose(file);
  if (error == Z_BUF_ERROR || close_status == Z_BUF_ERROR) {
    throw Exception("The file is truncated.");
  }
  return buffer->Take();
}

// Inflates gzip members held in memory, as the gzip reader would: members one after another,
// anything after the last one that does not begin another member is dropped.
std::string InflateGzipBytes(std::string_view input) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw Exception("out of memory");
  GrowingBuffer buffer;
  const unsigned char* next = reinterpret_cast<const unsigned char*>(input.data());
  size_t left = input.size();
  auto fail = [&](const std::string& message) {
    inflateEnd(&stream);
    throw Exception(message);
  };
  while (true) {
    buffer.MakeRoom();
    const size_t in_piece = std::min(left, kMaxPieceBytes);
    const size_t out_piece = std::min(buffer.FreeBytes(), kMaxPieceBytes);
    stream.next_in = const_cast<unsigned char*>(next);
    stream.avail_in = static_cast<uInt>(in_piece);
    stream.next_out = reinterpret_cast<unsigned char*>(buffer.FreeSpace());
    stream.avail_out = static_cast<uInt>(out_piece);
    const int status = inflate(&stream, Z_NO_FLUSH);
    const size_t consumed = in_piece - stream.avail_in;
    next += consumed;
    left -= consumed;
    buffer.Commit(out_piece - stream.avail_out);
    if (status == Z_STREAM_END) {
      if (left >= 2 && next[0] == 0x1f && next[1] == 0x8b) {
        inflateReset(&stream);
        continue;
      }
      break;
    }
    if (status == Z_MEM_ERROR) fail("out of memory");
    if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_STREAM_ERROR) {
      fail(stream.msg != nullptr ? stream.msg : "invalid compressed data");
    }
    // No progress possible: the input ended inside a member.
    if (status == Z_BUF_ERROR || (left == 0 && stream.avail_out > 0)) {
      fail("The file is truncated.");
    }
  }
  inflateEnd(&stream);
  return buffer.Take();
}

// Reads exactly `count` bytes from `offset`, in pieces.
std::string ReadExactly(int fd, uint64_t offset, uint64_t count) {
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(count));
  } catch (const std::exception&) {
    throw Exception("out of memory");
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t piece = std::min(bytes.size() - done, kMaxPieceBytes);
    const ssize_t got = ::pread(fd, bytes.data() + done, piece, static_cast<off_t>(offset + done));
    if (got <= 0) throw Exception("The file is truncated.");
    done += static_cast<size_t>(got);
  }
  return bytes;
}

uint32_t LittleEndian32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value |= uint32_t{static_cast<uint8_t>(bytes[offset + i])} << (8 * i);
  return value;
}

// The payload after the program's own bytes: exactly its L bytes, never the trailer, and gzip
// payloads inflated in memory.
std::string ReadEmbeddedPayload(int fd, uint64_t file_size) {
  if (file_size < 8) throw Exception("No embedded file detected.");
  const std::string trailer = ReadExactly(fd, file_size - 8, 8);
  const uint64_t length = LittleEndian32(trailer, 0);
  if (LittleEndian32(trailer, 4) != kEmbeddedWeightsMagic || length + 8 > file_size) {
    throw Exception("No embedded file detected.");
  }
  std::string payload = ReadExactly(fd, file_size - 8 - length, length);
  if (payload.size() >= 2 && static_cast<uint8_t>(payload[0]) == 0x1f &&
      static_cast<uint8_t>(payload[1]) == 0x8b) {
    return InflateGzipBytes(payload);
  }
  return payload;
}

bool StartsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// Whether the text begins, after optional white space, with a decimal integer equal to 2.
bool LooksLikeTextWeights(const std::string& head) {
  const char* begin = head.c_str();
  char* end = nullptr;
  const long value = std::strtol(begin, &end, 10);
  return end != begin && value == 2;
}

}  // namespace

std::string ReadGzipFile(const std::string& path) {
  return ReadGzipFile(path, CommandLineArgs::ProgramPath());
}

std::string ReadGzipFile(const std::string& path, const std::string& program_path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    throw Exception("Cannot read weights from " + path);
  }
  if (path == program_path) return ReadEmbeddedPayload(file.fd, uint64_t(status.st_size));

  const int gz_fd = ::dup(file.fd);
  gzFile gz = gz_fd < 0 ? nullptr : gzdopen(gz_fd, "rb");
  if (gz == nullptr) {
    if (gz_fd >= 0) ::close(gz_fd);
    throw Exception("Cannot process file " + path);
  }
  return ReadAllGz(gz);
}

pbtamrik::Net ReadWeightsFile(const std::string& path) {
  const std::string bytes = ReadGzipFile(path);
  if (bytes.size() < 2) throw Exception("Invalid weight file: too small.");
  if (StartsWith(bytes, "1\n")) throw Exception("Invalid weight file: no longer supported.");
  if (StartsWith(bytes, "2\n")) {
    throw Exception(
        "Text format weights files are no longer supported. Use a command line tool to convert "
        "it to the new format.");
  }
  return DecodeWeights(bytes);
}

pbtamrik::Net DecodeWeights(std::string_view bytes) {
  pbtamrik::Net net;
  net.Clear();
  net.ReadWire(bytes);
  if (net.magic != kWeightsMagic) throw Exception("Invalid weight file: bad header.");

  const pbtamrik::EngineVersion& version = net.required_version;
  const std::string version_text =
      VersionText(static_cast<int>(version.major), static_cast<int>(version.minor),
                  static_cast<int>(version.patch), "", build_info::kBuildId);

  pbtamrik::NetworkFormat& format = net.format.network_format;
  if (!net.format.has_network_format || format.network == 1 || format.network == 2) {
    const bool had_format = net.format.has_network_format;
    net.has_format = true;
    net.format.has_network_format = true;
    if (!had_format) {
      format.input = 1;
      format.has_input = true;
      format.output = 1;
      format.has_output = true;
      format.network = 3;
    } else {
      format.network = format.network == 1 ? 3 : 4;
    }
    format.has_network = true;
    format.policy = 1;
    format.has_policy = true;
    format.value = 1;
    format.has_value = true;
  }

  const uint32_t code = VersionCode(version.major, version.minor, version.patch);
  const uint32_t own_code =
      VersionCode(build_info::kVersionMajor, build_info::kVersionMinor, build_info::kVersionPatch);
  if (code > own_code && code != kVersion97_98_99) {
    throw Exception("Invalid weight file: vardel version >= " + version_text + " required.");
  }
  if (net.format.weights_encoding != 1) {
    throw Exception("Invalid weight file: unsupported encoding.");
  }
  return net;
}

std::string ScanForWeights() { return ScanForWeightsIn(CommandLineArgs::ProgramDirectory()); }

std::string ScanForWeightsIn(const std::string& directory) {
  // (modification time, path), tried newest first and, at equal times, greater path first.
  std::vector<std::tuple<uint64_t, std::string>> candidates;
  for (const std::string& dir : {directory, directory + "/networks"}) {
    for (const std::string& name : ListDirectoryFiles(dir)) {
      const std::string path = dir + "/" + name;
      if (FileSizeOf(path) < 500000) continue;
      candidates.emplace_back(FileModificationTime(path), path);
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a > b; });

  for (const auto& [time, path] : candidates) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) continue;
    char head[256];
    const int got = gzread(file, head, sizeof(head));
    gzclose(file);
    if (got < 0) continue;
    const std::string bytes(head, static_cast<size_t>(got));
    if (LooksLikeTextWeights(bytes)) {
      StderrLogMessage(__FILE__, 220) << "Found txt network file: " << path;
      return path;
    }
    if (bytes.size() >= 5 && LittleEndian32(bytes, 1) == kWeightsMagic) {
      StderrLogMessage(__FILE__, 230) << "Found pb network file: " << path;
      return path;
    }
  }
  LogMessage(__FILE__, 235) << "Network weights file not found.";
  return "";
}

}  // namespace tamrik
