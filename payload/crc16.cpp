// CRC-16/CCITT-FALSE: polynomial 0x1021, MSB first, initial 0xFFFF, no final
// xor. The register after a byte string S from start value c is
// (c * x^(8|S|) + S(x) * x^16) mod P(x).
//
// This runs once per repair candidate over the whole payload, so there are
// four speeds: the plain byte table (the reference), slicing-by-8, and on
// x86-64 with PCLMULQDQ a carry-less-multiply fold of 64-byte strides into
// four 128-bit accumulators, or with AVX-512 VPCLMULQDQ of 256-byte strides
// into four 512-bit ones. All give the same register; accel/cpu.h picks. The tables are
// computed at compile time, so there is nothing to build at run time.

#include "payload/payload.h"

#include <array>
#include <cstring>

#include "accel/cpu.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QDR_CRC16_CLMUL 1
#include <immintrin.h>
#endif

namespace {

constexpr uint16_t kPoly = 0x1021;

// tables[k][b]: register 0 after byte b followed by k zero bytes.
constexpr std::array<std::array<uint16_t, 256>, 8> make_tables() {
  std::array<std::array<uint16_t, 256>, 8> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? (r << 1) ^ kPoly : r << 1;
    t[0][i] = static_cast<uint16_t>(r);
  }
  for (unsigned k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  return t;
}
constexpr auto kTables = make_tables();

inline uint16_t byte_step(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>((crc << 8) ^ kTables[0][(crc >> 8) ^ b]);
}

uint16_t update_slice8(uint16_t crc, const uint8_t* p, size_t n) {
  while (n >= 8) {
    const unsigned b0 = p[0] ^ (crc >> 8), b1 = p[1] ^ (crc & 0xff);
    crc = static_cast<uint16_t>(kTables[7][b0] ^ kTables[6][b1] ^ kTables[5][p[2]] ^
                                kTables[4][p[3]] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^
                                kTables[1][p[6]] ^ kTables[0][p[7]]);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = byte_step(crc, *p++);
  return crc;
}

// Carry-less product of two polynomials of degree < 16, reduced mod P: the
// high half h stands for h * x^16, which is the register after the two
// bytes of h from register 0.
constexpr uint16_t mul_mod(uint16_t a, uint16_t b) {
  uint32_t prod = 0;
  for (unsigned i = 0; i < 16; ++i) prod ^= (uint32_t{a} << i) & (0u - ((b >> i) & 1u));
  const unsigned hi = prod >> 16;
  return static_cast<uint16_t>(prod ^ kTables[1][hi >> 8] ^ kTables[0][hi & 0xff]);
}

// x has multiplicative order 32767 modulo P = (x + 1) * (a primitive
// polynomial of degree 15), so a run of zero bytes only matters modulo
// 32767 and the advance is x^(8 * low) * x^(8 * 256 * high), low < 256,
// high < 128: two table multiplies whatever the count.
constexpr unsigned kOrder = 32767;

// By squaring, so the compile-time checks below stay within clang's
// constexpr step limit.
constexpr uint16_t x_power(unsigned e) {
  uint16_t r = 1;
  for (uint16_t b = 2; e != 0; e >>= 1, b = mul_mod(b, b))
    if (e & 1) r = mul_mod(r, b);
  return r;
}
static_assert(x_power(kOrder) == 1 && x_power(kOrder / 7) != 1 && x_power(kOrder / 31) != 1 &&
              x_power(kOrder / 151) != 1);  // 32767 = 7 * 31 * 151

struct ZeroAdvance {
  std::array<uint16_t, 256> low{};   // x^(8 * i)
  std::array<uint16_t, 128> high{};  // x^(2048 * i)
};
constexpr ZeroAdvance make_zero_advance() {
  ZeroAdvance z;
  z.low[0] = z.high[0] = 1;
  for (unsigned i = 1; i < 256; ++i) z.low[i] = mul_mod(z.low[i - 1], 0x0100);
  const uint16_t step = mul_mod(z.low[255], 0x0100);  // x^2048
  for (unsigned i = 1; i < 128; ++i) z.high[i] = mul_mod(z.high[i - 1], step);
  return z;
}
constexpr ZeroAdvance kZeroAdvance = make_zero_advance();

#ifdef QDR_CRC16_CLMUL

// x^d mod P, for the fold constants.
constexpr uint64_t x_pow_mod(unsigned d) {
  uint32_t r = 1;
  for (unsigned i = 0; i < d; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x10000 | kPoly;
  }
  return r;
}

constexpr uint64_t kFold512Hi = x_pow_mod(512 + 64), kFold512Lo = x_pow_mod(512);
constexpr uint64_t kFold128Hi = x_pow_mod(128 + 64), kFold128Lo = x_pow_mod(128);

// Folding a 128-bit accumulator A = hi * x^64 + lo forward by d bits:
// A * x^d == hi * (x^(d+64) mod P) + lo * (x^d mod P). The constants have
// degree < 16, so each product fits in 80 bits and no reduction is needed
// until the end; congruence mod P is all the CRC depends on.
__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i acc, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), _mm_clmulepi64_si128(acc, k, 0x00));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i load_be(const uint8_t* p,
                                                                 __m128i reverse) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

__attribute__((target("pclmul,ssse3"))) uint16_t finish_clmul(__m128i a0, __m128i a1, __m128i a2,
                                                              __m128i a3, const uint8_t* p,
                                                              size_t n);

// Needs n >= 64.
__attribute__((target("pclmul,ssse3"))) uint16_t update_clmul(uint16_t crc, const uint8_t* p,
                                                              size_t n) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
  // The start value enters as an xor into the first two message bytes.
  const __m128i start = _mm_set_epi64x(static_cast<long long>(uint64_t{crc} << 48), 0);
  __m128i a0 = _mm_xor_si128(load_be(p, reverse), start);
  __m128i a1 = load_be(p + 16, reverse);
  __m128i a2 = load_be(p + 32, reverse);
  __m128i a3 = load_be(p + 48, reverse);
  p += 64;
  n -= 64;
  while (n >= 64) {
    a0 = _mm_xor_si128(fold(a0, k512), load_be(p, reverse));
    a1 = _mm_xor_si128(fold(a1, k512), load_be(p + 16, reverse));
    a2 = _mm_xor_si128(fold(a2, k512), load_be(p + 32, reverse));
    a3 = _mm_xor_si128(fold(a3, k512), load_be(p + 48, reverse));
    p += 64;
    n -= 64;
  }
  return finish_clmul(a0, a1, a2, a3, p, n);
}

// Four consecutive 16-byte accumulators, then the n bytes at p.
__attribute__((target("pclmul,ssse3"))) uint16_t finish_clmul(__m128i a0, __m128i a1, __m128i a2,
                                                              __m128i a3, const uint8_t* p,
                                                              size_t n) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  __m128i acc = _mm_xor_si128(fold(a0, k128), a1);
  acc = _mm_xor_si128(fold(acc, k128), a2);
  acc = _mm_xor_si128(fold(acc, k128), a3);
  while (n >= 16) {
    acc = _mm_xor_si128(fold(acc, k128), load_be(p, reverse));
    p += 16;
    n -= 16;
  }
  // The accumulator stands for 16 message bytes: finish them and the tail
  // from register 0.
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(acc, reverse));
  return update_slice8(update_slice8(0, rest, 16), p, n);
}

constexpr uint64_t kFold2048Hi = x_pow_mod(2048 + 64), kFold2048Lo = x_pow_mod(2048);

#define QDR_CRC_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,ssse3")))

// The same fold four lanes at a time: four 512-bit accumulators over 256-byte
// strides, summed into one, whose lanes are the four accumulators above.
// Masked forms throughout: the plain ones trip GCC 12's uninitialised-use
// warning. Needs n >= 256.
QDR_CRC_AVX512 inline __m512i fold512(__m512i acc, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(acc, k, 0x11),
                          _mm512_clmulepi64_epi128(acc, k, 0x00));
}

QDR_CRC_AVX512 inline __m512i wide(__m128i v) { return _mm512_maskz_broadcast_i32x4(0xffff, v); }

QDR_CRC_AVX512 uint16_t update_vpclmul(uint16_t crc, const uint8_t* p, size_t n) {
  const __m512i reverse = wide(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  auto load = [reverse](const uint8_t* q) QDR_CRC_AVX512 {
    return _mm512_shuffle_epi8(_mm512_loadu_si512(q), reverse);
  };
  const __m512i k2048 = wide(_mm_set_epi64x(kFold2048Hi, kFold2048Lo));
  const __m512i k512 = wide(_mm_set_epi64x(kFold512Hi, kFold512Lo));
  const __m512i start = _mm512_maskz_broadcast_i32x4(
      0x000f, _mm_set_epi64x(static_cast<long long>(uint64_t{crc} << 48), 0));
  __m512i a0 = _mm512_xor_si512(load(p), start), a1 = load(p + 64), a2 = load(p + 128),
          a3 = load(p + 192);
  p += 256;
  n -= 256;
  while (n >= 256) {
    a0 = _mm512_xor_si512(fold512(a0, k2048), load(p));
    a1 = _mm512_xor_si512(fold512(a1, k2048), load(p + 64));
    a2 = _mm512_xor_si512(fold512(a2, k2048), load(p + 128));
    a3 = _mm512_xor_si512(fold512(a3, k2048), load(p + 192));
    p += 256;
    n -= 256;
  }
  __m512i acc = _mm512_xor_si512(fold512(a0, k512), a1);
  acc = _mm512_xor_si512(fold512(acc, k512), a2);
  acc = _mm512_xor_si512(fold512(acc, k512), a3);
  while (n >= 64) {
    acc = _mm512_xor_si512(fold512(acc, k512), load(p));
    p += 64;
    n -= 64;
  }
  return finish_clmul(_mm512_maskz_extracti32x4_epi32(0xf, acc, 0),
                      _mm512_maskz_extracti32x4_epi32(0xf, acc, 1),
                      _mm512_maskz_extracti32x4_epi32(0xf, acc, 2),
                      _mm512_maskz_extracti32x4_epi32(0xf, acc, 3), p, n);
}

#endif

}  // namespace

uint16_t crc16_update_bytewise(uint16_t crc, std::span<const uint8_t> data) {
  for (uint8_t b : data) crc = byte_step(crc, b);
  return crc;
}

uint16_t crc16_update(uint16_t crc, std::span<const uint8_t> data) {
#ifdef QDR_CRC16_CLMUL
  // Below a few strides the setup of the fold costs more than it saves.
  if (data.size() >= 512 && accel_cpu_has(kCpuAvx512Clmul | kCpuClmul))
    return update_vpclmul(crc, data.data(), data.size());
  if (data.size() >= 128 && accel_cpu_has(kCpuClmul))
    return update_clmul(crc, data.data(), data.size());
#endif
  return update_slice8(crc, data.data(), data.size());
}

uint16_t crc16_ccitt(std::span<const uint8_t> data) { return crc16_update(0xFFFF, data); }

uint16_t crc16_zero_advance(uint16_t crc, uint64_t count) {
  const auto c = static_cast<unsigned>(count % kOrder);
  return mul_mod(mul_mod(crc, kZeroAdvance.low[c & 0xff]), kZeroAdvance.high[c >> 8]);
}
