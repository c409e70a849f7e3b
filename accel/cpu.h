// CPU features the byte-path kernels dispatch on.
//
// Each fast kernel (carry-less folds, GFNI syndromes) asks accel_cpu_has for
// the feature set it was compiled for and otherwise takes the portable path,
// which is always kept. accel_cpu_allow narrows what the kernels may use, so
// that tests and benchmarks run the portable path (or one fast path) on a
// machine that has more.
#pragma once

#include <cstdint>

enum AccelCpuFeature : uint32_t {
  kCpuClmul = 1u << 0,      // PCLMULQDQ with SSE4.1
  kCpuAvx512Clmul = 1u << 1, // AVX-512 F, BW, VL with VPCLMULQDQ
  kCpuAvx512Gfni = 1u << 2,  // AVX-512 F, BW, VL with GFNI
  kCpuAvx512 = 1u << 3,      // AVX-512 F, BW, VL
  kCpuAvx2 = 1u << 4,        // AVX2 (the gathers of the soft decoders' row sums)
  kCpuAvx512Vbmi = 1u << 5,  // AVX-512 F, BW, VL with VBMI (byte permutes)
  kCpuAllFeatures = (1u << 6) - 1,
};

// What this CPU has, of the features above.
uint32_t accel_cpu_detected();
// Whether the kernels may use every feature of `mask`: detected and allowed.
bool accel_cpu_has(uint32_t mask);
// Allows only the features of mask (kCpuAllFeatures: whatever the CPU has,
// the start value; 0: the portable paths); returns the previous mask.
uint32_t accel_cpu_allow(uint32_t mask);
