#include "utils/read_only_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "utils/exception.h"

namespace tamrik {
namespace {

namespace fs = std::filesystem;
using ::testing::ThrowsMessage;

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class ReadOnlyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vardel-readonly-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A FIFO that nobody writes to would block an ordinary open for ever; the alarm turns such
    // a hang into a failure of the whole test program.
    ::alarm(60);
  }
  void TearDown() override {
    ::alarm(0);
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& contents) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::string dir_;
};

TEST_F(ReadOnlyFileTest, OnlyRegularFilesOpen) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* what;
    std::string path;
    bool missing;
  } refused[] = {
      {"missing", dir_ + "/missing", true},
      {"below a file", Write("plain", "x") + "/below", true},
      {"directory", dir_, false},
      {"FIFO without a writer", fifo, false},
      {"endless device", "/dev/zero", false},
  };
  for (const auto& c : refused) {
    const int descriptors = OpenDescriptors();
    {
      const ReadOnlyFile file(c.path);
      EXPECT_FALSE(file.valid()) << c.what;
      EXPECT_EQ(file.missing(), c.missing) << c.what;
      EXPECT_FALSE(file.error().empty()) << c.what;
      // A file that is refused keeps no descriptor open.
      EXPECT_EQ(OpenDescriptors(), descriptors) << c.what;
    }
  }
  const ReadOnlyFile file(Write("five", "hello"));
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(file.size(), 5u);
  // Reads wait as usual once the file is known to be regular.
  EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(ReadOnlyFileTest, ReadAllWithinItsLimit) {
  // The explicit length 4 keeps the zero byte, where a plain literal would end after "a".
  const std::string bytes = std::string("a\0b\n", 4) + std::string(100000, 'z');
  const std::string path = Write("bytes", bytes);
  const ReadOnlyFile file(path);
  EXPECT_EQ(file.ReadAll(bytes.size()), bytes);
  // Again from the start, whatever was read before.
  EXPECT_EQ(file.ReadAll(bytes.size()), bytes);
  EXPECT_THAT([&] { file.ReadAll(bytes.size() - 1); },
              ThrowsMessage<Exception>(::testing::HasSubstr(path)));
  // An empty file fits a limit of 0, since the first read already reports the end.
  EXPECT_EQ(ReadOnlyFile(Write("empty", "")).ReadAll(0), "");
}

TEST_F(ReadOnlyFileTest, StreamReadsTheWholeFile) {
  std::string text;
  // Comes to 208890 bytes, more than three fills of the stream's 65536-byte buffer, so refills
  // happen in the middle of the text.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  const ReadOnlyFile file(Write("lines", text));
  ReadOnlyFileStream stream(file);
  int lines = 0;
  for (std::string line; std::getline(stream, line); ++lines) {
    ASSERT_EQ(line, "line " + std::to_string(lines));
  }
  EXPECT_EQ(lines, 20000);
  // Reaching the end sets only the eof and fail bits; bad would mean a read error.
  EXPECT_FALSE(stream.bad());
}

}  // namespace
}  // namespace tamrik
