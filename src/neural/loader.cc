/*
 * Turns a weights file into a decoded and checked network message, and searches for a file to
 * load. The file is read whole, an appended payload is cut out if the path is the program's own,
 * gzip data is inflated into a growing buffer, and the result is decoded, moved to current format
 * codes and checked. Errors about content are thrown without a path and get it from NamingFile, so
 * one that already has it must be raised outside that wrapper. The search looks only at the head
 * of each candidate, so loading can still refuse its choice.
 */
#include "neural/loader.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <tuple>
#include <vector>

#include "build_info.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/files.h"
#include "utils/logging.h"
#include "utils/read_only_file.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

constexpr size_t kInitialBufferBytes = 8388608;
// Beyond this a file is not a network (a decompression bomb, a disk image): stop before memory
// runs out.
constexpr uint64_t kMaxDecompressedBytes = uint64_t{4} << 30;
// zlib takes lengths as unsigned int and refuses those above INT_MAX; read in pieces.
constexpr size_t kMaxPieceBytes = size_t{1} << 30;
// The value of VersionCode(97, 98, 99): (97 * 1000 + 98) * 1000 + 99. DecodeWeights accepts it
// even when it is above the program's own code.
constexpr uint32_t kVersion97_98_99 = 97098099;

// Packs a version so that codes compare as versions do while minor and patch stay below 1000:
// 1.2.3 gives 1002003, which is less than 1.3.0 with 1003000.
uint32_t VersionCode(uint32_t major, uint32_t minor, uint32_t patch) {
  return (major * 1000u + minor) * 1000u + patch;
}

// The output buffer of a decompression: starts at 8 MiB and doubles whenever it is full.
class GrowingBuffer {
 public:
  GrowingBuffer() { Resize(kInitialBufferBytes); }

  // The pointer is good only until the next MakeRoom, which may move the storage.
  char* FreeSpace() { return bytes_.data() + used_; }
  size_t FreeBytes() const { return bytes_.size() - used_; }
  // Counts bytes already written at FreeSpace; count must not exceed FreeBytes, or the subtraction
  // there would wrap.
  void Commit(size_t count) { used_ += count; }

  void MakeRoom() {
    if (FreeBytes() > 0) return;
    // Doubled in 64 bits, so the product cannot wrap before it is compared. With a 64-bit size_t,
    // nine doublings lead from 8 MiB to 4 GiB, and a buffer full at that size is refused.
    const uint64_t doubled = uint64_t{bytes_.size()} * 2;
    if (bytes_.size() >= kMaxDecompressedBytes ||
        doubled > std::numeric_limits<size_t>::max() / 2) {
      throw Exception("The file is too large: over 4 GiB when decompressed.");
    }
    Resize(static_cast<size_t>(doubled));
  }

  std::string Take() {
    // Cuts off the unused tail. The storage is then moved out while used_ keeps its old value, so
    // this has to be the last call on the buffer.
    bytes_.resize(used_);
    return std::move(bytes_);
  }

 private:
  void Resize(size_t size) {
    // NamingFile catches only Exception, so the standard library's errors are translated here to
    // reach the user with the file's name.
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

bool IsGzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0x1f &&
         static_cast<uint8_t>(bytes[1]) == 0x8b;
}

// Ends an inflate stream however its scope is left.
struct InflateStream {
  InflateStream() {
    // Adding 16 to the window bits makes zlib expect a gzip header and check the gzip trailer. If
    // this throws, the destructor does not run, as the object was never complete.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw Exception("out of memory");
  }
  // A copy would end the same zlib state twice.
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  ~InflateStream() { inflateEnd(&stream); }
  // Zeroed before the constructor body runs: null allocator fields tell zlib to use its default
  // ones.
  z_stream stream{};
};

// Inflates the gzip members of a file's bytes, as the gzip tools read them: members one after
// another, and anything after the last one that does not begin another member dropped. A
// member cut short anywhere, its trailer included, is an error: never a shorter network.
std::string InflateGzipBytes(std::string_view input) {
  InflateStream inflater;
  z_stream& stream = inflater.stream;
  GrowingBuffer buffer;
  const unsigned char* next = reinterpret_cast<const unsigned char*>(input.data());
  size_t left = input.size();
  while (true) {
    // Ensures there is output space, so a later Z_BUF_ERROR can only mean that input is lacking.
    // The stream's pointers are set again in every round because this call may move the buffer.
    buffer.MakeRoom();
    const size_t in_piece = std::min(left, kMaxPieceBytes);
    const size_t out_piece = std::min(buffer.FreeBytes(), kMaxPieceBytes);
    stream.next_in = const_cast<unsigned char*>(next);
    stream.avail_in = static_cast<uInt>(in_piece);
    stream.next_out = reinterpret_cast<unsigned char*>(buffer.FreeSpace());
    stream.avail_out = static_cast<uInt>(out_piece);
    const int status = inflate(&stream, Z_NO_FLUSH);
    // avail_in and avail_out now hold what was left over, so the differences are the bytes really
    // read and written in this round.
    const size_t consumed = in_piece - stream.avail_in;
    next += consumed;
    left -= consumed;
    buffer.Commit(out_piece - stream.avail_out);
    if (status == Z_STREAM_END) {
      if (!IsGzip(std::string_view(reinterpret_cast<const char*>(next), left))) break;
      // Prepares for the next member but keeps zlib's memory; its output is appended to what the
      // buffer already holds.
      inflateReset(&stream);
      continue;
    }
    if (status == Z_MEM_ERROR) throw Exception("out of memory");
    if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_STREAM_ERROR) {
      throw Exception(stream.msg != nullptr ? stream.msg : "invalid compressed data");
    }
    // No progress possible: the input ended inside a member.
    if (status == Z_BUF_ERROR || (left == 0 && stream.avail_out > 0)) {
      // Input that has run out is not enough by itself: with the output piece full, zlib may still
      // hold data, so the loop goes round once more. Spare output space shows that nothing is
      // pending and the end of the member is missing.
      throw Exception("The file is truncated.");
    }
  }
  return buffer.Take();
}

// The caller must make sure that offset + 4 bytes exist. The bytes d9 02 00 00 give 0xd9 + (0x02
// << 8) = 0x2d9. The cast to uint8_t matters where char is signed, as 0xd9 would otherwise extend
// into the higher bits.
uint32_t LittleEndian32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value |= uint32_t{static_cast<uint8_t>(bytes[offset + i])} << (8 * i);
  return value;
}

// The payload after the program's own bytes: exactly its L bytes, never the trailer.
std::string_view EmbeddedPayload(std::string_view file) {
  if (file.size() < 8) throw Exception("No embedded file detected.");
  // The last eight bytes are the payload length and then the magic, both little-endian.
  const std::string trailer(file.substr(file.size() - 8));
  const uint64_t length = LittleEndian32(trailer, 0);
  // length is 64 bits wide, so adding 8 cannot wrap even for 0xfffffffc. The test also keeps the
  // start position below from going negative.
  if (LittleEndian32(trailer, 4) != kEmbeddedWeightsMagic || length + 8 > file.size()) {
    throw Exception("No embedded file detected.");
  }
  // In a 100-byte file with a length of 30 the payload starts at 100 - 8 - 30 = 62 and ends just
  // before the trailer at 92. The view points into the caller's bytes, which must outlive it.
  return file.substr(file.size() - 8 - length, length);
}

// Dequantising with a bound that is not a number, or a range that overflows, gives values that
// are not numbers, and every evaluation after them too: such a file is broken, whatever it holds.
void CheckLayerBounds(const pbtamrik::Weights::Layer& layer, const std::string& name) {
  if (!std::isfinite(layer.lower_bound) || !std::isfinite(layer.upper_bound)) {
    throw Exception("Invalid weight file: layer " + name + " has non-finite quantisation bounds.");
  }
  // Two finite bounds can still be too far apart: the lowest and the highest float differ by more
  // than a float can hold, and the difference becomes infinite.
  if (!std::isfinite(layer.upper_bound - layer.lower_bound)) {
    throw Exception("Invalid weight file: layer " + name + " has a quantisation range too large.");
  }
}

void CheckConvBounds(const pbtamrik::Weights::ConvBlock& block, const std::string& name) {
  CheckLayerBounds(block.weights, name + ".weights");
  CheckLayerBounds(block.biases, name + ".biases");
  CheckLayerBounds(block.bn_means, name + ".bn_means");
  CheckLayerBounds(block.bn_variances, name + ".bn_variances");
  CheckLayerBounds(block.bn_scales, name + ".bn_scales");
  CheckLayerBounds(block.bn_offsets, name + ".bn_offsets");
}

// Layers are listed by hand, and the names passed along are what the user sees, such as
// residual[0].se.fc2_biases. A layer added to the message needs a line here, or its bounds go
// unchecked.
void CheckQuantisationBounds(const pbtamrik::Weights& w) {
  CheckConvBounds(w.input_conv, "input_conv");
  for (size_t i = 0; i < w.residual.size(); ++i) {
    const pbtamrik::Weights::Residual& block = w.residual[i];
    const std::string name = "residual[" + std::to_string(i) + "]";
    CheckConvBounds(block.conv1, name + ".conv1");
    CheckConvBounds(block.conv2, name + ".conv2");
    CheckLayerBounds(block.se.fc1_weights, name + ".se.fc1_weights");
    CheckLayerBounds(block.se.fc1_biases, name + ".se.fc1_biases");
    CheckLayerBounds(block.se.fc2_weights, name + ".se.fc2_weights");
    CheckLayerBounds(block.se.fc2_biases, name + ".se.fc2_biases");
  }
  CheckConvBounds(w.policy_conv1, "policy_conv1");
  CheckConvBounds(w.policy_conv, "policy_conv");
  CheckLayerBounds(w.policy_fc_weights, "policy_fc_weights");
  CheckLayerBounds(w.policy_fc_biases, "policy_fc_biases");
  CheckConvBounds(w.value_conv, "value_conv");
  CheckLayerBounds(w.value_fc1_weights, "value_fc1_weights");
  CheckLayerBounds(w.value_fc1_biases, "value_fc1_biases");
  CheckLayerBounds(w.value_fc2_weights, "value_fc2_weights");
  CheckLayerBounds(w.value_fc2_biases, "value_fc2_biases");
  CheckConvBounds(w.moves_left_conv, "moves_left_conv");
  CheckLayerBounds(w.moves_left_fc1_weights, "moves_left_fc1_weights");
  CheckLayerBounds(w.moves_left_fc1_biases, "moves_left_fc1_biases");
  CheckLayerBounds(w.moves_left_fc2_weights, "moves_left_fc2_weights");
  CheckLayerBounds(w.moves_left_fc2_biases, "moves_left_fc2_biases");
}

bool StartsWith(std::string_view bytes, std::string_view prefix) {
  // substr stops at the end of the text, so input shorter than the prefix compares unequal and
  // does not throw.
  return bytes.substr(0, prefix.size()) == prefix;
}

// Whether the text begins, after optional white space, with a decimal integer equal to 2.
bool LooksLikeTextWeights(const std::string& head) {
  const char* begin = head.c_str();
  char* end = nullptr;
  // Needs the terminating zero that c_str gives. "2 0.5" yields 2, "20" yields 20, and text
  // without a number leaves end at begin, which is how it differs from a parsed value.
  const long value = std::strtol(begin, &end, 10);
  return end != begin && value == 2;
}

}  // namespace

std::string ReadGzipFile(const std::string& path) {
  return ReadGzipFile(path, CommandLineArgs::ProgramPath());
}

std::string ReadGzipFile(const std::string& path, const std::string& program_path) {
  const ReadOnlyFile file(path);
  // Thrown outside NamingFile because the message already has the path in it.
  if (!file.valid()) throw Exception("Cannot read weights from " + path);
  // Its errors name the file already.
  std::string bytes = file.ReadAll(kMaxDecompressedBytes);
  return NamingFile(path, [&] {
    // The paths are compared as text, so the program file reached by another spelling is read as
    // an ordinary file. The payload is cut out before the gzip test, which keeps the trailer away
    // from inflate.
    const std::string_view content =
        path == program_path ? EmbeddedPayload(bytes) : std::string_view(bytes);
    if (IsGzip(content)) return InflateGzipBytes(content);
    // A payload is only part of bytes and must be copied; a plain file is the whole string and can
    // be moved.
    return path == program_path ? std::string(content) : std::move(bytes);
  });
}

pbtamrik::Net ReadWeightsFile(const std::string& path) {
  // Stays outside the wrapper below, since errors from here already start with or contain the
  // path.
  const std::string bytes = ReadGzipFile(path);
  return NamingFile(path, [&] {
    // The text formats are recognised before decoding, so their users get advice and not a
    // complaint about broken binary data.
    if (bytes.size() < 2) throw Exception("Invalid weight file: too small.");
    if (StartsWith(bytes, "1\n")) throw Exception("Invalid weight file: no longer supported.");
    if (StartsWith(bytes, "2\n")) {
      throw Exception(
          "Text format weights files are no longer supported. Use a command line tool to "
          "convert it to the new format.");
    }
    pbtamrik::Net net = DecodeWeights(bytes);
    net.file = path;
    return net;
  });
}

pbtamrik::Net DecodeWeights(std::string_view bytes) {
  pbtamrik::Net net;
  net.Clear();
  net.ReadWire(bytes);
  // Checked before anything else in the message, so a foreign file that happens to parse is not
  // reported as needing a newer version.
  if (net.magic != kWeightsMagic) throw Exception("Invalid weight file: bad header.");

  const pbtamrik::EngineVersion& version = net.required_version;
  const std::string version_text =
      VersionText(static_cast<int>(version.major), static_cast<int>(version.minor),
                  static_cast<int>(version.patch), "", build_info::kBuildId);

  // A reference into net, so the changes below are part of the returned message.
  pbtamrik::NetworkFormat& format = net.format.network_format;
  if (!net.format.has_network_format || format.network == 1 || format.network == 2) {
    // Saved first, because the flag is set to true two lines on and the choice below depends on
    // its old value.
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
      // Files that state a format keep their input and output codes; only the network code moves,
      // 1 to 3 and 2 to 4. Policy and value are set to 1 in both branches, whatever the file says.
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
  // A program at 1.2.3 has code 1002003, so it loads a file that requires 1.2.3 and refuses one
  // that requires 1.2.4.
  if (code > own_code && code != kVersion97_98_99) {
    throw Exception("Invalid weight file: vardel version >= " + version_text + " required.");
  }
  // The defaults above do not touch the encoding, so a file without any format information still
  // fails here.
  if (net.format.weights_encoding != 1) {
    throw Exception("Invalid weight file: unsupported encoding.");
  }
  CheckQuantisationBounds(net.weights);
  return net;
}

std::string ScanForWeights() { return ScanForWeightsIn(CommandLineArgs::ProgramDirectory()); }

std::string ScanForWeightsIn(const std::string& directory) {
  // (modification time, path), tried newest first and, at equal times, greater path first.
  std::vector<std::tuple<uint64_t, std::string>> candidates;
  for (const std::string& dir : {directory, directory + "/networks"}) {
    for (const std::string& name : ListDirectoryFiles(dir)) {
      const std::string path = dir + "/" + name;
      // The size on disk counts, compressed or not: 499999 bytes are skipped and 500000 are looked
      // at.
      if (FileSizeOf(path) < 500000) continue;
      candidates.emplace_back(FileModificationTime(path), path);
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a > b; });

  for (const auto& [time, path] : candidates) {
    // gzopen passes uncompressed files through unchanged, so one read serves both kinds and the
    // head is seen decompressed.
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) continue;
    char head[256];
    const int got = gzread(file, head, sizeof(head));
    gzclose(file);
    if (got < 0) continue;
    const std::string bytes(head, static_cast<size_t>(got));
    // Text networks are returned too, although ReadWeightsFile refuses them: the user then learns
    // what is wrong with the newest file, and no older one is silently used.
    if (LooksLikeTextWeights(bytes)) {
      StderrLogMessage(__FILE__, 220) << "Found txt network file: " << path;
      return path;
    }
    // Byte 0 is the field's tag and is not compared; the magic fills bytes 1 to 4, hence the
    // minimum of 5 bytes.
    if (bytes.size() >= 5 && LittleEndian32(bytes, 1) == kWeightsMagic) {
      StderrLogMessage(__FILE__, 230) << "Found pb network file: " << path;
      return path;
    }
  }
  LogMessage(__FILE__, 235) << "Network weights file not found.";
  return "";
}

}  // namespace tamrik
