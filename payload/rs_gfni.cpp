// Reed-Solomon values V(alpha^i) with GF2P8AFFINEQB.
//
// Multiplying a GF(256) symbol by a constant c is GF(2)-linear, so it is one
// 8x8 bit matrix, whatever the field polynomial (here 0x11d); the affine
// instruction applies a matrix to 64 symbols at once. For each root
// b = alpha^i the word is read in 64-symbol chunks, highest degree first,
// after leading zeros that round it up to whole chunks (they add nothing):
//   acc = acc * b^64 + chunk       (lane l holds the terms of lane l)
// and then the 64 lanes, lane l standing for b^(63 - l), are summed by
// halving: acc_l b^32 + acc_(l+32) on 32 lanes, then 16, 8, 4, 2 and 1.
// Seven matrices per root: b^64, b^32, .., b^1. A full codeword (no fill)
// is read in place and its values are the syndromes; a short one is laid
// out as its rotation (zeros, parity, data), as the remainder path does.
#include <cstring>

#include "payload/payload.h"
#include "payload/rs_syndromes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QDR_RS_GFNI 1
#include <immintrin.h>
#endif

namespace {

constexpr unsigned kMaxRoots = 32;
constexpr int kSteps = 7;  // b^64, b^32, .., b^1

constexpr uint8_t mul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (int k = 0; k < 8; ++k) {
    if ((b >> k) & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<uint8_t>(r);
}

constexpr uint8_t power(uint8_t a, unsigned e) {
  uint8_t r = 1;
  for (unsigned k = 0; k < e; ++k) r = mul(r, a);
  return r;
}

// The affine matrix of y = c x: output bit i is the parity of the matrix
// byte 7 - i masked with x, so that byte holds bit i of c * 2^k at bit k.
constexpr uint64_t matrix_of(uint8_t c) {
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (int k = 0; k < 8; ++k) row |= static_cast<uint64_t>((mul(c, static_cast<uint8_t>(1u << k)) >> i) & 1) << k;
    m |= row << (8 * (7 - i));
  }
  return m;
}

struct Matrices {
  uint64_t m[kMaxRoots][kSteps];  // m[i][s]: times alpha^(i 2^(6 - s))
};

constexpr Matrices build_matrices() {
  Matrices t{};
  uint8_t b = 1;  // alpha^i
  for (unsigned i = 0; i < kMaxRoots; ++i) {
    for (int s = 0; s < kSteps; ++s) t.m[i][s] = matrix_of(power(b, 64u >> s));
    b = mul(b, 2);
  }
  return t;
}
constexpr Matrices kMatrices = build_matrices();
static_assert(matrix_of(1) == 0x0102040810204080ull, "the identity matrix of the affine form");

}  // namespace

#ifdef QDR_RS_GFNI

namespace {

#define QDR_GFNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,gfni")))

QDR_GFNI_TARGET inline __m128i times128(__m128i v, uint64_t m) {
  return _mm_gf2p8affine_epi64_epi8(v, _mm_set1_epi64x(static_cast<long long>(m)), 0);
}

// The sum of the 64 lanes of acc, lane l times b^(63 - l).
QDR_GFNI_TARGET inline uint8_t lane_sum(__m512i acc, const uint64_t* m) {
  const __m256i lo = _mm512_maskz_extracti64x4_epi64(0xff, acc, 0), hi = _mm512_maskz_extracti64x4_epi64(0xff, acc, 1);
  const __m256i v32 = _mm256_xor_si256(
      _mm256_gf2p8affine_epi64_epi8(lo, _mm256_set1_epi64x(static_cast<long long>(m[1])), 0), hi);
  __m128i v = _mm_xor_si128(times128(_mm256_castsi256_si128(v32), m[2]),
                            _mm256_extracti128_si256(v32, 1));
  v = _mm_xor_si128(times128(v, m[3]), _mm_srli_si128(v, 8));
  v = _mm_xor_si128(times128(v, m[4]), _mm_srli_si128(v, 4));
  v = _mm_xor_si128(times128(v, m[5]), _mm_srli_si128(v, 2));
  v = _mm_xor_si128(times128(v, m[6]), _mm_srli_si128(v, 1));
  return static_cast<uint8_t>(_mm_cvtsi128_si32(v));
}

// Horner over the chunks for every root, then the lane sums.
QDR_GFNI_TARGET inline void values_of_chunks(const __m512i* c, unsigned chunks, unsigned p,
                                             uint8_t* v) {
  for (unsigned i = 0; i < p; ++i) {
    const uint64_t* m = kMatrices.m[i];
    const __m512i step = _mm512_set1_epi64(static_cast<long long>(m[0]));
    __m512i acc = c[0];
    for (unsigned k = 1; k < chunks; ++k)
      acc = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(acc, step, 0), c[k]);
    v[i] = lane_sum(acc, m);
  }
}

}  // namespace

QDR_GFNI_TARGET void rs_fast::codeword_values_gfni(const uint8_t* word, unsigned p, uint8_t* v) {
  // 255 symbols as four chunks after one leading zero, read in place: the
  // first load starts a byte early, that byte masked off.
  __m512i c[4];
  c[0] = _mm512_maskz_loadu_epi8(~__mmask64{1}, word - 1);
  for (unsigned k = 1; k < 4; ++k) c[k] = _mm512_loadu_si512(word + 64 * k - 1);
  values_of_chunks(c, 4, p, v);
}

QDR_GFNI_TARGET void rs_fast::rotation_values_gfni(const uint8_t* data, unsigned n,
                                                   const uint8_t* parity, unsigned p, uint8_t* v) {
  // zeros, parity, data in whole chunks: at most 255 + 32 symbols, 5 chunks.
  alignas(64) uint8_t word[320];
  const unsigned total = p + n, chunks = (total + 63) / 64, lead = 64 * chunks - total;
  std::memset(word, 0, lead);
  std::memcpy(word + lead, parity, p);
  if (n != 0) std::memcpy(word + lead + p, data, n);
  __m512i c[5];
  for (unsigned k = 0; k < chunks; ++k) c[k] = _mm512_load_si512(word + 64 * k);
  values_of_chunks(c, chunks, p, v);
}

#else

void rs_fast::rotation_values_gfni(const uint8_t*, unsigned, const uint8_t*, unsigned, uint8_t*) {}
void rs_fast::codeword_values_gfni(const uint8_t*, unsigned, uint8_t*) {}

#endif
