// Large-file interfaces also in the 32-bit build: sizes above 2 GiB.
#define _FILE_OFFSET_BITS 64

#include "utils/read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "utils/exception.h"

namespace tamrik {

ReadOnlyFile::ReadOnlyFile(const std::string& path) : path_(path) {
  // O_NONBLOCK: opening the reading end of a FIFO would otherwise wait for a writer for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    missing_ = errno == ENOENT || errno == ENOTDIR;
    error_ = std::strerror(errno);
    return;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    error_ = "not a regular file";
    ::close(fd);
    return;
  }
  // Reads of a regular file never wait anyway; clear the flag so that they behave as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  size_ = static_cast<uint64_t>(status.st_size);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ReadOnlyFile::ReadAll(uint64_t max_bytes) const {
  const auto too_large = [&] {
    return Exception("The file is too large: over " + std::to_string(max_bytes) +
                     " bytes: " + path_);
  };
  if (size_ > max_bytes || size_ > std::numeric_limits<size_t>::max() / 2) throw too_large();
  std::string bytes;
  try {
    // One byte more than the size, so that the read that finds the end needs no growth.
    bytes.resize(static_cast<size_t>(size_) + 1);
  } catch (const std::bad_alloc&) {
    throw Exception("out of memory");
  }
  // A file that grew since it was opened is read to its new end, within the limit.
  constexpr size_t kMaxPieceBytes = size_t{1} << 30;
  size_t used = 0;
  while (true) {
    if (used == bytes.size()) {
      if (bytes.size() > max_bytes || bytes.size() > std::numeric_limits<size_t>::max() / 2) {
        throw too_large();
      }
      try {
        bytes.resize(bytes.size() * 2);
      } catch (const std::exception&) {
        throw Exception("out of memory");
      }
    }
    const size_t piece = std::min(bytes.size() - used, kMaxPieceBytes);
    const ssize_t got = ::pread(fd_, bytes.data() + used, piece, static_cast<off_t>(used));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Exception("Cannot read " + path_ + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  if (used > max_bytes) throw too_large();
  bytes.resize(used);
  return bytes;
}

ReadOnlyFileStream::ReadOnlyFileStream(const ReadOnlyFile& file)
    : std::istream(nullptr), buffer_(file.fd()) {
  rdbuf(&buffer_);
}

ReadOnlyFileStream::Buffer::int_type ReadOnlyFileStream::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t got;
  do {
    got = ::read(fd_, bytes_, sizeof(bytes_));
  } while (got < 0 && errno == EINTR);
  // The istream turns an exception from its buffer into its bad bit.
  if (got < 0) throw std::ios_base::failure(std::strerror(errno));
  if (got == 0) return traits_type::eof();
  setg(bytes_, bytes_, bytes_ + got);
  return traits_type::to_int_type(*gptr());
}

}  // namespace tamrik
