// Slow, obviously correct versions of the codec's arithmetic, written from
// the textbook definitions and sharing no code with bch/: carry-less field
// products, a bit-serial polynomial LFSR, syndromes as v(alpha^j) over all N
// codeword bits, and a position-by-position Chien search. The tests compare
// the fast paths against these on random words.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "bch/bch.h"

namespace ref {

// Product in GF(2^m) by carry-less multiplication and reduction of the
// double-width result modulo the primitive polynomial.
uint32_t mul(uint32_t a, uint32_t b, int m);
uint32_t pow_alpha(uint64_t e, int m);  // alpha^e
uint32_t inv(uint32_t a, int m);        // a^(2^m - 2)

// The generator of a row: coefficients g_0..g_r (index = degree).
std::vector<uint8_t> generator(const BchCode& code);

// Number of parity bytes and codeword bits of a block of len data bytes.
inline int parity_bytes(const BchCode& code) { return (code.parity_bits + 7) / 8; }
inline uint64_t codeword_bits(const BchCode& code, uint64_t len) {
  return 8 * len + code.parity_bits;
}

inline int bit_at(const std::vector<uint8_t>& block, uint64_t p) {
  return (block[p / 8] >> (7 - p % 8)) & 1;
}
inline void flip(std::vector<uint8_t>& block, uint64_t p) {
  block[p / 8] = static_cast<uint8_t>(block[p / 8] ^ (0x80u >> (p % 8)));
}

// v(x) * x^r mod g(x) for the first N bits of the block, clocked one bit at
// a time; returned in the register layout (x^(r-1) at bit 7 of byte 0).
std::vector<uint8_t> remainder(const std::vector<uint8_t>& block, uint64_t len,
                               const BchCode& code);

// A block: len data bytes then parity computed from the reference remainder.
std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const BchCode& code);

// S_j = v(alpha^j), j = 1..2t, Horner over the N codeword bits.
std::vector<uint32_t> syndromes(const std::vector<uint8_t>& block, uint64_t len,
                                const BchCode& code);

// Berlekamp-Massey over all 2t syndromes as in the textbook: the shortest
// LFSR C (C_0 = 1) generating S; returns its length L, C resized to at
// least L + 1 coefficients.
int berlekamp_massey(const std::vector<uint32_t>& S, int t, int m, std::vector<uint32_t>& C);

// Positions p < N with Lambda(alpha^(p - (N-1))) = 0, stopping at L of them.
std::vector<uint64_t> chien(const uint32_t* lambda, int L, uint64_t N, int m);

// bch_error_positions and bch_decode_block computed from the references
// (syndromes, Berlekamp-Massey and chien above).
int error_positions(const std::vector<uint8_t>& block, uint64_t len, const BchCode& code,
                    std::vector<uint64_t>& positions);
int decode(const std::vector<uint8_t>& block, uint64_t len, const BchCode& code,
           std::vector<uint8_t>& out, int& corrected);

std::vector<uint8_t> random_bytes(size_t n, std::mt19937_64& rng);
// count distinct positions below N, ascending.
std::vector<uint64_t> random_positions(uint64_t N, int count, std::mt19937_64& rng);

}  // namespace ref
