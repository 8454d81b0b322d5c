// The few operating-system facts the program needs, over POSIX.
#pragma once

#include <cstdint>
#include <string>

namespace tamrik {

// The operating system's numeric id of the calling thread.
uint64_t CurrentThreadId();

// Whether standard output is a terminal, where colour escapes are shown as colours.
bool StdoutIsTerminal();

// The memory a process may hope to use: the machine's physical memory, and no more than the
// address space of the build. 0 when the platform cannot tell.
uint64_t UsableMemoryBytes();

// The full path of the running executable (symbolic links resolved), or `fallback` when the
// platform cannot tell.
std::string ExecutablePath(const std::string& fallback);

}  // namespace tamrik
