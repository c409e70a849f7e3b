// Run-time CPU feature detection and the mask that narrows it.
#include "accel/cpu.h"

namespace {

uint32_t detect() {
  // Stays 0 on other targets and compilers, so every non-zero mask is then refused.
  uint32_t f = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) f |= kCpuClmul;
  // Required together, because each AVX-512 bit below promises all three.
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl");
  if (avx512) f |= kCpuAvx512;
  if (__builtin_cpu_supports("avx2")) f |= kCpuAvx2;
  if (avx512 && __builtin_cpu_supports("vpclmulqdq")) f |= kCpuAvx512Clmul;
  if (avx512 && __builtin_cpu_supports("gfni")) f |= kCpuAvx512Gfni;
  if (avx512 && __builtin_cpu_supports("avx512vbmi")) f |= kCpuAvx512Vbmi;
#endif
  return f;
}

uint32_t g_allowed = kCpuAllFeatures;

}  // namespace

uint32_t accel_cpu_detected() {
  static const uint32_t features = detect();
  return features;
}

// A mask of two features needs both; a mask of 0 is true on every machine.
bool accel_cpu_has(uint32_t mask) { return (accel_cpu_detected() & g_allowed & mask) == mask; }

uint32_t accel_cpu_allow(uint32_t mask) {
  const uint32_t previous = g_allowed;
  // Allowing a feature the CPU lacks does not enable it, since accel_cpu_has also tests the
  // detected set.
  g_allowed = mask & kCpuAllFeatures;
  return previous;
}
