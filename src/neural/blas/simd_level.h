// The processor's instruction-set level and the Winograd kernel variant it selects.
#pragma once

#include <cstdint>

namespace tamrik {

// The CPUID and XGETBV words the level is decided from.
struct CpuFeatureWords {
  uint32_t ecx1 = 0;  // CPUID leaf 1, ECX
  uint32_t edx1 = 0;  // CPUID leaf 1, EDX
  uint32_t ebx7 = 0;  // CPUID leaf 7 sub-leaf 0, EBX
  uint32_t xcr0 = 0;  // XCR0, read only when the operating system enables XSAVE (OSXSAVE)
};

enum class SimdVariant { kSse2, kSse41, kAvx, kAvx2 };

// The level of this build's numbering (0..6 in the 64-bit build, 0..5 in the 32-bit build), or
// -1 for a processor without SSE2.
int SimdLevelFromFeatures(const CpuFeatureWords& words);

// The kernel variant a level runs; the level must not be negative.
SimdVariant SimdVariantForLevel(int level);

CpuFeatureWords ReadCpuFeatureWords();

// Reads the processor's features; ends the process on a processor without SSE2.
int DetectSimdLevel();

// The level of this process, detected on the first call.
int EnsureSimdLevel();

const char* SimdVariantName(SimdVariant variant);

}  // namespace tamrik
