// The x86 cache line size, for keeping data that threads write apart.
#pragma once

#include <cstddef>

namespace tamrik {

// Data written by one thread and read by others in hot loops is kept on lines of its own.
inline constexpr size_t kCacheLine = 64;

}  // namespace tamrik
