#include "utils/platform.h"

#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tamrik {

uint64_t CurrentThreadId() {
  thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string ExecutablePath(const std::string& fallback) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) return fallback;
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace tamrik
