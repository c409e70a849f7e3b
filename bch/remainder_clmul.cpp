// The data remainder D(x) x^r mod g by carry-less folding.
//
// Division by the generator is a CRC of degree r = m t, up to 704. The data
// is read in strides of K 64-bit words (K = 8, or 16 when r + 64 > 512),
// big-endian, into an accumulator A of K words in little-endian polynomial
// order (word w holds x^(64w)..x^(64w+63)). Each stride folds A forward:
//   A' = sum over i of a_i * (x^(64(K + i)) mod g)  +  next stride,
// which is congruent to A x^(64K) + stride mod g. A product of a 64-bit word
// by an r-bit constant has degree < r + 64 <= 64 K, so A never grows and no
// reduction is needed until the end. A short first stride is padded with
// leading zeros, which leave the remainder alone. The end folds once more
// with x^(64 i + r) mod g, multiplying by x^r on the way, into a polynomial
// P of degree < r + 64, and one Barrett step with
// mu = floor(x^(r + 64) / g) brings it below degree r:
//   H = floor(P / x^r), q = floor(H mu / x^64), P mod g = (P + q g) mod x^r.
//
// Products: a pair of accumulator words against two constant rows gives
// four 64x64 products per 128-bit lane. Products that land on words
// (2v, 2v + 1) go to E, those on (2v + 1, 2v + 2) to O, and O is shifted up
// one word before the sum, so no lane ever crosses another. The PCLMULQDQ
// path takes two constant words per instruction, the AVX-512 path eight.
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "accel/cpu.h"
#include "bch/remainder_fold.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QDR_FOLD_X86 1
#include <immintrin.h>
#endif

namespace {

constexpr int kRow = 16;                   // words per constant row
constexpr size_t kFinal = 16 * kRow;       // offset of the final constants
constexpr size_t kMu = 2 * 16 * kRow;      // offset of mu's low word
constexpr size_t kGen = kMu + 1;           // offset of g without x^r, W words
// The narrow kernel's constants (W <= 7): per constant word j, one register
// of the word j of every lane's two constants; the stride step, then the final.
constexpr int kNarrowMaxWords = 7;
constexpr size_t kNarrow = kGen + kBchMaxParityWords;
constexpr size_t kNarrowFinal = kNarrow + 8 * kNarrowMaxWords;
constexpr size_t kNarrowPair = kNarrowFinal + 8 * kNarrowMaxWords;  // the step over two strides
static_assert(kNarrowPair + 8 * kNarrowMaxWords == kBchFoldWords);
// Word base of lane l's products in a narrow stride step (see the kernel).
constexpr int narrow_base(int W, int l) { return 2 * l < 7 - W ? 2 * l : 7 - W; }

int reg_words(int r) { return (r + 63) / 64; }
int stride_words(int r) { return reg_words(r) + 1 <= 8 ? 8 : 16; }

// ---- building the constants (portable, bit by bit) ------------------------

struct Poly64 {
  uint64_t w[kBchMaxParityWords + 2] = {};
  int bit(int d) const { return static_cast<int>((w[d / 64] >> (d % 64)) & 1); }
  void flip(int d) { w[d / 64] ^= uint64_t{1} << (d % 64); }
};

// glow: g - x^r in little-endian words, from the MSB-first register form
// (bit j of gen is g_(r-1-j)).
Poly64 generator_low(const BchEncoder& enc) {
  Poly64 g;
  const int r = enc.parity_bits;
  for (int j = 0; j < r; j++)
    if ((enc.gen[j / 8] >> (7 - j % 8)) & 1) g.flip(r - 1 - j);
  return g;
}

// s = s * x mod g, s of degree < r.
void times_x(Poly64& s, const Poly64& glow, int r) {
  const int W = reg_words(r);
  const int carry = s.bit(r - 1);
  for (int i = W; i > 0; i--) s.w[i] = (s.w[i] << 1) | (s.w[i - 1] >> 63);
  s.w[0] <<= 1;
  if (carry) s.flip(r);
  if (carry)
    for (int i = 0; i < W; i++) s.w[i] ^= glow.w[i];
}

// Low 64 bits of floor(x^(r + 64) / g): the quotient bits of the long
// division, the top one (x^64) implied.
uint64_t barrett_mu(const Poly64& glow, int r) {
  // rem holds x^(r+64) minus the multiples of g taken so far, degree <= r + 64.
  uint64_t rem[kBchMaxParityWords + 3] = {};
  const int top = r + 64;
  rem[top / 64] |= uint64_t{1} << (top % 64);
  uint64_t mu = 0;
  for (int d = top; d >= r; d--) {
    if (((rem[d / 64] >> (d % 64)) & 1) == 0) continue;
    const int s = d - r;  // subtract g x^s
    if (s < 64) mu |= uint64_t{1} << s;
    rem[d / 64] ^= uint64_t{1} << (d % 64);
    for (int b = 0; b < r; b++)
      if (glow.bit(b)) rem[(b + s) / 64] ^= uint64_t{1} << ((b + s) % 64);
  }
  return mu;
}

// ---- the word form of a register, from little-endian words ----------------

// reg[i] = word i of the MSB-first register of the r-bit polynomial L.
void to_word_form(const uint64_t* L, int r, uint64_t* reg) {
  const int W = reg_words(r), s = 64 * W - r;
  for (int i = 0; i < W; i++) {
    const int w = W - 1 - i;
    uint64_t v = L[w] << s;
    if (s != 0 && w > 0) v |= L[w - 1] >> (64 - s);
    reg[i] = v;
  }
}

// Portable: the byte table, one byte per step, in word form.
void remainder_by_bytes(const uint8_t* data, uint64_t len, const BchEncoder& enc, uint64_t* reg) {
  uint8_t bytes[kBchMaxParityBytes] = {};
  for (uint64_t i = 0; i < len; i++) bch_lfsr_byte(bytes, data[i], enc);
  const int W = reg_words(enc.parity_bits);
  for (int w = 0; w < W; w++) reg[w] = 0;
  for (int j = 0; j < enc.reg_bytes; j++)
    reg[j / 8] |= static_cast<uint64_t>(bytes[j]) << (56 - 8 * (j % 8));
}

#ifdef QDR_FOLD_X86

__attribute__((target("pclmul,sse4.1"))) inline __m128i clmul_lo(uint64_t a, uint64_t b) {
  return _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                              _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
}

// P (W + 1 words, degree < r + 64) mod g in place: words 0 .. W - 1 hold
// the remainder, bits r and up cleared.
__attribute__((target("pclmul,sse4.1"))) void barrett_reduce(uint64_t* P, const uint64_t* fold,
                                                              int r) {
  const int W = reg_words(r), sh = r % 64, top = r / 64;
  // H = bits r .. r + 63 of P.
  uint64_t H = P[top] >> sh;
  if (sh != 0) H |= P[top + 1] << (64 - sh);
  const __m128i hm = clmul_lo(H, fold[kMu]);
  const uint64_t q = H ^ static_cast<uint64_t>(_mm_extract_epi64(hm, 1));
  // P += q * glow, word by word; only the bits below r are kept.
  const uint64_t* g = fold + kGen;
  uint64_t carry = 0;
  for (int j = 0; j < W; j++) {
    const __m128i p = clmul_lo(q, g[j]);
    P[j] ^= static_cast<uint64_t>(_mm_cvtsi128_si64(p)) ^ carry;
    carry = static_cast<uint64_t>(_mm_extract_epi64(p, 1));
  }
  if (sh != 0) P[top] &= (uint64_t{1} << sh) - 1;
}

// P mod g into the word form.
__attribute__((target("pclmul,sse4.1"))) void barrett_to_register(uint64_t* P, const uint64_t* fold,
                                                                   int r, uint64_t* reg) {
  barrett_reduce(P, fold, r);
  to_word_form(P, r, reg);
}

// Whether P is a multiple of g.
__attribute__((target("pclmul,sse4.1"))) bool barrett_is_zero(uint64_t* P, const uint64_t* fold,
                                                               int r) {
  barrett_reduce(P, fold, r);
  uint64_t left = 0;
  for (int j = 0; j < reg_words(r); j++) left |= P[j];
  return left == 0;
}

// -- 128-bit lanes: K accumulator words in K / 2 registers, NV = ceil(W / 2)
// constant registers per row.

__attribute__((target("pclmul,sse4.1"))) inline __m128i load_be128(const uint8_t* p) {
  const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), rev);
}

// A stride of 8K bytes as K little-endian words: register q holds words
// 2q, 2q + 1, which are the bytes at 8 (K - 2 - 2q).
template <int K>
__attribute__((target("pclmul,sse4.1"))) inline void load_stride128(const uint8_t* p, __m128i* s) {
  for (int q = 0; q < K / 2; q++) s[q] = load_be128(p + 8 * (K - 2 - 2 * q));
}

// a = sum of a_i * rows[i] (+ add).
template <int K, int NV>
__attribute__((target("pclmul,sse4.1"))) inline void fold128(__m128i* a, const uint64_t* rows,
                                                               const __m128i* add) {
  __m128i e[NV], o[NV];
  for (int v = 0; v < NV; v++) e[v] = o[v] = _mm_setzero_si128();
  for (int q = 0; q < K / 2; q++) {
    const uint64_t* r0 = rows + (2 * q) * kRow;
    const uint64_t* r1 = r0 + kRow;
    for (int v = 0; v < NV; v++) {
      const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * v));
      const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * v));
      e[v] = _mm_xor_si128(e[v], _mm_xor_si128(_mm_clmulepi64_si128(a[q], c0, 0x00),
                                               _mm_clmulepi64_si128(a[q], c1, 0x01)));
      o[v] = _mm_xor_si128(o[v], _mm_xor_si128(_mm_clmulepi64_si128(a[q], c0, 0x10),
                                               _mm_clmulepi64_si128(a[q], c1, 0x11)));
    }
  }
  for (int q = 0; q < K / 2; q++) {
    __m128i v = add != nullptr ? add[q] : _mm_setzero_si128();
    if (q < NV) v = _mm_xor_si128(v, e[q]);
    const __m128i hi = q < NV ? o[q] : _mm_setzero_si128();
    const __m128i lo = q > 0 && q - 1 < NV ? o[q - 1] : _mm_setzero_si128();
    a[q] = _mm_xor_si128(v, _mm_alignr_epi8(hi, lo, 8));
  }
}

template <int K, int NV>
__attribute__((target("pclmul,sse4.1"))) void data_remainder_clmul(const uint8_t* data,
                                                                     uint64_t len,
                                                                     const uint64_t* fold, int r,
                                                                     uint64_t* reg) {
  constexpr uint64_t kStride = 8 * K;
  __m128i a[K / 2], s[K / 2];
  const uint64_t head = len % kStride;
  const uint8_t* p = data;
  if (head != 0) {
    uint8_t first[kStride] = {};
    std::memcpy(first + kStride - head, p, head);
    load_stride128<K>(first, a);
    p += head;
  } else {
    load_stride128<K>(p, a);
    p += kStride;
  }
  for (const uint8_t* end = data + len; p != end; p += kStride) {
    load_stride128<K>(p, s);
    fold128<K, NV>(a, fold, s);
  }
  fold128<K, NV>(a, fold + kFinal, nullptr);
  uint64_t P[16];
  for (int q = 0; q < K / 2; q++) _mm_storeu_si128(reinterpret_cast<__m128i*>(P + 2 * q), a[q]);
  barrett_to_register(P, fold, r, reg);
}

// -- 512-bit lanes: Z = K / 8 accumulator registers, Y = ceil(W / 8)
// constant registers per row.

// The 64 bytes of v in reverse order: big-endian bytes to little-endian words.
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq"))) inline __m512i reverse512(
    __m512i v) {
  // The masked forms: the plain ones trip GCC 12's uninitialised-use warning.
  const __m512i rev = _mm512_maskz_broadcast_i32x4(
      0xffff, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  const __m512i b = _mm512_shuffle_epi8(v, rev);
  return _mm512_maskz_shuffle_i64x2(0xff, b, b, 0x1b);  // lanes 3, 2, 1, 0
}

__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq"))) inline __m512i load_be512(
    const uint8_t* p) {
  return reverse512(_mm512_loadu_si512(p));
}

template <int Z>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq"))) inline void load_stride512(
    const uint8_t* p, __m512i* s) {
  for (int z = 0; z < Z; z++) s[z] = load_be512(p + 64 * (Z - 1 - z));
}

template <int L>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq"))) inline __m512i lane_broadcast(
    __m512i v) {
  return _mm512_maskz_shuffle_i64x2(0xff, v, v, L * 0x55);
}

// The xor of v[0..n), as a tree: the fold's latency is that of one product
// and a few levels of three-way xors, not a chain through every product.
template <int N>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq"))) inline __m512i xor_tree(
    const __m512i* v) {
  if constexpr (N == 1) {
    return v[0];
  } else if constexpr (N == 2) {
    return _mm512_xor_si512(v[0], v[1]);
  } else if constexpr (N == 3) {
    return _mm512_ternarylogic_epi64(v[0], v[1], v[2], 0x96);
  } else {
    constexpr int third = N / 3;
    return _mm512_ternarylogic_epi64(xor_tree<third>(v), xor_tree<third>(v + third),
                                     xor_tree<N - 2 * third>(v + 2 * third), 0x96);
  }
}

template <int Z, int Y>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq"))) inline void fold512(
    __m512i* a, const uint64_t* rows, const __m512i* add) {
  constexpr int kTerms = 8 * Z;  // two products per word pair and constant register
  __m512i e[Y][kTerms + 1], o[Y][kTerms];
  for (int z = 0; z < Z; z++) {
    const __m512i b[4] = {lane_broadcast<0>(a[z]), lane_broadcast<1>(a[z]),
                          lane_broadcast<2>(a[z]), lane_broadcast<3>(a[z])};
    for (int k = 0; k < 4; k++) {
      const uint64_t* r0 = rows + (8 * z + 2 * k) * kRow;
      const uint64_t* r1 = r0 + kRow;
      for (int y = 0; y < Y; y++) {
        const __m512i c0 = _mm512_loadu_si512(r0 + 8 * y);
        const __m512i c1 = _mm512_loadu_si512(r1 + 8 * y);
        const int at = 8 * z + 2 * k;
        e[y][at] = _mm512_clmulepi64_epi128(b[k], c0, 0x00);
        e[y][at + 1] = _mm512_clmulepi64_epi128(b[k], c1, 0x01);
        o[y][at] = _mm512_clmulepi64_epi128(b[k], c0, 0x10);
        o[y][at + 1] = _mm512_clmulepi64_epi128(b[k], c1, 0x11);
      }
    }
  }
  __m512i osum[Y];
  for (int y = 0; y < Y; y++) osum[y] = xor_tree<kTerms>(o[y]);
  for (int z = 0; z < Z; z++) {
    const __m512i hi = z < Y ? osum[z] : _mm512_setzero_si512();
    const __m512i lo = z > 0 && z - 1 < Y ? osum[z - 1] : _mm512_setzero_si512();
    const __m512i shifted = _mm512_maskz_alignr_epi64(0xff, hi, lo, 7);
    const __m512i v = add != nullptr ? add[z] : _mm512_setzero_si512();
    if (z < Y) {
      e[z][kTerms] = _mm512_xor_si512(v, shifted);
      a[z] = xor_tree<kTerms + 1>(e[z]);
    } else {
      a[z] = _mm512_xor_si512(v, shifted);
    }
  }
}

template <int Z, int Y>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1"))) void
data_remainder_avx512(const uint8_t* data, uint64_t len, const uint64_t* fold, int r,
                      uint64_t* reg) {
  constexpr uint64_t kStride = 64 * Z;
  __m512i a[Z], s[Z];
  const uint64_t head = len % kStride;
  const uint8_t* p = data;
  if (head != 0) {
    // Masked loads put the head at the end of a zero stride without a copy
    // (a copy would stall the vector load on store forwarding).
    const uint8_t* base = p + head - kStride;  // never dereferenced outside the mask
    for (int z = 0; z < Z; z++) {
      const int64_t from = static_cast<int64_t>(kStride - head) - 64 * (Z - 1 - z);
      const __mmask64 keep = from <= 0 ? ~__mmask64{0} : from >= 64 ? 0 : ~__mmask64{0} << from;
      s[z] = _mm512_maskz_loadu_epi8(keep, base + 64 * (Z - 1 - z));
    }
    for (int z = 0; z < Z; z++) a[z] = reverse512(s[z]);
    p += head;
  } else {
    load_stride512<Z>(p, a);
    p += kStride;
  }
  for (const uint8_t* end = data + len; p != end; p += kStride) {
    load_stride512<Z>(p, s);
    fold512<Z, Y>(a, fold, s);
  }
  fold512<Z, Y>(a, fold + kFinal, nullptr);
  uint64_t P[16];
  for (int z = 0; z < Z; z++) _mm512_storeu_si512(P + 8 * z, a[z]);
  barrett_to_register(P, fold, r, reg);
}

// -- Narrow registers (W <= 7): K = 8, a 64-byte stride in one register.
//
// The product of word i = 2l + b (lane l) by an r-bit constant spans W + 1
// words. Rather than broadcasting each word against a whole constant row
// (which leaves most lanes zero when W is small), one product register per
// constant word j takes both words of every lane at once: lane l of Q_j is
// a_2l c_(l,0,j) + a_(2l+1) c_(l,1,j). Its products all belong at word
// b_l + j, so Q_j is shifted by b_l + j - 2l words, lane by lane, and no
// lane sum is needed. b_l = min(2l, 7 - W) keeps the top lanes from running
// past word 7: their constants carry the extra x^(64 (2l - b_l)), i.e.
// c_(l,b) = x^(64 (8 + 2l + b - b_l)) mod g. The final step multiplies by
// x^r with every lane based at word 0 (c_(l,b) = x^(64 (2l + b) + r) mod g),
// leaving P of W + 1 words for the Barrett step. Two accumulators take the
// even and the odd strides, each folded over two strides (x^(64 (16 + ...))),
// so that two product chains run side by side; they meet in one plain step.

// Output word mask of lane l's product register shifted by s words.
constexpr __mmask8 shifted_lane_mask(int l, int s) {
  unsigned m = 0;
  for (int w = 2 * l; w <= 2 * l + 1; w++)
    if (w + s >= 0 && w + s < 8) m |= 1u << (w + s);
  return static_cast<__mmask8>(m);
}

// Q shifted by s words (up for s > 0), keeping only the output words of mask.
template <int S, __mmask8 M>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq"))) inline __m512i shift_words(
    __m512i q) {
  const __m512i zero = _mm512_setzero_si512();
  if constexpr (S == 0) return _mm512_maskz_mov_epi64(M, q);
  else if constexpr (S > 0) return _mm512_maskz_alignr_epi64(M, q, zero, 8 - S);
  else return _mm512_maskz_alignr_epi64(M, zero, q, -S);
}

// The lanes of Q_j moved to their bases and xored into acc. Lanes with
// the same shift share one instruction.
template <int J, bool kFinal, int W, int L = 0>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq"))) inline __m512i place_lanes(
    __m512i acc, __m512i q) {
  if constexpr (L == 4) {
    return acc;
  } else {
    constexpr int base = kFinal ? 0 : narrow_base(W, L);
    constexpr int s = base + J - 2 * L;
    // Take together the later lanes with the same shift; skip lanes taken before.
    constexpr auto lane_shift = [](int l) {
      return (kFinal ? 0 : narrow_base(W, l)) + J - 2 * l;
    };
    constexpr bool earlier = [&] {
      for (int k = 0; k < L; k++)
        if (lane_shift(k) == s) return true;
      return false;
    }();
    if constexpr (earlier) return place_lanes<J, kFinal, W, L + 1>(acc, q);
    constexpr __mmask8 mask = [&] {
      unsigned m = 0;
      for (int l = L; l < 4; l++)
        if (lane_shift(l) == s) m |= shifted_lane_mask(l, s);
      return static_cast<__mmask8>(m);
    }();
    acc = _mm512_xor_si512(acc, shift_words<s, mask>(q));
    return place_lanes<J, kFinal, W, L + 1>(acc, q);
  }
}

template <bool kFinal, int W, int J = 0>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq"))) inline __m512i narrow_fold(
    __m512i a, const __m512i* c, __m512i acc) {
  if constexpr (J == W) {
    return acc;
  } else {
    const __m512i q =
        _mm512_xor_si512(_mm512_clmulepi64_epi128(a, c[J], 0x00), _mm512_clmulepi64_epi128(a, c[J], 0x11));
    return narrow_fold<kFinal, W, J + 1>(a, c, place_lanes<J, kFinal, W>(acc, q));
  }
}

template <int W>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1"))) void
data_remainder_narrow(const uint8_t* data, uint64_t len, const uint64_t* fold, int r,
                      uint64_t* reg) {
  constexpr uint64_t kStride = 64;
  __m512i c[W], f[W], c2[W];
  for (int j = 0; j < W; j++) {
    c[j] = _mm512_loadu_si512(fold + kNarrow + 8 * j);
    f[j] = _mm512_loadu_si512(fold + kNarrowFinal + 8 * j);
    c2[j] = _mm512_loadu_si512(fold + kNarrowPair + 8 * j);
  }
  const uint64_t head = len % kStride;
  const uint8_t* p = data;
  __m512i a;
  if (head != 0) {
    // The head at the end of a zero stride by a masked load, without a copy.
    a = reverse512(_mm512_maskz_loadu_epi8(~__mmask64{0} << (kStride - head), p + head - kStride));
    p += head;
  } else {
    a = load_be512(p);
    p += kStride;
  }
  const uint8_t* end = data + len;
  if (end - p >= static_cast<ptrdiff_t>(2 * kStride)) {
    __m512i odd = load_be512(p);
    p += kStride;
    for (; end - p >= static_cast<ptrdiff_t>(2 * kStride); p += 2 * kStride) {
      a = narrow_fold<false, W>(a, c2, load_be512(p));
      odd = narrow_fold<false, W>(odd, c2, load_be512(p + kStride));
    }
    a = narrow_fold<false, W>(a, c, odd);
  }
  for (; p != end; p += kStride) a = narrow_fold<false, W>(a, c, load_be512(p));
  uint64_t P[16] = {};
  _mm512_storeu_si512(P, narrow_fold<true, W>(a, f, _mm512_setzero_si512()));
  barrett_to_register(P, fold, r, reg);
}

// Several blocks side by side: N blocks of len bytes at data + k stride,
// each one chain of the narrow fold, in step, so that the chains of
// different blocks hide each other's product latency (one block alone
// waits on its own). The low `pad` bits of each block's last byte are
// cleared on the way. Bit k of the result: block k is a multiple of g.
template <int W, int N>
__attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1"))) uint32_t
multiples_narrow(const uint8_t* data, uint64_t stride, uint64_t len, int pad,
                 const uint64_t* fold, int r) {
  constexpr uint64_t kStride = 64;
  __m512i c[W], f[W];
  for (int j = 0; j < W; j++) {
    c[j] = _mm512_loadu_si512(fold + kNarrow + 8 * j);
    f[j] = _mm512_loadu_si512(fold + kNarrowFinal + 8 * j);
  }
  // The last byte of a stride is byte 0 of its reversed register.
  const __m512i keep_last = _mm512_mask_blend_epi8(
      1, _mm512_set1_epi8(-1), _mm512_set1_epi8(static_cast<char>((0xffu << pad) & 0xffu)));
  const uint64_t head = len % kStride;
  uint64_t at = 0;
  __m512i a[N];
  for (int k = 0; k < N; k++) {
    const uint8_t* p = data + static_cast<uint64_t>(k) * stride;
    a[k] = head != 0 ? reverse512(_mm512_maskz_loadu_epi8(~__mmask64{0} << (kStride - head),
                                                          p + head - kStride))
                     : load_be512(p);
  }
  at = head != 0 ? head : kStride;
  if (at == len) {
    for (int k = 0; k < N; k++) a[k] = _mm512_and_si512(a[k], keep_last);
  } else {
    for (; len - at > kStride; at += kStride)
      for (int k = 0; k < N; k++)
        a[k] = narrow_fold<false, W>(a[k], c, load_be512(data + static_cast<uint64_t>(k) * stride + at));
    for (int k = 0; k < N; k++)
      a[k] = narrow_fold<false, W>(
          a[k], c,
          _mm512_and_si512(load_be512(data + static_cast<uint64_t>(k) * stride + at), keep_last));
  }
  uint64_t P[N][8];
  for (int k = 0; k < N; k++)
    _mm512_storeu_si512(P[k], narrow_fold<true, W>(a[k], f, _mm512_setzero_si512()));
  uint32_t mask = 0;
  for (int k = 0; k < N; k++) mask |= static_cast<uint32_t>(barrett_is_zero(P[k], fold, r)) << k;
  return mask;
}

// count blocks, four at a time, the rest one by one.
template <int W>
uint32_t multiples_narrow_all(const uint8_t* data, uint64_t stride, uint64_t len, int pad,
                              int count, const uint64_t* fold, int r) {
  uint32_t mask = 0;
  int k = 0;
  for (; k + 4 <= count; k += 4)
    mask |= multiples_narrow<W, 4>(data + static_cast<uint64_t>(k) * stride, stride, len, pad,
                                   fold, r)
            << k;
  for (; k < count; k++)
    mask |= multiples_narrow<W, 1>(data + static_cast<uint64_t>(k) * stride, stride, len, pad,
                                   fold, r)
            << k;
  return mask;
}

template <int... Ws>
uint32_t multiples_dispatch(int W, const uint8_t* data, uint64_t stride, uint64_t len, int pad,
                            int count, const uint64_t* fold, int r,
                            std::integer_sequence<int, Ws...>) {
  uint32_t mask = 0;
  ((W == Ws + 1 ? (mask = multiples_narrow_all<Ws + 1>(data, stride, len, pad, count, fold, r))
                : 0),
   ...);
  return mask;
}

template <int... Ws>
void clmul_dispatch(int W, const uint8_t* data, uint64_t len, const uint64_t* fold, int r,
                    uint64_t* reg, std::integer_sequence<int, Ws...>) {
  ((W == Ws + 1
        ? data_remainder_clmul<(Ws + 2 <= 8 ? 8 : 16), (Ws + 2) / 2>(data, len, fold, r, reg)
        : void()),
   ...);
}

template <int... Ws>
void avx512_dispatch(int W, const uint8_t* data, uint64_t len, const uint64_t* fold, int r,
                     uint64_t* reg, std::integer_sequence<int, Ws...>) {
  if (W <= kNarrowMaxWords) {
    ((W == Ws + 1 && Ws + 1 <= kNarrowMaxWords ? data_remainder_narrow<(Ws + 1 <= kNarrowMaxWords ? Ws + 1 : 1)>(data, len, fold, r, reg)
                                               : void()),
     ...);
    return;
  }
  ((W == Ws + 1 ? data_remainder_avx512<(Ws + 2 <= 8 ? 1 : 2), (Ws + 8) / 8>(data, len, fold, r,
                                                                              reg)
                : void()),
   ...);
}

#endif  // QDR_FOLD_X86

}  // namespace

namespace bch_fold {

bool build(BchEncoder& enc) {
  const int r = enc.parity_bits, W = reg_words(r), K = stride_words(r);
  enc.fold.reset(new (std::nothrow) uint64_t[kBchFoldWords]());
  if (!enc.fold) return false;
  uint64_t* f = enc.fold.get();
  const Poly64 glow = generator_low(enc);
  // The narrow kernel's constants (W <= 7), x^e mod g for lane l's words b:
  // the stride step, the final step and the step over two strides, word j
  // of each at offset 8 j of its row.
  struct Pick {
    int e;
    size_t at;
  };
  Pick picks[3 * 8];
  int npicks = 0;
  if (W <= kNarrowMaxWords)
    for (int l = 0; l < 4; l++)
      for (int b = 0; b < 2; b++) {
        const int base = narrow_base(W, l);
        const size_t lane = static_cast<size_t>(2 * l + b);
        picks[npicks++] = {64 * (8 + 2 * l + b - base), kNarrow + lane};
        picks[npicks++] = {64 * (2 * l + b) + r, kNarrowFinal + lane};
        picks[npicks++] = {64 * (16 + 2 * l + b - base), kNarrowPair + lane};
      }
  // x^e mod g for e = 0 .. 64 (2K - 1) + r (and the narrow exponents),
  // picking the rows on the way.
  Poly64 s;
  s.w[0] = 1;
  int last = 64 * (K - 1) + (r > 64 * K ? r : 64 * K) + 1;
  for (int k = 0; k < npicks; k++) last = picks[k].e > last ? picks[k].e : last;
  for (int e = 0; e <= last; e++) {
    if (e >= 64 * K && (e - 64 * K) % 64 == 0 && (e - 64 * K) / 64 < K)
      std::memcpy(f + static_cast<size_t>((e - 64 * K) / 64) * kRow, s.w, 8 * W);
    if (e >= r && (e - r) % 64 == 0 && (e - r) / 64 < K)
      std::memcpy(f + kFinal + static_cast<size_t>((e - r) / 64) * kRow, s.w, 8 * W);
    for (int k = 0; k < npicks; k++)
      if (picks[k].e == e)
        for (int j = 0; j < W; j++) f[picks[k].at + 8 * static_cast<size_t>(j)] = s.w[j];
    times_x(s, glow, r);
  }
  f[kMu] = barrett_mu(glow, r);
  std::memcpy(f + kGen, glow.w, 8 * W);
  return true;
}

bool available(FoldPath path) {
  switch (path) {
    case FoldPath::kTables: return true;
#ifdef QDR_FOLD_X86
    case FoldPath::kClmul: return accel_cpu_has(kCpuClmul);
    case FoldPath::kAvx512: return accel_cpu_has(kCpuClmul | kCpuAvx512Clmul);
#else
    default: return false;
#endif
  }
  return false;
}

FoldPath pick(const BchEncoder& enc, uint64_t len) {
  // Below two strides the set-up and the final steps cost more than the
  // tables save.
  if (!enc.fold || len < 16 * static_cast<uint64_t>(stride_words(enc.parity_bits)))
    return FoldPath::kTables;
  if (available(FoldPath::kAvx512)) return FoldPath::kAvx512;
  if (available(FoldPath::kClmul)) return FoldPath::kClmul;
  return FoldPath::kTables;
}

bool data_remainder_on(FoldPath path, const uint8_t* data, uint64_t len, const BchEncoder& enc,
                       uint64_t* reg) {
  if (!available(path)) return false;
  const int r = enc.parity_bits, W = reg_words(r);
  if (path == FoldPath::kTables || len == 0 || !enc.fold) {
    remainder_by_bytes(data, len, enc, reg);
    return true;
  }
#ifdef QDR_FOLD_X86
  const auto words = std::make_integer_sequence<int, kBchMaxParityWords>{};
  if (path == FoldPath::kAvx512)
    avx512_dispatch(W, data, len, enc.fold.get(), r, reg, words);
  else
    clmul_dispatch(W, data, len, enc.fold.get(), r, reg, words);
  return true;
#else
  (void)W;
  return false;
#endif
}

bool multiples_on(FoldPath path, const uint8_t* data, uint64_t stride, uint64_t len, int pad,
                  int count, const BchEncoder& enc, uint32_t* mask) {
  const int r = enc.parity_bits, W = reg_words(r);
  if (path != FoldPath::kAvx512 || !available(path) || !enc.fold || W > kNarrowMaxWords ||
      count < 1 || count > 32 || len == 0 || pad < 0 || pad > 7)
    return false;
#ifdef QDR_FOLD_X86
  *mask = multiples_dispatch(W, data, stride, len, pad, count, enc.fold.get(), r,
                             std::make_integer_sequence<int, kNarrowMaxWords>{});
  return true;
#else
  (void)data;
  (void)stride;
  (void)mask;
  return false;
#endif
}

}  // namespace bch_fold
