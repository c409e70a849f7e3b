// The data remainder by carry-less folding, for encoder.cpp and the tests.
//
// D(x) x^r mod g for the data bytes of a block, the register an encoder holds
// after the data, computed 64 or 128 bytes per step with carry-less products
// instead of the eight chunk tables. The portable path (the tables) stays;
// these kernels run only where the CPU has the instructions (accel/cpu.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/bch.h"

// Words of BchEncoder::fold: two sets of 16 rows of 16 words (the fold and
// the final constants), the Barrett quotient, the generator, and three sets
// of 7 registers of 8 words for the narrow AVX-512 kernel (r <= 448).
inline constexpr size_t kBchFoldWords = 2 * 16 * 16 + 1 + kBchMaxParityWords + 3 * 7 * 8;

namespace bch_fold {

enum class FoldPath { kTables, kClmul, kAvx512 };

// Fills enc.fold from enc.gen and enc.parity_bits; false without memory.
bool build(BchEncoder& enc);
// Whether path can run here (the tables always can).
bool available(FoldPath path);
// The path bch_remainder_words takes for len data bytes: the widest fast
// one the CPU allows, or the tables for a short block or no fold constants.
FoldPath pick(const BchEncoder& enc, uint64_t len);
// reg (ceil(r / 64) words, word form) = D(x) x^r mod g for len data bytes
// on the given path; false (reg untouched) when it cannot run here.
bool data_remainder_on(FoldPath path, const uint8_t* data, uint64_t len, const BchEncoder& enc,
                       uint64_t* reg);

// Bit k of *mask: whether the k-th of count blocks (1..32; len bytes each
// at data + k stride, the low pad bits of each last byte ignored) is a
// multiple of g, which for a stored block (data, then parity bytes) means a
// codeword. Several blocks run side by side. False (mask untouched) where
// the path cannot run here or has no such kernel: only the AVX-512 path
// has one, for r <= 448.
bool multiples_on(FoldPath path, const uint8_t* data, uint64_t stride, uint64_t len, int pad,
                  int count, const BchEncoder& enc, uint32_t* mask);

}  // namespace bch_fold
