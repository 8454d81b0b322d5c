#include "neural/blas/simd_level.h"

#include <cpuid.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tamrik {
namespace {

constexpr bool Bit(uint32_t word, int bit) { return (word >> bit) & 1; }

constexpr bool kWideBuild = sizeof(void*) == 8;

// -1 until the first detection. Relaxed: every detection yields the same value, so a thread
// that still reads -1 only detects once more.
std::atomic<int> process_level{-1};

}  // namespace

int SimdLevelFromFeatures(const CpuFeatureWords& w) {
  // The 32-bit build numbers the levels from 5 down; the variant each level picks is the same.
  const int avx512_common = kWideBuild ? 6 : 5;
  const int avx512_knights = kWideBuild ? 5 : 4;
  if (Bit(w.ecx1, 27)) {
    if (Bit(w.ebx7, 16) && Bit(w.ebx7, 5) && (w.xcr0 & 0xE6) == 0xE6) {
      if (Bit(w.ebx7, 17) && Bit(w.ebx7, 28) && Bit(w.ebx7, 30) && Bit(w.ebx7, 31)) {
        return avx512_common;
      }
      if (Bit(w.ebx7, 26) && Bit(w.ebx7, 27) && Bit(w.ebx7, 28)) return avx512_knights;
    }
    if (Bit(w.ecx1, 28) && (w.xcr0 & 0x6) == 0x6) {
      const bool f16c_and_rdrand = Bit(w.ecx1, 29) && Bit(w.ecx1, 30);
      if (kWideBuild) {
        if (!f16c_and_rdrand) return 2;
        return Bit(w.ebx7, 5) ? 4 : 3;
      }
      return f16c_and_rdrand && Bit(w.ebx7, 5) ? 3 : 2;
    }
  }
  if (Bit(w.ecx1, 19)) return 1;
  if (Bit(w.edx1, 26)) return 0;
  return -1;
}

SimdVariant SimdVariantForLevel(int level) {
  const int avx2_from = kWideBuild ? 4 : 3;
  if (level >= avx2_from) return SimdVariant::kAvx2;
  if (level >= 2) return SimdVariant::kAvx;
  if (level == 1) return SimdVariant::kSse41;
  if (level == 0) return SimdVariant::kSse2;
  std::fputs("Processor level unknown: the processor lacks SSE2.\n", stderr);
  std::abort();
}

const char* SimdVariantName(SimdVariant variant) {
  switch (variant) {
    case SimdVariant::kSse2:
      return "sse2";
    case SimdVariant::kSse41:
      return "sse4.1";
    case SimdVariant::kAvx:
      return "avx";
    case SimdVariant::kAvx2:
      return "avx2";
  }
  return "?";
}

// XGETBV is an XSAVE instruction; only this function is compiled for it, and it runs only when
// the operating system reports XSAVE enabled.
__attribute__((target("xsave"))) static uint32_t ReadXcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return eax;
}

CpuFeatureWords ReadCpuFeatureWords() {
  CpuFeatureWords words;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid checks the highest supported leaf, so an old processor reads zeros.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    words.ecx1 = ecx;
    words.edx1 = edx;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) words.ebx7 = ebx;
  if (Bit(words.ecx1, 27)) words.xcr0 = ReadXcr0();
  return words;
}

int DetectSimdLevel() {
  const int level = SimdLevelFromFeatures(ReadCpuFeatureWords());
  if (level < 0) {
    std::fputs("This processor lacks SSE2, which the program needs.\n", stderr);
    std::abort();
  }
  return level;
}

int EnsureSimdLevel() {
  int level = process_level.load(std::memory_order_relaxed);
  if (level < 0) {
    level = DetectSimdLevel();
    process_level.store(level, std::memory_order_relaxed);
  }
  return level;
}

}  // namespace tamrik
