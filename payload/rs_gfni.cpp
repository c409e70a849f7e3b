// Reed-Solomon values V(alpha^i) with GF2P8AFFINEQB.
//
// Multiplying a GF(256) symbol by a constant c is GF(2)-linear, so it is one
// 8x8 bit matrix, whatever the field polynomial (here 0x11d); the affine
// instruction applies one matrix per 64-bit lane to 8 symbols each, 64
// symbols per instruction. Here the eight lanes hold eight roots: every
// step broadcasts 8 symbols to all lanes and multiplies each lane by its
// root's b^8, so one instruction advances eight roots by eight symbols.
// The word is read highest degree first after leading zeros that round it
// up to whole 32-symbol chains (they add nothing), and the chains run
// independently before they are weighted and summed. A full codeword (no
// fill) is read in place and its values are the syndromes; a short one is
// laid out as its rotation (zeros, parity, data), as the remainder path is.
#include <cstring>

#include "payload/payload.h"
#include "payload/rs_syndromes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QDR_RS_GFNI 1
#include <immintrin.h>
#endif

namespace {

constexpr unsigned kMaxRoots = 32;

constexpr uint8_t power(uint8_t a, unsigned e) {
  uint8_t r = 1;
  for (unsigned k = 0; k < e; ++k) r = gf256_mul(r, a);
  return r;
}

// The affine matrix of y = c x: output bit i is the parity of the matrix
// byte 7 - i masked with x, so that byte holds bit i of c * 2^k at bit k.
constexpr uint64_t matrix_of(uint8_t c) {
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (int k = 0; k < 8; ++k) row |= static_cast<uint64_t>((gf256_mul(c, static_cast<uint8_t>(1u << k)) >> i) & 1) << k;
    m |= row << (8 * (7 - i));
  }
  return m;
}


// Symbols per chain: short chains, so that up to nine run side by side and
// the step latency is paid four times per word, not eight.
constexpr unsigned kChain = 32;
constexpr unsigned kMaxChains = 9;  // zeros, 32 parity and 255 - 32 data symbols

// Eight roots side by side, one per 64-bit lane: group g holds the roots
// alpha^(8g) .. alpha^(8g + 7). Kind 0 is b^8 (the step over 8 symbols),
// kinds 1..9 are b^(32 j) (the weight of a chain j chunks from the end),
// kinds 10, 11, 12 are b^4, b^2, b^1 (the sums within a lane).
constexpr int kKinds = 1 + kMaxChains + 3;
constexpr int kHalves = 1 + kMaxChains;  // the first of the three sums
struct RootGroups {
  uint64_t m[kMaxRoots / 8][kKinds][8];
};

constexpr RootGroups build_groups() {
  RootGroups t{};
  constexpr unsigned kPowers[kKinds] = {8, 32, 64, 96, 128, 160, 192, 224, 256, 288, 4, 2, 1};
  uint8_t b = 1;
  for (unsigned i = 0; i < kMaxRoots; ++i) {
    for (int k = 0; k < kKinds; ++k) t.m[i / 8][k][i % 8] = matrix_of(power(b, kPowers[k]));
    b = gf256_mul(b, 2);
  }
  return t;
}
constexpr RootGroups kGroups = build_groups();
static_assert(matrix_of(1) == 0x0102040810204080ull, "the identity matrix of the affine form");

}  // namespace

#ifdef QDR_RS_GFNI

namespace {

#define QDR_GFNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,gfni")))

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// V(b) for the eight roots of each group at once: the sequence (32 chains
// symbols, its first eight bytes given as `first`) is cut into chains of 32
// symbols, each run as four steps of 8 symbols broadcast to every lane,
//   acc = acc * b^8 + next 8 symbols    (lane = root, byte l = position l),
// so that the chains are independent; then chain j chunks from the end is
// weighted by b^(32 j), and the 8 bytes of a lane, byte l standing for
// b^(7 - l), are summed by halving.
QDR_GFNI_TARGET inline void values_by_groups(const uint8_t* seq, uint64_t first, unsigned chains,
                                             unsigned p, uint8_t* v) {
  for (unsigned g = 0; g < p / 8; ++g) {
    const uint64_t(*m)[8] = kGroups.m[g];
    const __m512i step = _mm512_loadu_si512(m[0]);
    __m512i acc[kMaxChains];
    for (unsigned k = 0; k < chains; ++k) {
      const uint8_t* q = seq + kChain * k;
      acc[k] = _mm512_set1_epi64(static_cast<long long>(k == 0 ? first : load_le64(q)));
      for (unsigned j = 1; j < kChain / 8; ++j)
        acc[k] = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(acc[k], step, 0),
                                  _mm512_set1_epi64(static_cast<long long>(load_le64(q + 8 * j))));
    }
    __m512i sum = acc[chains - 1];
    for (unsigned k = 0; k + 1 < chains; ++k)
      sum = _mm512_xor_si512(
          sum, _mm512_gf2p8affine_epi64_epi8(acc[k], _mm512_loadu_si512(m[chains - 1 - k]), 0));
    sum = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(sum, _mm512_loadu_si512(m[kHalves]), 0),
                           _mm512_maskz_srli_epi64(0xff, sum, 32));
    sum = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(sum, _mm512_loadu_si512(m[kHalves + 1]), 0),
                           _mm512_maskz_srli_epi64(0xff, sum, 16));
    sum = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(sum, _mm512_loadu_si512(m[kHalves + 2]), 0),
                           _mm512_maskz_srli_epi64(0xff, sum, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + 8 * g), _mm512_maskz_cvtepi64_epi8(0xff, sum));
  }
}

}  // namespace

QDR_GFNI_TARGET void rs_fast::codeword_values_gfni(const uint8_t* word, unsigned p, uint8_t* v) {
  // 255 symbols as eight chunks after one leading zero, read in place: the
  // sequence starts a byte before the word, and its first eight bytes are
  // the zero and word[0..7).
  values_by_groups(word - 1, load_le64(word) << 8, 256 / kChain, p, v);
}

QDR_GFNI_TARGET uint32_t rs_fast::clean_codewords_gfni(const uint8_t* words, unsigned count,
                                                       unsigned p) {
  // The codewords are independent and nothing branches between them, so the
  // product chains of consecutive ones overlap.
  uint32_t mask = 0;
  for (unsigned k = 0; k < count; ++k) {
    const uint8_t* word = words + 255 * static_cast<uint64_t>(k);
    alignas(8) uint8_t v[kMaxRoots];
    values_by_groups(word - 1, load_le64(word) << 8, 256 / kChain, p, v);
    uint64_t any = 0;
    for (unsigned g = 0; g < p / 8; ++g) any |= load_le64(v + 8 * g);
    mask |= static_cast<uint32_t>(any == 0) << k;
  }
  return mask;
}

QDR_GFNI_TARGET void rs_fast::rotation_values_gfni(const uint8_t* data, unsigned n,
                                                   const uint8_t* parity, unsigned p, uint8_t* v) {
  // zeros, parity, data in whole chunks: at most 255 + 32 symbols, 9 chunks.
  alignas(64) uint8_t word[320];
  const unsigned total = p + n, chunks = (total + kChain - 1) / kChain,
                 lead = kChain * chunks - total;
  std::memset(word, 0, lead);
  std::memcpy(word + lead, parity, p);
  if (n != 0) std::memcpy(word + lead + p, data, n);
  values_by_groups(word, load_le64(word), chunks, p, v);
}

#else

uint32_t rs_fast::clean_codewords_gfni(const uint8_t*, unsigned, unsigned) { return 0; }
void rs_fast::rotation_values_gfni(const uint8_t*, unsigned, const uint8_t*, unsigned, uint8_t*) {}
void rs_fast::codeword_values_gfni(const uint8_t*, unsigned, uint8_t*) {}

#endif
