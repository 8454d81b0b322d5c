// File-system helpers: directories, listings, file sizes and modification times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tamrik {

// Creates one directory (not its parents); an existing entry of that name counts as success.
void MakeDirectory(const std::string& path);

// The names (not paths) of the entries of `directory` that are not directories, in the order
// the system lists them. An unreadable directory gives an empty list; an entry that cannot be
// examined (a dangling link, a file removed meanwhile) is left out.
std::vector<std::string> ListDirectoryFiles(const std::string& directory);

uint64_t FileSizeOf(const std::string& path);

// The last write time in 100-nanosecond units since 1601-01-01 UTC; only good for ordering.
uint64_t FileModificationTime(const std::string& path);

}  // namespace tamrik
