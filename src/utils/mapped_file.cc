/*
 * Maps a whole file read-only and passes the mapping from one owner to the next. A null data_
 * marks an object that owns nothing; moves and Reset keep size_ at zero beside it.
 */
#include "utils/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace tamrik {

MappedFile::~MappedFile() { Reset(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first: once data_ is overwritten, nothing else could unmap it.
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile MappedFile::Map(const ReadOnlyFile& file) {
  MappedFile mapped;
  // mmap refuses a length of zero, so an empty file is turned away here with EINVAL.
  if (!file.valid() || file.size() == 0) {
    errno = EINVAL;
    return mapped;
  }
  if (file.size() > std::numeric_limits<size_t>::max()) {
    errno = EFBIG;
    return mapped;
  }
  const size_t size = static_cast<size_t>(file.size());
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd(), 0);
  // errno still holds the reason set by mmap.
  if (address == MAP_FAILED) return mapped;
  mapped.data_ = static_cast<const uint8_t*>(address);
  mapped.size_ = size;
  return mapped;
}

void MappedFile::Reset() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tamrik
