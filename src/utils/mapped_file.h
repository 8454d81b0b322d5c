// A regular file opened read-only, and the whole of it mapped read-only into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamrik {

// An open file descriptor of a regular file; closed by the destructor.
class ReadOnlyFile {
 public:
  // Invalid when the path cannot be opened for reading or is not a regular file.
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool valid() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A read-only view of a whole file; unmapped by the destructor. Move-only.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the whole of an open, non-empty file. On failure the result is empty and errno tells
  // why.
  static MappedFile Map(const ReadOnlyFile& file);

  bool empty() const { return data_ == nullptr; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void Reset();

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tamrik
