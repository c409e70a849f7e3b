// Reed-Solomon syndromes of a stored codeword on each dispatch path, for
// reed_solomon.cpp and the tests.
#pragma once

#include <cstdint>

namespace rs_fast {

enum class SyndromePath { kTables, kGfni };

// Whether path can run here (the tables always can).
bool available(SyndromePath path);

// S_i = W(alpha^i), i < p, of the codeword W = data (n bytes), zero fill,
// parity (p bytes, p a multiple of 8, at most 32, n + p <= 255); returns
// whether any is nonzero. False with s untouched when the path cannot run.
bool syndromes_on(SyndromePath path, const uint8_t* data, unsigned n, const uint8_t* parity,
                  unsigned p, uint8_t* s, bool* any);

// The GFNI kernel: V(alpha^i), i < p, of V = zeros, parity, data read as one
// polynomial, highest degree first (rs_gfni.cpp). Needs kCpuAvx512Gfni.
void rotation_values_gfni(const uint8_t* data, unsigned n, const uint8_t* parity, unsigned p,
                          uint8_t* v);

// W(alpha^i), i < p, of a full stored codeword (255 bytes: 255 - p data
// bytes, then parity), read in place. Needs kCpuAvx512Gfni.
void codeword_values_gfni(const uint8_t* word, unsigned p, uint8_t* v);

// Bit k set: full stored codeword k of count (at most 32, 255 bytes each,
// back to back) has every syndrome zero. Needs kCpuAvx512Gfni.
uint32_t clean_codewords_gfni(const uint8_t* words, unsigned count, unsigned p);

}  // namespace rs_fast
