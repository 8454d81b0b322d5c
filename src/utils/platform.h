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

// Makes the allocator map every block of 128 KiB or more on its own and unmap it when freed,
// instead of raising that limit to the largest block freed so far. The library products
// allocate such blocks anew for every product, on search threads that change with every move;
// kept in the threads' heaps, they made the resident memory grow for as long as a game went on.
void ReturnLargeBlocksToTheSystem();

// The full path of the running executable (symbolic links resolved), or `fallback` when the
// platform cannot tell.
std::string ExecutablePath(const std::string& fallback);

}  // namespace tamrik
