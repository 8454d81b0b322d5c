/*
 * Queries Linux through system calls, sysconf and /proc; a failed query for memory or path yields
 * 0 or the caller's fallback.
 */
#include "utils/platform.h"

#include <limits.h>
#include <malloc.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tamrik {

uint64_t CurrentThreadId() {
  // Cached per thread, so the system call runs only on a thread's first use.
  thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

uint64_t UsableMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  const uint64_t physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  // A 32-bit build reports 8 GiB of physical memory as 4294967295.
  return physical < SIZE_MAX ? physical : static_cast<uint64_t>(SIZE_MAX);
}

void ReturnLargeBlocksToTheSystem() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

std::string ExecutablePath(const std::string& fallback) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
  // readlink adds no terminator and truncates silently, so a full buffer counts as failure.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) return fallback;
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace tamrik
