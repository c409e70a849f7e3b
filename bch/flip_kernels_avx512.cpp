// AVX-512 kernels of the flip-map passes over GF(2^m) (chase_sweep.cpp),
// with the same results as the portable loops there, element for element.
//
// Ratio codes through the subfield (FlipTower), 16 elements at a time: the
// three table lookups of each code become gathers from the tower's tables,
// which stay in the first-level cache, and the modular steps become
// unsigned minimums (x - q wraps above x when x < q).
//
// The kernels are compiled for the instructions they use and called only
// when the CPU has them (flip_kernels_avx512).
#include <algorithm>

#include "accel/cpu.h"
#include "bch/chase_common.h"
#include "bch/field.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QDR_FLIP_AVX512 1
#include <immintrin.h>
#else
#define QDR_FLIP_AVX512 0
#endif

namespace {

#if QDR_FLIP_AVX512
// GCC 12 takes the intrinsics' own undefined source vectors (an unmasked
// operation's pass-through operand) for uninitialised variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define QDR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

// x mod q for x < 2q.
QDR_AVX512 inline __m512i mod_once(__m512i x, __m512i q) {
  return _mm512_min_epu32(x, _mm512_sub_epi32(x, q));
}

// The group code (L, H) of 16 nonzero elements given by their coordinates
// c = c0 | c1 << h; the lanes of zero elements get values that are not read.
QDR_AVX512 inline void tower_codes16(const bch_soft::FlipTower& tw, __m512i c, __m512i& L,
                                     __m512i& H) {
  const int h = tw.h;
  const __m512i q = _mm512_set1_epi32(static_cast<int>((1u << h) - 1));
  const __m512i low16 = _mm512_set1_epi32(0xffff);
  const int* log = reinterpret_cast<const int*>(tw.log);
  const __m512i c0 = _mm512_and_si512(c, q), c1 = _mm512_srli_epi32(c, h);
  const __m512i g0 = _mm512_i32gather_epi32(c0, log, 4);
  const __m512i g1 = _mm512_i32gather_epi32(c1, log, 4);
  __m512i lr = _mm512_sub_epi32(_mm512_add_epi32(_mm512_and_si512(g0, low16), q),
                                _mm512_and_si512(g1, low16));
  lr = mod_once(lr, q);
  lr = _mm512_mask_mov_epi32(lr, _mm512_testn_epi32_mask(c0, c0), q);  // a0 = 0
  const __m512i nr =
      _mm512_i32gather_epi32(lr, reinterpret_cast<const int*>(tw.by_ratio), 4);
  L = mod_once(_mm512_add_epi32(_mm512_srli_epi32(g1, 16), _mm512_and_si512(nr, low16)), q);
  H = _mm512_srli_epi32(nr, 16);
  const __mmask16 in_k = _mm512_testn_epi32_mask(c1, c1);  // a in the subfield
  L = _mm512_mask_mov_epi32(L, in_k, _mm512_srli_epi32(g0, 16));
  H = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~in_k), H);
}

// The constants of the ratio codes.
struct RatioConsts {
  __m512i q, q2, n, none;
};

QDR_AVX512 inline RatioConsts ratio_consts(const bch_soft::FlipTower& tw, uint32_t n) {
  const uint32_t q = (1u << tw.h) - 1;
  return {_mm512_set1_epi32(static_cast<int>(q)), _mm512_set1_epi32(static_cast<int>(q + 2)),
          _mm512_set1_epi32(static_cast<int>(n)),
          _mm512_set1_epi32(static_cast<int>(bch_soft::kNoRoot))};
}

// The parts (L, H) of the ratio codes of 16 coordinate pairs (a, b) with
// a, b != 0; other lanes get values that are not read.
QDR_AVX512 inline void ratio_parts16(const bch_soft::FlipTower& tw, const RatioConsts& k,
                                     __m512i va, __m512i vb, __m512i& L, __m512i& H) {
  __m512i La, Ha, Lb, Hb;
  tower_codes16(tw, va, La, Ha);
  tower_codes16(tw, vb, Lb, Hb);
  L = mod_once(_mm512_sub_epi32(_mm512_add_epi32(La, k.q), Lb), k.q);
  H = mod_once(_mm512_sub_epi32(_mm512_add_epi32(Ha, k.q2), Hb), k.q2);
}

// The ratio codes of 16 coordinate pairs (a, b): n for a = 0, kNoRoot for
// b = 0.
QDR_AVX512 inline __m512i ratio16(const bch_soft::FlipTower& tw, const RatioConsts& k, __m512i va,
                                  __m512i vb) {
  __m512i L, H;
  ratio_parts16(tw, k, va, vb, L, H);
  __m512i r = _mm512_add_epi32(_mm512_mullo_epi32(L, k.q2), H);
  r = _mm512_mask_mov_epi32(r, _mm512_testn_epi32_mask(va, va), k.n);
  return _mm512_mask_mov_epi32(r, _mm512_testn_epi32_mask(vb, vb), k.none);
}

// The lanes of a group with left elements to go (none for left <= 0).
QDR_AVX512 inline __mmask16 lanes_of(int left) {
  return left >= 16 ? static_cast<__mmask16>(0xffff)
                    : static_cast<__mmask16>((1u << std::max(left, 0)) - 1);
}

QDR_AVX512 void tower_ratios(const bch_soft::FlipTower& tw, uint32_t n, const uint32_t* a,
                             const uint32_t* b, int count, uint32_t* u) {
  const RatioConsts k = ratio_consts(tw, n);
  for (int i = 0; i < count; i += 16) {
    const __mmask16 lanes = lanes_of(count - i);
    const __m512i r = ratio16(tw, k, _mm512_maskz_loadu_epi32(lanes, a + i),
                              _mm512_maskz_loadu_epi32(lanes, b + i));
    _mm512_mask_storeu_epi32(u + i, lanes, r);
  }
}

// The buckets of 16 pairs (a, b) whose lanes past count have b = 0.
QDR_AVX512 inline __m512i buckets16(const bch_soft::FlipTower& tw, const RatioConsts& k,
                                    const bch_soft::TowerBuckets& tb, __m512i va, __m512i vb) {
  __m512i L, H;
  ratio_parts16(tw, k, va, vb, L, H);
  const __mmask16 a0 = _mm512_testn_epi32_mask(va, va);
  L = _mm512_mask_mov_epi32(L, a0, k.q);
  H = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~a0), H);
  const __m512i row = _mm512_srli_epi32(
      _mm512_mullo_epi32(L, _mm512_set1_epi32(static_cast<int>(tb.mul))), 16);
  const __m512i i = _mm512_add_epi32(_mm512_mullo_epi32(row, k.q2), H);
  return _mm512_mask_mov_epi32(i, _mm512_testn_epi32_mask(vb, vb),
                               _mm512_set1_epi32(static_cast<int>(tb.spare)));
}

// The bucket pass of tower_buckets_avx512, 32 pairs at a time: their bucket
// numbers go through memory to the scalar increments, which miss the
// first-level cache and overlap the next pairs' gathers.
QDR_AVX512 bool tower_buckets(const bch_soft::FlipTower& tw, const bch_soft::TowerBuckets& tb,
                              const uint32_t* a, const uint32_t* b, uint32_t xa, uint32_t xb,
                              int count, uint8_t* buckets) {
  const RatioConsts k = ratio_consts(tw, 0);
  const __m512i vxa = _mm512_set1_epi32(static_cast<int>(xa)),
                vxb = _mm512_set1_epi32(static_cast<int>(xb));
  alignas(64) uint32_t u[32];
  __mmask16 none = 0;
  for (int i = 0; i < count; i += 32) {
    for (int g = 0; g < 2; ++g) {
      const __mmask16 lanes = lanes_of(count - i - 16 * g);
      const __m512i va = _mm512_xor_si512(_mm512_maskz_loadu_epi32(lanes, a + i + 16 * g), vxa);
      const __m512i vb = _mm512_maskz_xor_epi32(
          lanes, _mm512_maskz_loadu_epi32(lanes, b + i + 16 * g), vxb);
      none |= _mm512_mask_testn_epi32_mask(lanes, _mm512_or_si512(va, vb),
                                           _mm512_or_si512(va, vb));
      _mm512_store_si512(u + 16 * g, buckets16(tw, k, tb, va, vb));
    }
    // Read back from memory: extracting the lanes one by one costs more.
    __asm__ volatile("" ::: "memory");
    for (int l = 0; l < 32; ++l) ++buckets[u[l]];
  }
  return none != 0;
}

#define QDR_GFNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,gfni")))

// 64 values from three byte planes (byte b of value l in plane b, lane l).
QDR_GFNI inline void planes_to_words(__m512i p0, __m512i p1, __m512i p2, uint32_t* out) {
  for (int g = 0; g < 4; ++g) {
    alignas(64) uint8_t lo[64], hi[64];
    for (int l = 0; l < 16; ++l) {
      lo[4 * l] = static_cast<uint8_t>(16 * g + l);        // plane 0
      lo[4 * l + 1] = static_cast<uint8_t>(64 + 16 * g + l);  // plane 1
      lo[4 * l + 2] = lo[4 * l + 3] = 0;
      hi[4 * l] = static_cast<uint8_t>(4 * l);
      hi[4 * l + 1] = static_cast<uint8_t>(4 * l + 1);
      hi[4 * l + 2] = static_cast<uint8_t>(64 + 16 * g + l);  // plane 2
      hi[4 * l + 3] = 0;
    }
    const __m512i t = _mm512_permutex2var_epi8(p0, _mm512_load_si512(lo), p1);
    const __m512i w = _mm512_maskz_permutex2var_epi8(0x7777777777777777ull, t,
                                                     _mm512_load_si512(hi), p2);
    _mm512_storeu_si512(out + 16 * g, w);
  }
}

QDR_GFNI void sweep_next(bch_soft::PowerSweep& ps, uint32_t* out) {
  __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0;
  for (int i = 0; i < ps.terms; ++i) {
    uint8_t(*st)[64] = ps.state[i];
    const __m512i x0 = _mm512_load_si512(st[0]), x1 = _mm512_load_si512(st[1]),
                  x2 = _mm512_load_si512(st[2]);
    s0 = _mm512_xor_si512(s0, x0);
    s1 = _mm512_xor_si512(s1, x1);
    s2 = _mm512_xor_si512(s2, x2);
    const uint64_t(*M)[3] = ps.step[i];
    __m512i y[3];
    for (int j = 0; j < 3; ++j) {
      const __m512i a = _mm512_gf2p8affine_epi64_epi8(x0, _mm512_set1_epi64(static_cast<long long>(M[j][0])), 0);
      const __m512i b = _mm512_gf2p8affine_epi64_epi8(x1, _mm512_set1_epi64(static_cast<long long>(M[j][1])), 0);
      const __m512i c = _mm512_gf2p8affine_epi64_epi8(x2, _mm512_set1_epi64(static_cast<long long>(M[j][2])), 0);
      y[j] = _mm512_ternarylogic_epi64(a, b, c, 0x96);
    }
    _mm512_store_si512(st[0], y[0]);
    _mm512_store_si512(st[1], y[1]);
    _mm512_store_si512(st[2], y[2]);
  }
  planes_to_words(s0, s1, s2, out);
}
#undef QDR_GFNI
#undef QDR_AVX512
#endif

// The 8x8 blocks of y -> c y over GF(2) in the layout of GF2P8AFFINEQB:
// block [j][i] maps byte i of y to byte j of c y; its byte 7 - r is the
// row of output bit r.
void product_blocks(uint32_t c, const bch_field::Field32& f, uint64_t (*M)[3]) {
  uint32_t col[24] = {};
  for (int s = 0; s < f.m; ++s) col[s] = f.mul(c, 1u << s);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      uint64_t q = 0;
      for (int r = 0; r < 8; ++r) {
        uint64_t row = 0;
        for (int b = 0; b < 8; ++b)
          if (8 * i + b < f.m && ((col[8 * i + b] >> (8 * j + r)) & 1) != 0) row |= 1u << b;
        q |= row << (8 * (7 - r));
      }
      M[j][i] = q;
    }
}

}  // namespace

namespace bch_soft {

bool flip_kernels_avx512() {
#if QDR_FLIP_AVX512
  return accel_cpu_has(kCpuAvx512Gfni | kCpuAvx512Vbmi);
#else
  return false;
#endif
}

void tower_ratios_avx512(const FlipTower& tw, uint32_t n, const uint32_t* a, const uint32_t* b,
                         int count, uint32_t* u) {
#if QDR_FLIP_AVX512
  tower_ratios(tw, n, a, b, count, u);
#else
  (void)tw, (void)n, (void)a, (void)b, (void)count, (void)u;
#endif
}

TowerBuckets tower_buckets_of(const FlipTower& tw, int t) {
  TowerBuckets tb;
  if (tw.h == 0 || t + 1 > 255 || tw.h > 13) return tb;
  tb.per = std::min<uint32_t>(8, 255 / static_cast<uint32_t>(t + 1));
  tb.mul = ((1u << 16) + tb.per - 1) / tb.per;
  tb.q2 = (1u << tw.h) + 1;
  tb.spare = (((1u << tw.h) - 1) / tb.per + 1) * tb.q2;
  return tb;
}

bool tower_buckets_avx512(const FlipTower& tw, const TowerBuckets& tb, const uint32_t* a,
                          const uint32_t* b, uint32_t xa, uint32_t xb, int count,
                          uint8_t* buckets) {
#if QDR_FLIP_AVX512
  return tower_buckets(tw, tb, a, b, xa, xb, count, buckets);
#else
  (void)tw, (void)tb, (void)a, (void)b, (void)xa, (void)xb, (void)count, (void)buckets;
  return false;
#endif
}

void power_sweep_init(PowerSweep& ps, const uint32_t* P, int deg, const bch_field::Field32& f) {
  ps.terms = 0;
  for (int i = 1; i <= deg; ++i) {
    if (P[i] == 0) continue;
    const int k = ps.terms++;
    const uint32_t step = f.exp[(static_cast<uint64_t>(i) * 64) % f.n];  // alpha^(64 i)
    product_blocks(step, f, ps.step[k]);
    const uint32_t ai = f.exp[static_cast<uint32_t>(i) % f.n];
    uint32_t v = P[i];  // c_i alpha^(i l) at lane l
    for (int l = 0; l < 64; ++l) {
      for (int b = 0; b < 3; ++b) ps.state[k][b][l] = static_cast<uint8_t>(v >> (8 * b));
      v = f.mul(v, ai);
    }
  }
}

void power_sweep_next(PowerSweep& ps, uint32_t* out) {
#if QDR_FLIP_AVX512
  sweep_next(ps, out);
#else
  (void)ps, (void)out;
#endif
}

}  // namespace bch_soft
