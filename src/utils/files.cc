// Large-file interfaces also in the 32-bit build: sizes above 2 GiB, 64-bit inode numbers.
#define _FILE_OFFSET_BITS 64

#include "utils/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "utils/exception.h"

namespace tamrik {
namespace {

struct stat StatOrThrow(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw Exception("Cannot stat file: " + path);
  return info;
}

}  // namespace

void MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    throw Exception("Cannot create directory: " + path);
  }
}

std::vector<std::string> ListDirectoryFiles(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Links are followed, so a link to a file is listed and one to a directory is not.
    struct stat info {};
    if (::stat((directory + "/" + name).c_str(), &info) != 0) continue;
    if (!S_ISDIR(info.st_mode)) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

uint64_t FileSizeOf(const std::string& path) {
  return static_cast<uint64_t>(StatOrThrow(path).st_size);
}

uint64_t FileModificationTime(const std::string& path) {
  constexpr uint64_t kSecondsFrom1601To1970 = 11644473600;
  const struct stat info = StatOrThrow(path);
  return (static_cast<uint64_t>(info.st_mtim.tv_sec) + kSecondsFrom1601To1970) * 10000000 +
         static_cast<uint64_t>(info.st_mtim.tv_nsec) / 100;
}

}  // namespace tamrik
