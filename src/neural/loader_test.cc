#include "neural/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include "build_info.h"
#include "testlib/weights_writer.h"
#include "utils/exception.h"
#include "utils/logging.h"

namespace tamrik {
namespace {

namespace fs = std::filesystem;
using ::testing::ThrowsMessage;

// A small loadable file: header and a few layers.
netgen::NetFile SmallNet() {
  netgen::NetShape shape;
  shape.filters = 2;
  shape.blocks = 1;
  shape.se_channels = 2;
  shape.policy = 2;
  shape.policy_channels = 73;
  shape.value_channels = 1;
  shape.value_hidden = 2;
  shape.moves_left = true;
  shape.moves_left_channels = 1;
  shape.moves_left_hidden = 2;
  return netgen::RandomNet(shape, 5);
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vardel-loader-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view bytes) const {
    const std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    netgen::WriteFile(path, bytes);
    return path;
  }

  std::string dir_;
};

TEST(DecodeWeightsTest, ChecksInOrder) {
  const auto net = [](auto change) {
    netgen::NetFile file;
    change(file);
    return netgen::Encode(file);
  };
  const std::string too_new =
      "Invalid weight file: vardel version >= " + std::to_string(build_info::kVersionMajor + 1) +
      ".0.0+" + build_info::kBuildId + " required.";
  const struct {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"no magic", net([](auto& f) { f.magic.reset(); }), "Invalid weight file: bad header."},
      {"wrong magic", net([](auto& f) { f.magic = 0x2d8; }), "Invalid weight file: bad header."},
      // The bad header is reported before the version and the encoding.
      {"all wrong", net([](auto& f) {
         f.magic = 1;
         f.required_version = {{99, 0, 0}};
         f.weights_encoding = 2;
       }),
       "Invalid weight file: bad header."},
      {"too new", net([](auto& f) {
         f.required_version = {{uint32_t(build_info::kVersionMajor) + 1, 0, 0}};
         f.weights_encoding = 2;
       }),
       too_new},
      {"next patch", net([](auto& f) {
         f.required_version = {{uint32_t(build_info::kVersionMajor),
                                uint32_t(build_info::kVersionMinor),
                                uint32_t(build_info::kVersionPatch) + 1}};
       }),
       "Invalid weight file: vardel version >= " + std::to_string(build_info::kVersionMajor) + "." +
           std::to_string(build_info::kVersionMinor) + "." +
           std::to_string(build_info::kVersionPatch + 1) + "+" + build_info::kBuildId +
           " required."},
      {"encoding 2", net([](auto& f) { f.weights_encoding = 2; }),
       "Invalid weight file: unsupported encoding."},
      {"no encoding", net([](auto& f) { f.weights_encoding.reset(); }),
       "Invalid weight file: unsupported encoding."},
      // Without format at all the codes are defaulted, but the encoding is then 0.
      {"no format", net([](auto& f) {
         f.weights_encoding.reset();
         f.network_format.reset();
       }),
       "Invalid weight file: unsupported encoding."},
      {"wire error", netgen::Encode(netgen::NetFile{}) + "\x0b",
       "The file seems to be unparseable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { DecodeWeights(c.bytes); }, ThrowsMessage<Exception>(c.message));
  }
}

TEST(DecodeWeightsTest, VersionsThatAreAccepted) {
  const std::array<uint32_t, 3> versions[] = {
      {97, 98, 99},
      {uint32_t(build_info::kVersionMajor), uint32_t(build_info::kVersionMinor),
       uint32_t(build_info::kVersionPatch)},
      {0, 0, 0},
      {0, 999, 999},
      // 4295 wraps around to a code of 32704 in 32 bits.
      {4295, 0, 0},
  };
  for (const auto& version : versions) {
    netgen::NetFile file;
    file.required_version = version;
    EXPECT_NO_THROW(DecodeWeights(netgen::Encode(file))) << version[0] << "." << version[1];
  }
}

TEST(DecodeWeightsTest, FormatDefaults) {
  using Codes = std::array<uint32_t, 6>;
  const auto codes = [](const pbtamrik::NetworkFormat& f) {
    return Codes{f.input, f.output, f.network, f.policy, f.value, f.moves_left};
  };
  const auto presence = [](const pbtamrik::NetworkFormat& f) {
    return std::array<bool, 6>{f.has_input,  f.has_output, f.has_network,
                               f.has_policy, f.has_value,  f.has_moves_left};
  };

  // No network_format: everything but moves-left defaulted, with presence flags.
  {
    netgen::NetFile file;
    file.network_format.reset();
    const pbtamrik::Net net = DecodeWeights(netgen::Encode(file));
    EXPECT_TRUE(net.has_format);
    EXPECT_TRUE(net.format.has_network_format);
    EXPECT_EQ(codes(net.format.network_format), (Codes{1, 1, 3, 1, 1, 0}));
    EXPECT_EQ(presence(net.format.network_format),
              (std::array<bool, 6>{true, true, true, true, true, false}));
  }
  const struct {
    Codes in;
    Codes out;
  } cases[] = {
      {{3, 2, 2, 2, 2, 1}, {3, 2, 4, 1, 1, 1}},  // network 2 -> 4, policy and value reset
      {{2, 1, 1, 2, 2, 0}, {2, 1, 3, 1, 1, 0}},  // network 1 -> 3
      {{1, 1, 3, 2, 2, 1}, {1, 1, 3, 2, 2, 1}},  // current codes stay
      {{1, 1, 4, 2, 1, 0}, {1, 1, 4, 2, 1, 0}},
      {{1, 1, 7, 2, 2, 0}, {1, 1, 7, 2, 2, 0}},  // unknown codes are the backends' to refuse
  };
  for (const auto& c : cases) {
    netgen::NetFile file;
    file.network_format = netgen::FormatCodes{c.in[0], c.in[1], c.in[2], c.in[3], c.in[4], c.in[5]};
    EXPECT_EQ(codes(DecodeWeights(netgen::Encode(file)).format.network_format), c.out)
        << "network " << c.in[2];
  }
}

TEST_F(LoaderTest, PlainAndGzipFilesGiveTheSameNetwork) {
  const std::string bytes = netgen::Encode(SmallNet());
  const std::string plain = Write("net.pb", bytes);
  const std::string gzip = Write("net.pb.gz", netgen::Gzip(bytes));
  EXPECT_EQ(ReadGzipFile(plain), bytes);
  EXPECT_EQ(ReadGzipFile(gzip), bytes);
  // Concatenated gzip members read as one file, as gzip itself reads them.
  const std::string members =
      Write("two.gz", netgen::Gzip(bytes.substr(0, 100)) + netgen::Gzip(bytes.substr(100)));
  EXPECT_EQ(ReadGzipFile(members), bytes);

  const pbtamrik::Net net = ReadWeightsFile(gzip);
  EXPECT_EQ(net.magic, kWeightsMagic);
  EXPECT_EQ(net.weights.residual.size(), 1u);
  EXPECT_TRUE(net.weights.residual[0].has_se);
  EXPECT_EQ(net.format.network_format.moves_left, 1u);
}

TEST_F(LoaderTest, LargeFilesGrowTheBuffer) {
  netgen::NetFile file = SmallNet();
  // 20 MB of padding takes the buffer from 8 to 32 MiB.
  file.note = std::string(20'000'000, 'p');
  const std::string bytes = netgen::Encode(file);
  const std::string path = Write("big.gz", netgen::Gzip(bytes));
  EXPECT_EQ(ReadGzipFile(path), bytes);
  // Exactly the first buffer size: the read that fills it is followed by an empty one.
  const std::string exact(8388608, 'x');
  EXPECT_EQ(ReadGzipFile(Write("exact", exact)), exact);
}

TEST_F(LoaderTest, FileErrors) {
  const std::string bytes = netgen::Encode(SmallNet());
  const std::string gzip = netgen::Gzip(bytes);
  fs::create_directory(dir_ + "/directory");
  const struct {
    std::string name;
    std::string path;
    std::string message;
  } cases[] = {
      {"missing", dir_ + "/missing", "Cannot read weights from " + dir_ + "/missing"},
      {"directory", dir_ + "/directory", "Cannot read weights from " + dir_ + "/directory"},
      // The other messages name the file in front of what is wrong with it.
      {"empty", Write("empty", ""), dir_ + "/empty: Invalid weight file: too small."},
      {"one byte", Write("one", "\x0d"), dir_ + "/one: Invalid weight file: too small."},
      {"version 1", Write("v1", "1\n0 1 2"),
       dir_ + "/v1: Invalid weight file: no longer supported."},
      {"text", Write("v2", "2\n0.5 0.25\n"),
       dir_ + "/v2: Text format weights files are no longer supported. Use a command line tool "
              "to convert it to the new format."},
      {"text gzip", Write("v2.gz", netgen::Gzip("2\n0.5 0.25\n")),
       dir_ + "/v2.gz: Text format weights files are no longer supported. Use a command line "
              "tool to convert it to the new format."},
      // Cut inside the gzip stream, and cut in its 8-byte trailer: never a shorter network.
      {"gzip cut", Write("cut.gz", gzip.substr(0, gzip.size() / 2)),
       dir_ + "/cut.gz: The file is truncated."},
      {"gzip trailer cut", Write("cut2.gz", gzip.substr(0, gzip.size() - 3)),
       dir_ + "/cut2.gz: The file is truncated."},
      {"bad header", Write("header.pb", netgen::Gzip(std::string("\x0d\xd8\x02\0\0", 5))),
       dir_ + "/header.pb: Invalid weight file: bad header."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { ReadWeightsFile(c.path); }, ThrowsMessage<Exception>(c.message));
  }
  // A plain file cut short reaches the wire reader, which notices.
  EXPECT_THAT([&] { ReadWeightsFile(Write("cut.pb", bytes.substr(0, bytes.size() - 1))); },
              ThrowsMessage<Exception>(dir_ + "/cut.pb: The file is truncated."));
  EXPECT_THAT([&] { ReadWeightsFile(Write("cut1.pb", bytes.substr(0, 1))); },
              ThrowsMessage<Exception>(dir_ + "/cut1.pb: Invalid weight file: too small."));
  EXPECT_THAT(
      [&] { ReadWeightsFile(Write("cutvarint.pb", std::string("\x0d\xd9\x02\0\0\x80", 6))); },
      ThrowsMessage<Exception>(dir_ + "/cutvarint.pb: The file seems truncated."));
  EXPECT_THAT(
      [&] { ReadWeightsFile(Write("wiretype.pb", std::string("\x0d\xd9\x02\0\0\x0b", 6))); },
      ThrowsMessage<Exception>(dir_ + "/wiretype.pb: The file seems to be unparseable."));
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A failed load closes what it opened: an engine that is given bad files again and again keeps
// no descriptors.
TEST_F(LoaderTest, FailedLoadsLeaveNoDescriptorsOpen) {
  const std::string gzip = netgen::Gzip(netgen::Encode(SmallNet()));
  std::string corrupt = gzip;
  for (size_t i = 20; i < corrupt.size() - 8; i += 7) corrupt[i] = static_cast<char>(~corrupt[i]);
  const std::string paths[] = {
      Write("corrupt.gz", corrupt),
      Write("cut.gz", gzip.substr(0, gzip.size() / 2)),
      Write("trailer.gz", gzip.substr(0, gzip.size() - 3)),
      Write("text.gz", netgen::Gzip("2\n0.5 0.25\n")),
      Write("small", "\x0d"),
  };
  const size_t before = OpenDescriptors();
  for (int round = 0; round < 100; ++round) {
    for (const std::string& path : paths) {
      EXPECT_THROW(ReadWeightsFile(path), Exception) << path;
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// A FIFO would block an ordinary open until a writer came, and a device can give bytes without
// end: only regular files are read.
TEST_F(LoaderTest, OnlyRegularFilesAreRead) {
  const std::string fifo = dir_ + "/fifo.pb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(60);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    EXPECT_THAT([&] { ReadWeightsFile(path); },
                ThrowsMessage<Exception>("Cannot read weights from " + path));
  }
  ::alarm(0);
}

// zlib's complaints name the file, not a descriptor.
TEST_F(LoaderTest, CompressionErrorsNameTheFile) {
  std::string gzip = netgen::Gzip(netgen::Encode(SmallNet()));
  // The stored CRC-32 of the content, just before the stored length.
  gzip[gzip.size() - 8] = static_cast<char>(gzip[gzip.size() - 8] ^ 1);
  const std::string path = Write("crc.gz", gzip);
  EXPECT_THAT([&] { ReadWeightsFile(path); },
              ThrowsMessage<Exception>(path + ": incorrect data check"));
}

// Bounds that are not numbers would make every dequantised value, and every evaluation, NaN.
TEST(DecodeWeightsTest, NonFiniteQuantisationBoundsAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float huge = std::numeric_limits<float>::max();
  const auto broken = [](netgen::LayerValues& layer, float lower, float upper) {
    layer.lower = lower;
    layer.upper = upper;
  };
  const struct {
    const char* what;
    std::function<void(netgen::WeightsValues&, float, float)> change;
    float lower, upper;
    std::string message;
  } cases[] = {
      {"NaN lower", [&](auto& w, float l, float u) { broken(w.input_conv.weights, l, u); }, nan, 1,
       "layer input_conv.weights has non-finite quantisation bounds."},
      {"infinite upper",
       [&](auto& w, float l, float u) { broken(w.residual[0].conv2.bn_means, l, u); }, 0, inf,
       "layer residual[0].conv2.bn_means has non-finite quantisation bounds."},
      {"infinite lower",
       [&](auto& w, float l, float u) { broken(w.residual[0].se->fc2_biases, l, u); }, -inf, 0,
       "layer residual[0].se.fc2_biases has non-finite quantisation bounds."},
      {"range overflows", [&](auto& w, float l, float u) { broken(w.value_fc2_weights, l, u); },
       -huge, huge, "layer value_fc2_weights has a quantisation range too large."},
      {"NaN in the last layer",
       [&](auto& w, float l, float u) { broken(w.moves_left_fc2_biases, l, u); }, nan, nan,
       "layer moves_left_fc2_biases has non-finite quantisation bounds."},
  };
  for (const auto& c : cases) {
    netgen::NetFile file = SmallNet();
    c.change(file.weights, c.lower, c.upper);
    EXPECT_THAT([&] { DecodeWeights(netgen::Encode(file)); },
                ThrowsMessage<Exception>("Invalid weight file: " + c.message))
        << c.what;
  }
  // The largest finite bounds that still have a finite range load.
  netgen::NetFile file = SmallNet();
  broken(file.weights.policy_fc_biases, -huge / 2, huge / 2);
  EXPECT_NO_THROW(DecodeWeights(netgen::Encode(file)));
}

TEST_F(LoaderTest, WeightsAppendedToTheProgram) {
  const std::string program_bytes =
      "\x7f"
      "ELF pretend program bytes";
  const std::string bytes = netgen::Encode(SmallNet());
  const auto program_with = [&](const std::string& name, const std::string& payload) {
    return Write(name, program_bytes + payload + netgen::EmbeddedTrailer(payload.size()));
  };

  // gzip and plain payloads give exactly the payload: the trailer never reaches the reader.
  const std::string gzip_program = program_with("gz", netgen::Gzip(bytes));
  EXPECT_EQ(ReadGzipFile(gzip_program, gzip_program), bytes);
  const std::string plain_program = program_with("plain", bytes);
  EXPECT_EQ(ReadGzipFile(plain_program, plain_program), bytes);
  EXPECT_EQ(DecodeWeights(ReadGzipFile(plain_program, plain_program)).magic, kWeightsMagic);

  // A payload length whose low bytes are 1f 8b makes the trailer look like a gzip member.
  netgen::NetFile padded = SmallNet();
  std::string gzip_payload;
  size_t note_size = 0x8b1f;
  for (int attempt = 0; attempt < 20; ++attempt) {
    padded.note = netgen::RandomBytes(note_size, 3);
    gzip_payload = netgen::Gzip(netgen::Encode(padded));
    const int64_t off = int64_t{0x8b1f} - int64_t(gzip_payload.size() & 0xffff);
    if (off == 0) break;
    note_size = size_t(int64_t(note_size) + off + (off < -0x8000 ? 0x10000 : 0));
  }
  ASSERT_EQ(gzip_payload.size() & 0xffff, 0x8b1fu);
  const std::string tricky = program_with("tricky", gzip_payload);
  EXPECT_EQ(ReadGzipFile(tricky, tricky), netgen::Encode(padded));

  // Another path to the same file is an ordinary file: program bytes, payload and trailer.
  EXPECT_EQ(ReadGzipFile(plain_program, "/elsewhere/vardel"), netgen::ReadFile(plain_program));

  const struct {
    std::string name;
    std::string contents;
    std::string message;
  } cases[] = {
      {"no trailer", program_bytes + bytes, "No embedded file detected."},
      {"short file", "abc", "No embedded file detected."},
      {"empty file", "", "No embedded file detected."},
      // A length beyond the file, and one that wraps when 8 is added in 32 bits.
      {"length too large", program_bytes + netgen::EmbeddedTrailer(1000),
       "No embedded file detected."},
      {"length wraps", program_bytes + netgen::EmbeddedTrailer(0xfffffffc),
       "No embedded file detected."},
      {"gzip cut", program_bytes + netgen::Gzip(bytes).substr(0, 50) + netgen::EmbeddedTrailer(50),
       "The file is truncated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.name, c.contents);
    EXPECT_THAT([&] { ReadGzipFile(path, path); },
                ThrowsMessage<Exception>(path + ": " + c.message));
  }
  // An empty payload is found and then too small.
  const std::string empty = program_with("empty payload", "");
  EXPECT_EQ(ReadGzipFile(empty, empty), "");
}

class ScanForWeightsTest : public LoaderTest {
 protected:
  // A file of `size` bytes whose modification time is `seconds` after a fixed moment.
  std::string Candidate(const std::string& name, const std::string& head, size_t size, int seconds,
                        bool gzip = false) {
    std::string bytes = head + netgen::RandomBytes(size > head.size() ? size - head.size() : 0, 1);
    if (gzip) bytes = netgen::Gzip(bytes);
    const std::string path = Write(name, bytes);
    fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'700'000'000 + seconds)));
    return path;
  }

  const std::string pb_head_ = std::string("\x0d\xd9\x02\x00\x00", 5);
};

TEST_F(ScanForWeightsTest, NewestLargeWeightsFileFirst) {
  EXPECT_EQ(ScanForWeightsIn(dir_), "");

  // Too small by one byte, however new.
  Candidate("small.pb", pb_head_, 499999, 100);
  EXPECT_EQ(ScanForWeightsIn(dir_), "");

  const std::string old_pb = Candidate("networks/old.pb", pb_head_, 500000, 1);
  EXPECT_EQ(ScanForWeightsIn(dir_), old_pb);
  // Newer but not weights: no magic at bytes 1-4, no leading 2.
  Candidate("newer.bin", "\x0d\xd8\x02\x00\x00", 600000, 50);
  Candidate("newest.txt", " 3\n", 600000, 60);
  EXPECT_EQ(ScanForWeightsIn(dir_), old_pb);

  // gzip files are looked at decompressed; equal times go to the greater path first.
  const std::string b = Candidate("b.pb.gz", pb_head_, 700000, 10, true);
  Candidate("a.pb.gz", pb_head_, 700000, 10, true);
  EXPECT_EQ(ScanForWeightsIn(dir_), b);

  // A text network ("2" after white space) is found too; ReadWeightsFile refuses it later.
  const std::string text = Candidate("networks/text.gz", "\n 2 \n", 700000, 20, true);
  EXPECT_EQ(ScanForWeightsIn(dir_), text);

  // Large on disk, but shorter than 5 bytes once decompressed: skipped.
  const std::string tiny =
      Write("tiny.gz", netgen::Gzip("\x0d\xd9") + netgen::RandomBytes(600000, 9));
  fs::last_write_time(tiny, fs::file_time_type(std::chrono::seconds(1'700'000'100)));
  EXPECT_EQ(ScanForWeightsIn(dir_), text);
}

// Byte flips, cuts and insertions of valid files: every failure is one of the loader's own
// messages, and none is a crash (run under the address sanitizer).
TEST_F(LoaderTest, MutatedFilesFailCleanly) {
  const std::set<std::string> wire_and_check_messages = {
      "The file seems truncated.",
      "The file is truncated.",
      "The file seems to be unparseable.",
      "Invalid weight file: bad header.",
      "Invalid weight file: unsupported encoding.",
  };
  netgen::NetFile file = SmallNet();
  file.required_version = {{0, 1, 0}};
  const std::string valid = netgen::Encode(file);
  const std::string valid_gzip = netgen::Gzip(valid);
  std::mt19937 random(2024);
  auto mutate = [&](std::string bytes) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
          break;
        case 1:
          bytes.resize(at);
          break;
        default:
          bytes.insert(at, 1 + random() % 3, static_cast<char>(random()));
          break;
      }
    }
    return bytes;
  };

  int failures = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string bytes = mutate(valid);
    try {
      DecodeWeights(bytes);
    } catch (const Exception& error) {
      ++failures;
      const std::string message = error.what();
      ASSERT_TRUE(wire_and_check_messages.count(message) ||
                  message.starts_with("Invalid weight file: vardel version >= ") ||
                  (message.starts_with("Invalid weight file: layer ") &&
                   message.find(" quantisation ") != std::string::npos))
          << message;
    }
  }
  EXPECT_GT(failures, 1000);

  // Through the file reader, compressed: zlib's own complaints are allowed as well, and every
  // message names the file. No failure leaves a descriptor open.
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto descriptors_before = open_descriptors();
  const std::string path = dir_ + "/mutated.gz";
  for (int round = 0; round < 300; ++round) {
    netgen::WriteFile(path, mutate(valid_gzip));
    try {
      ReadWeightsFile(path);
    } catch (const Exception& error) {
      const std::string message = error.what();
      ASSERT_TRUE(message.starts_with(path + ": ") && message.size() > path.size() + 2) << message;
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors_before);
}

}  // namespace
}  // namespace tamrik
