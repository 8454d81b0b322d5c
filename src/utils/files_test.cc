/*
 * Runs the file helpers against a real temporary directory, with the standard filesystem library
 * setting up and checking the state independently. The fixture makes a new directory before each
 * test and deletes it with its contents afterwards, so tests can reuse names. Failures are checked
 * by the full exception message, which includes the path.
 */
#include "utils/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "utils/exception.h"

namespace tamrik {
namespace {

using ::testing::ThrowsMessage;
namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vardel-files-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array, and
    // dir_ may copy it only after the call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& contents) const {
    std::ofstream(Path(name), std::ios::binary) << contents;
  }

  std::string dir_;
};

TEST_F(FilesTest, MakeDirectory) {
  MakeDirectory(Path("new"));
  EXPECT_TRUE(fs::is_directory(Path("new")));
  // An existing entry of that name, directory or not, counts as success.
  EXPECT_NO_THROW(MakeDirectory(Path("new")));
  Write("file", "x");
  EXPECT_NO_THROW(MakeDirectory(Path("file")));
  // Parents are not created.
  EXPECT_THAT([&] { MakeDirectory(Path("a/b")); },
              ThrowsMessage<Exception>("Cannot create directory: " + Path("a/b")));
}

TEST_F(FilesTest, ListDirectoryFilesSkipsDirectoriesAndBrokenEntries) {
  Write("net.pb.gz", "abc");
  Write(".hidden", "");
  fs::create_directory(Path("networks"));
  fs::create_symlink(Path("net.pb.gz"), Path("link-to-file"));
  fs::create_symlink(Path("networks"), Path("link-to-dir"));
  fs::create_symlink(Path("missing"), Path("dangling"));
  EXPECT_THAT(ListDirectoryFiles(dir_),
              UnorderedElementsAre("net.pb.gz", ".hidden", "link-to-file"));
  EXPECT_TRUE(ListDirectoryFiles(Path("networks")).empty());
  EXPECT_TRUE(ListDirectoryFiles(Path("no-such-directory")).empty());
  // Opening a regular file as a directory fails, which gives the same empty list as a missing
  // path.
  EXPECT_TRUE(ListDirectoryFiles(Path("net.pb.gz")).empty());
}

TEST_F(FilesTest, SizeAndModificationTime) {
  Write("a", std::string(12345, 'x'));
  Write("empty", "");
  EXPECT_EQ(FileSizeOf(Path("a")), 12345u);
  EXPECT_EQ(FileSizeOf(Path("empty")), 0u);
  EXPECT_THAT([&] { FileSizeOf(Path("none")); },
              ThrowsMessage<Exception>("Cannot stat file: " + Path("none")));
  EXPECT_THAT([&] { FileModificationTime(Path("none")); },
              ThrowsMessage<Exception>("Cannot stat file: " + Path("none")));

  // Times order files by age, in 100 ns steps since 1601.
  const auto base = fs::file_time_type::clock::now();
  fs::last_write_time(Path("a"), base - std::chrono::seconds(10));
  fs::last_write_time(Path("empty"), base);
  const uint64_t older = FileModificationTime(Path("a"));
  const uint64_t newer = FileModificationTime(Path("empty"));
  // Ten seconds are 10 * 10,000,000 units of 100 ns. Both times come from one base and differ by
  // whole seconds, so cutting off the nanoseconds affects them equally and the difference is
  // exact.
  EXPECT_EQ(newer - older, 100'000'000u);
  // 2020-01-01 in those units, as a sanity bound on the epoch.
  EXPECT_GT(older, 132'223'104'000'000'000u);
}

TEST_F(FilesTest, LargeFileSize) {
  // A sparse file larger than 4 GiB: the size must not be cut to 32 bits in the x86 build.
  const uint64_t size = (uint64_t{1} << 32) + 7;
  // The file must exist before resize_file can extend it. Cut to 32 bits, the size 4294967303
  // would read as 7.
  Write("big", "");
  std::error_code error;
  fs::resize_file(Path("big"), size, error);
  if (error) GTEST_SKIP() << "no sparse files here: " << error.message();
  EXPECT_EQ(FileSizeOf(Path("big")), size);
}

}  // namespace
}  // namespace tamrik
