// A regular file opened for reading without ever waiting, read whole or through a stream.
#pragma once

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>

namespace tamrik {

// An open descriptor of a regular file; closed by the destructor. Opening does not wait: a FIFO,
// a device or a directory at the path is refused like a missing file, so that no path can
// block the caller or feed it endless bytes.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Whether opening failed because nothing is at the path.
  bool missing() const { return missing_; }
  // Why the file is not valid, for messages.
  const std::string& error() const { return error_; }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

  // The whole file from its start. Throws Exception naming the path when reading fails, or
  // when the file holds more than `max_bytes` bytes.
  std::string ReadAll(uint64_t max_bytes) const;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool missing_ = false;
  std::string error_;
};

// A valid ReadOnlyFile read as a stream from its current position; a read error ends the
// stream with its bad bit set.
class ReadOnlyFileStream : public std::istream {
 public:
  explicit ReadOnlyFileStream(const ReadOnlyFile& file);

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd) : fd_(fd) {}

   protected:
    int_type underflow() override;

   private:
    int fd_;
    char bytes_[65536];
  };

  Buffer buffer_;
};

}  // namespace tamrik
