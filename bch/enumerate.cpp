// Complete enumeration of the codewords at distance t + 1, t + 2 and t + 3
// from a block (bch/enumerate.h).
//
// 1. The block's syndromes S and its flip map: the map's words are every
//    codeword at distance t + 1 (bch/chase_sweep.cpp says why).
// 2. For t + 2, each anchor a: the map of the block with a flipped lists the
//    codewords at distance t + 1 from that word; those whose pattern misses a
//    are at t + 2 from the block. Every anchor map of one block goes through
//    one shared plane of locators, so an anchor costs one ratio per field
//    element. With every position an anchor, a word is taken only at its
//    lowest position, so it is found once; the ratios (a log difference per
//    element) take an AVX-512 kernel where the CPU has one, the portable
//    loop kept beside it.
// 3. For t + 3, the same with two anchors flipped (a map of its own each).
// A map that cannot decide is replaced by the trials of the Chase decoders
// over every partner position, the codeword of each successful trial turned
// back into its pattern by re-encoding.
#include "bch/enumerate.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "accel/cpu.h"
#include "bch/chase_common.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QDR_ENUM_X86 1
#include <immintrin.h>
#endif

namespace {

using bch_soft::FlipMap;
using bch_soft::FlipWord;

uint64_t pattern_hash(const uint32_t* p, size_t n) {
  uint64_t h = 1469598103934665603u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211u;
  return h;
}

// What one enumeration call shares.
struct Enum {
  const uint8_t* block;
  uint64_t size;
  uint64_t len;
  const BchCode& code;
  const GfTables& gf;
  const BchEncoder& encoder;
  const bch_soft::FlipTables& tables;
  uint8_t* word;  // size bytes of scratch for the codeword checks
  uint64_t N;
  int weight;  // t + extra
  size_t max_words;
  BchWordList& out;
  BchEnumStats& stats;
  std::unordered_multimap<uint64_t, uint32_t> seen;  // pattern hash -> word index
  std::vector<uint8_t> data;                          // one codeword's data bytes
  std::vector<uint32_t> pattern;
};

bool already_listed(const Enum& en, const std::vector<uint32_t>& p, uint64_t h) {
  auto [lo, hi] = en.seen.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    const uint32_t b = en.out.begin_of(it->second), e = en.out.ends[it->second];
    if (e - b == p.size() && std::equal(p.begin(), p.end(), en.out.positions.begin() + b))
      return true;
  }
  return false;
}

// Adds the sorted pattern unless it is listed. False once the list is full.
bool add_word(Enum& en, const std::vector<uint32_t>& p) {
  const uint64_t h = pattern_hash(p.data(), p.size());
  if (already_listed(en, p, h)) return true;
  en.seen.emplace(h, static_cast<uint32_t>(en.out.size()));
  en.out.positions.insert(en.out.positions.end(), p.begin(), p.end());
  en.out.ends.push_back(static_cast<uint32_t>(en.out.positions.size()));
  return en.out.size() < en.max_words;
}

void index_existing(Enum& en) {
  for (size_t k = 0; k < en.out.size(); ++k) {
    const uint32_t b = en.out.begin_of(k);
    en.seen.emplace(pattern_hash(en.out.positions.data() + b, en.out.ends[k] - b),
                    static_cast<uint32_t>(k));
  }
}

// The pattern of the codeword with these data bytes against the block.
int pattern_of_data(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                    const BchEncoder& encoder, const uint8_t* data,
                    std::vector<uint32_t>& pattern) {
  pattern.clear();
  if (bch_block_stored_size(len, code) != size) return -1;
  std::unique_ptr<uint8_t[]> enc(try_alloc<uint8_t>(size));
  if (!enc) return -1;
  bch_encode_block(data, len, encoder, enc.get());
  const uint64_t N = bch_soft::code_bits(len, code);
  for (uint64_t byte = 0; byte < size; ++byte) {
    uint8_t d = static_cast<uint8_t>(block[byte] ^ enc[byte]);
    while (d != 0) {
      const int bit = __builtin_clz(static_cast<unsigned>(d)) - 24;  // from the MSB
      const uint64_t p = 8 * byte + static_cast<uint64_t>(bit);
      if (p < N) pattern.push_back(static_cast<uint32_t>(p));
      d = static_cast<uint8_t>(d & ~(0x80u >> bit));
    }
  }
  return static_cast<int>(pattern.size());
}

bool contains(const std::vector<uint64_t>& v, uint64_t p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

// The words of a built map through the base flips (ascending): each word in
// the block that misses every base position and, when lowest_only, lies
// above the last one, checked against the parity. False once the list is full.
bool take_map_words(Enum& en, FlipMap& map, const uint64_t* base, int base_count,
                    bool lowest_only) {
  if (!map.line) return true;
  for (FlipWord& w : map.words) {
    if (!w.in_block || w.positions.empty()) continue;
    if (lowest_only && base_count > 0 && w.positions.front() < base[base_count - 1]) continue;
    bool hits_base = false;
    for (int i = 0; i < base_count; ++i) hits_base |= contains(w.positions, base[i]);
    if (hits_base) continue;
    if (!bch_soft::flip_word_codeword(w, en.block, en.size, en.len, base, base_count, en.encoder,
                                      en.word, en.data.data()))
      continue;
    en.pattern.assign(base, base + base_count);
    en.pattern.insert(en.pattern.end(), w.positions.begin(), w.positions.end());
    std::sort(en.pattern.begin(), en.pattern.end());
    if (static_cast<int>(en.pattern.size()) != en.weight) continue;
    if (!add_word(en, en.pattern)) return false;
  }
  return true;
}

// The trials that stand in for an undecidable map: base plus every other
// partner b, on syndromes Sb = S + E(base) + E(b). Keeps each codeword of
// the right weight through every base position (the lowest ones when
// lowest_only). False once the list is full.
bool take_trial_words(Enum& en, const uint32_t* Sbase, const uint64_t* base, int base_count,
                      bool lowest_only) {
  const int t = en.code.t;
  std::vector<uint32_t> E(2 * t), step(2 * t), trial(2 * t);
  bch_soft::flip_increment(en.gf, t, en.N, 0, E.data());
  bch_soft::step_factors(en.gf, t, step.data());
  ChaseCounters cc;
  uint64_t flips[3];
  for (uint64_t b = 0; b < en.N; ++b) {
    bool is_base = false;
    for (int i = 0; i < base_count; ++i) is_base |= base[i] == b;
    if (!is_base) {
      for (int j = 0; j < 2 * t; ++j) trial[j] = Sbase[j] ^ E[j];
      std::copy(base, base + base_count, flips);
      flips[base_count] = b;
      ++en.stats.trials;
      if (bch_chase_trial(trial.data(), en.block, en.size, en.len, en.code.m, en.code.t,
                          en.code.parity_bits, flips, base_count + 1, en.gf, en.encoder,
                          en.data.data(), cc) == 1 &&
          pattern_of_data(en.block, en.size, en.len, en.code, en.encoder, en.data.data(),
                          en.pattern) ==
              en.weight) {
        bool through = true;
        for (int i = 0; i < base_count; ++i)
          through &= std::binary_search(en.pattern.begin(), en.pattern.end(),
                                        static_cast<uint32_t>(base[i]));
        if (through && lowest_only && base_count > 0)
          through = en.pattern[static_cast<size_t>(base_count) - 1] == base[base_count - 1];
        if (through && !add_word(en, en.pattern)) return false;
      }
    }
    bch_soft::advance_increment(en.gf, t, step.data(), E.data());
  }
  return true;
}

bool past(double deadline) { return deadline >= 0 && now_seconds() > deadline; }

// extra 1: the block's own map.
int words_t1(Enum& en, const uint32_t* S) {
  FlipMap map;
  ++en.stats.maps;
  const int rc = bch_soft::flip_map_build(map, en.tables, S, en.code.t, en.N, en.gf, nullptr);
  if (rc < 0) return -1;
  const bool room = rc == 1 ? take_map_words(en, map, nullptr, 0, false)
                            : take_trial_words(en, S, nullptr, 0, false);
  en.stats.complete = room;
  return room ? 1 : 0;
}

// extra 2: one map per anchor, through the block's plane.
int words_t2(Enum& en, const uint32_t* S, const uint64_t* anchors, uint64_t count,
             double deadline) {
  const int t = en.code.t;
  const bool every = anchors == nullptr;
  const uint64_t total = every ? en.N : count;
  FlipMap map;
  bch_soft::FlipPlane plane;
  std::vector<uint32_t> Sa(2 * t), Ea(2 * t);
  for (uint64_t i = 0; i < total; ++i) {
    if (i % 16 == 0 && past(deadline)) return 0;
    const uint64_t a = every ? i : anchors[i];
    if (a >= en.N) {
      ++en.stats.anchors_done;
      continue;
    }
    bch_soft::flip_increment(en.gf, t, en.N, a, Ea.data());
    for (int j = 0; j < 2 * t; ++j) Sa[j] = S[j] ^ Ea[j];
    ++en.stats.maps;
    const int rc = bch_soft::flip_map_build_anchor(map, plane, en.tables, S, Sa.data(), a, t,
                                                   en.N, en.gf, nullptr);
    if (rc < 0) return -1;
    const bool room = rc == 1 ? take_map_words(en, map, &a, 1, every)
                              : take_trial_words(en, Sa.data(), &a, 1, every);
    if (!room) return 0;
    ++en.stats.anchors_done;
  }
  en.stats.complete = true;
  return 1;
}

// Index of position p's locator root alpha^(-(N-1-p)) into per-element arrays.
inline uint32_t element_of(uint64_t p, uint64_t N, uint32_t n) {
  const uint32_t e = static_cast<uint32_t>((N - 1 - p) % n);
  return e == 0 ? 0 : n - e;
}

// What the complete t + 2 search keeps of the block's plane: per element its
// A/C and B/C (0 and 0 where C vanishes), and the elements where C vanishes
// with A and B there.
struct PlaneView {
  const std::vector<uint32_t>& a;
  const std::vector<uint32_t>& b;
  const bch_soft::FlipPlane& pl;
};

// The member code of the anchor's line with root x: the log of
// u = (x_a + x_b) / (y_a + y_b) given numerator x and denominator y, n for
// u = 0; kNone when no member has that root, kEvery when every member has it.
constexpr uint32_t kNone = UINT32_MAX, kEvery = UINT32_MAX - 1;
template <typename Log>
inline uint32_t ratio_code(uint32_t x, uint32_t y, const Log* log, uint32_t n) {
  if (y == 0) return x == 0 ? kEvery : kNone;
  if (x == 0) return n;
  uint32_t c = static_cast<uint32_t>(log[x]) + n - static_cast<uint32_t>(log[y]);
  return c >= n ? c - n : c;
}

// The code of element k for the anchor (aa, ba), C's zeros included.
inline uint32_t member_code(const PlaneView& v, uint32_t k, uint32_t aa, uint32_t ba,
                            const GfTables& gf) {
  const auto& z = v.pl.zero_k;
  const auto it = std::lower_bound(z.begin(), z.end(), k);
  if (it != z.end() && *it == k) {
    const size_t i = static_cast<size_t>(it - z.begin());
    return ratio_code(v.pl.zero_a[i], v.pl.zero_b[i], gf.log.get(), gf.n);
  }
  return ratio_code(v.a[k] ^ aa, v.b[k] ^ ba, gf.log.get(), gf.n);
}

// The member codes of count elements from k on, into codes (kNone where no
// member has the root, kEvery where every member has it). Kept apart from
// the counting so that this loop has no stores the loads must wait for.
template <typename Log>
[[gnu::noinline]] void chunk_codes(const uint32_t* __restrict A, const uint32_t* __restrict B,
                                   uint32_t aa, uint32_t ba, const Log* __restrict log, uint32_t n,
                                   int count, uint32_t* __restrict codes) {
  for (int i = 0; i < count; ++i) {
    const uint32_t x = A[i] ^ aa, y = B[i] ^ ba;
    uint32_t c = static_cast<uint32_t>(log[x]) + n - static_cast<uint32_t>(log[y]);
    c = c >= n ? c - n : c;
    c = x == 0 ? n : c;
    codes[i] = y == 0 ? (x == 0 ? kEvery : kNone) : c;
  }
}

#ifdef QDR_ENUM_X86
// GCC 12 takes the intrinsics' undefined start vectors for uninitialised
// (clang has no such warning and refuses the unknown name).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// chunk_codes sixteen elements at a time, the logs gathered from the 32-bit
// table (a 16-bit gather would read past the end of the 16-bit one).
__attribute__((target("avx512f"))) void chunk_codes_avx512(
    const uint32_t* __restrict A, const uint32_t* __restrict B, uint32_t aa, uint32_t ba,
    const uint32_t* __restrict log, uint32_t n, int count, uint32_t* __restrict codes) {
  const __m512i va = _mm512_set1_epi32(static_cast<int>(aa));
  const __m512i vb = _mm512_set1_epi32(static_cast<int>(ba));
  const __m512i vn = _mm512_set1_epi32(static_cast<int>(n));
  const __m512i none = _mm512_set1_epi32(static_cast<int>(kNone));
  const __m512i every = _mm512_set1_epi32(static_cast<int>(kEvery));
  const __m512i zero = _mm512_setzero_si512();
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(A + i), va);
    const __m512i y = _mm512_xor_si512(_mm512_loadu_si512(B + i), vb);
    const __m512i lx = _mm512_i32gather_epi32(x, log, 4);
    const __m512i ly = _mm512_i32gather_epi32(y, log, 4);
    __m512i c = _mm512_sub_epi32(_mm512_add_epi32(lx, vn), ly);
    c = _mm512_min_epu32(c, _mm512_sub_epi32(c, vn));  // c - n when c >= n
    const __mmask16 x0 = _mm512_cmpeq_epi32_mask(x, zero);
    const __mmask16 y0 = _mm512_cmpeq_epi32_mask(y, zero);
    c = _mm512_mask_mov_epi32(c, x0, vn);
    c = _mm512_mask_mov_epi32(c, y0, _mm512_mask_mov_epi32(none, x0, every));
    _mm512_storeu_si512(codes + i, c);
  }
  if (i < count) chunk_codes(A + i, B + i, aa, ba, log, n, count - i, codes + i);
}
#pragma GCC diagnostic pop
#endif

// The plane in the coordinates of the field's tower over its half-degree
// subfield K (m 8, 10 or 12, so that every log and group code part of K
// fits a byte): the member code of an element is then the difference of two
// group codes (L, H) (FlipTower), each from byte tables of 64 entries that
// one byte permute reads, 64 elements at a time. The codes are the tower's;
// l2t and t2l map the logs of the field to them and back.
struct TowerPlane {
  bool on = false;
  uint32_t q = 0;  // 2^h - 1
  bch_soft::FlipTower tw;
  std::vector<uint8_t> x0, x1, y0, y1;  // coordinates of A/C and B/C per element
  alignas(64) uint8_t log[64] = {}, log2[64] = {}, nl[64] = {}, nh[64] = {};
  std::vector<uint16_t> l2t, t2l;
};

// Whether the complete t + 2 search may take the byte-permute member codes.
bool tower_codes_allowed(int m) {
#ifdef QDR_ENUM_X86
  return (m == 8 || m == 10 || m == 12) && accel_cpu_has(kCpuAvx512Vbmi);
#else
  (void)m;
  return false;
#endif
}

// The tower view of a ready plane; tp.on false when the field has none.
void tower_plane_build(TowerPlane& tp, const GfTables& gf, const std::vector<uint32_t>& A,
                       const std::vector<uint32_t>& B) {
  tp.on = false;
  if (!bch_soft::flip_tower_build(gf, tp.tw)) return;
  const bch_soft::FlipTower& tw = tp.tw;
  const uint32_t h = static_cast<uint32_t>(tw.h), n = gf.n;
  tp.q = (1u << h) - 1;
  for (uint32_t c = 0; c <= tp.q; ++c) {
    tp.log[c] = static_cast<uint8_t>(tw.log[c] & 0xffff);
    tp.log2[c] = static_cast<uint8_t>(tw.log[c] >> 16);
    tp.nl[c] = static_cast<uint8_t>(tw.by_ratio[c] & 0xffff);
    tp.nh[c] = static_cast<uint8_t>(tw.by_ratio[c] >> 16);
  }
  tp.x0.resize(n);
  tp.x1.resize(n);
  tp.y0.resize(n);
  tp.y1.resize(n);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t ca = bch_soft::tower_coords(tw, A[k]), cb = bch_soft::tower_coords(tw, B[k]);
    tp.x0[k] = static_cast<uint8_t>(ca & tp.q);
    tp.x1[k] = static_cast<uint8_t>(ca >> h);
    tp.y0[k] = static_cast<uint8_t>(cb & tp.q);
    tp.y1[k] = static_cast<uint8_t>(cb >> h);
  }
  tp.l2t.resize(n);
  tp.t2l.resize(n);
  for (uint32_t e = 0; e < n; ++e) {
    const uint32_t c = bch_soft::flip_tower_code(tw, gf.exp[e]);
    tp.l2t[e] = static_cast<uint16_t>(c);
    tp.t2l[c] = static_cast<uint16_t>(e);
  }
  tp.on = true;
}

#ifdef QDR_ENUM_X86
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define QDR_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))
// x mod q for x < 2q, bytewise (x - q wraps above x when x < q).
QDR_VBMI inline __m512i mod_once8(__m512i x, __m512i q) {
  return _mm512_min_epu8(x, _mm512_sub_epi8(x, q));
}

// The group codes (L, H) of 64 elements by their coordinates (c0, c1); the
// lanes of zero elements get values that are not read.
QDR_VBMI inline void tower_side64(const TowerPlane& tp, __m512i c0, __m512i c1, __m512i& L,
                                  __m512i& H) {
  const __m512i q = _mm512_set1_epi8(static_cast<char>(tp.q));
  const __m512i tlog = _mm512_load_si512(tp.log), tlog2 = _mm512_load_si512(tp.log2);
  const __m512i lc0 = _mm512_permutexvar_epi8(c0, tlog);
  const __m512i lc1 = _mm512_permutexvar_epi8(c1, tlog);
  __m512i lr = mod_once8(_mm512_add_epi8(lc0, _mm512_sub_epi8(q, lc1)), q);  // log c0 / c1
  lr = _mm512_mask_mov_epi8(lr, _mm512_testn_epi8_mask(c0, c0), q);        // c0 = 0
  const __m512i nl = _mm512_permutexvar_epi8(lr, _mm512_load_si512(tp.nl));
  const __m512i nh = _mm512_permutexvar_epi8(lr, _mm512_load_si512(tp.nh));
  const __m512i l = mod_once8(_mm512_add_epi8(_mm512_permutexvar_epi8(c1, tlog2), nl), q);
  const __mmask64 in_k = _mm512_testn_epi8_mask(c1, c1);  // the element lies in K
  L = _mm512_mask_mov_epi8(l, in_k, _mm512_permutexvar_epi8(c0, tlog2));
  H = _mm512_maskz_mov_epi8(~in_k, nh);
}

// The member codes of count elements from k on for the anchor's
// coordinates (ax0, ax1, bx0, bx1), in the tower's codes: n for u = 0,
// n + 1 where no member has the root, n + 2 where every member has it.
QDR_VBMI void tower_codes_avx512(const TowerPlane& tp, uint32_t k, int count, uint32_t ax,
                                 uint32_t bx, uint32_t n, uint16_t* __restrict codes) {
  const uint32_t h = static_cast<uint32_t>(tp.tw.h);
  const __m512i ax0 = _mm512_set1_epi8(static_cast<char>(ax & tp.q));
  const __m512i ax1 = _mm512_set1_epi8(static_cast<char>(ax >> h));
  const __m512i bx0 = _mm512_set1_epi8(static_cast<char>(bx & tp.q));
  const __m512i bx1 = _mm512_set1_epi8(static_cast<char>(bx >> h));
  const __m512i q = _mm512_set1_epi8(static_cast<char>(tp.q));
  const __m512i q2 = _mm512_set1_epi8(static_cast<char>(tp.q + 2));
  const __m512i q2w = _mm512_set1_epi16(static_cast<short>(tp.q + 2));
  const __m512i vn = _mm512_set1_epi16(static_cast<short>(n));
  const __m512i none = _mm512_set1_epi16(static_cast<short>(n + 1));
  const __m512i every = _mm512_set1_epi16(static_cast<short>(n + 2));
  for (int i = 0; i < count; i += 64) {
    const int left = count - i;
    const __mmask64 lanes = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i x0 = _mm512_xor_si512(_mm512_maskz_loadu_epi8(lanes, tp.x0.data() + k + i), ax0);
    const __m512i x1 = _mm512_xor_si512(_mm512_maskz_loadu_epi8(lanes, tp.x1.data() + k + i), ax1);
    const __m512i y0 = _mm512_xor_si512(_mm512_maskz_loadu_epi8(lanes, tp.y0.data() + k + i), bx0);
    const __m512i y1 = _mm512_xor_si512(_mm512_maskz_loadu_epi8(lanes, tp.y1.data() + k + i), bx1);
    __m512i La, Ha, Lb, Hb;
    tower_side64(tp, x0, x1, La, Ha);
    tower_side64(tp, y0, y1, Lb, Hb);
    const __m512i L = mod_once8(_mm512_add_epi8(La, _mm512_sub_epi8(q, Lb)), q);
    const __m512i H = mod_once8(_mm512_add_epi8(Ha, _mm512_sub_epi8(q2, Hb)), q2);
    const __mmask64 xz = _mm512_testn_epi8_mask(_mm512_or_si512(x0, x1), _mm512_or_si512(x0, x1));
    const __mmask64 yz = _mm512_testn_epi8_mask(_mm512_or_si512(y0, y1), _mm512_or_si512(y0, y1));
    for (int half = 0; half < 2; ++half) {
      const __m256i l8 = half ? _mm512_extracti64x4_epi64(L, 1) : _mm512_castsi512_si256(L);
      const __m256i h8 = half ? _mm512_extracti64x4_epi64(H, 1) : _mm512_castsi512_si256(H);
      __m512i u = _mm512_add_epi16(_mm512_mullo_epi16(_mm512_cvtepu8_epi16(l8), q2w),
                                   _mm512_cvtepu8_epi16(h8));
      const __mmask32 x = static_cast<__mmask32>(xz >> (32 * half));
      const __mmask32 y = static_cast<__mmask32>(yz >> (32 * half));
      u = _mm512_mask_mov_epi16(u, x, vn);
      u = _mm512_mask_mov_epi16(u, y, _mm512_mask_mov_epi16(none, x, every));
      const int at = i + 32 * half;
      if (at < count) {
        const int m = count - at;
        const __mmask32 keep = m >= 32 ? ~__mmask32{0} : (__mmask32{1} << m) - 1;
        _mm512_mask_storeu_epi16(codes + at, keep, u);
      }
    }
  }
}
#undef QDR_VBMI
#pragma GCC diagnostic pop
#endif

// Whether the complete t + 2 search may take the AVX-512 member codes.
bool avx512_codes() {
#ifdef QDR_ENUM_X86
  return accel_cpu_has(kCpuAvx512);
#else
  return false;
#endif
}

// The histogram of the member codes of the positions from..N-1 (elements
// from k0 on, wrapping at n) into count (slots 0..n + 1), the codes of each
// run of at most a chunk made by fill(k, len, codes): plain runs over the
// arrays up to the wrap of the element index. Codes above n (no member, or
// every member, whose code is `every`) land in the spare slot n + 1, whose
// count is never read, without a branch. False when some element is a root
// of every member.
template <typename Code, typename Fill>
bool count_runs(uint64_t from, uint64_t N, uint32_t k0, uint32_t n, uint32_t every_code, Fill fill,
                uint8_t* __restrict count) {
  constexpr int kChunk = 256;
  Code codes[kChunk];
  uint64_t p = from;
  uint32_t k = k0;
  while (p < N) {
    const int len = static_cast<int>(std::min<uint64_t>({N - p, n - k, kChunk}));
    fill(k, len, codes);
    uint32_t every = 0;
    for (int i = 0; i < len; ++i) {
      const uint32_t c = codes[i];
      every |= static_cast<uint32_t>(c == every_code);
      ++count[c > n ? n + 1 : c];
    }
    if (every) return false;
    p += static_cast<uint64_t>(len);
    k += static_cast<uint32_t>(len);
    if (k == n) k = 0;
  }
  return true;
}

// Counts the member codes of the positions from..N-1 as if C vanished
// nowhere (count_runs). With wide, the member codes come from
// chunk_codes_avx512 and the 32-bit log table, else from chunk_codes and log.
template <typename Log>
bool count_codes(const PlaneView& v, uint64_t from, uint64_t N, uint32_t k0, uint32_t aa,
                 uint32_t ba, const Log* log, [[maybe_unused]] const uint32_t* log32,
                 [[maybe_unused]] bool wide, uint32_t n, uint8_t* __restrict count) {
  return count_runs<uint32_t>(from, N, k0, n, kEvery, [&](uint32_t k, int len, uint32_t* codes) {
#ifdef QDR_ENUM_X86
    if (wide) {
      chunk_codes_avx512(v.a.data() + k, v.b.data() + k, aa, ba, log32, n, len, codes);
      return;
    }
#endif
    chunk_codes(v.a.data() + k, v.b.data() + k, aa, ba, log, n, len, codes);
  }, count);
}

// The same through the tower (tower_codes_avx512), in the tower's codes.
bool count_codes_tower([[maybe_unused]] const TowerPlane& tp, uint64_t from, uint64_t N,
                       uint32_t k0, [[maybe_unused]] uint32_t ax, [[maybe_unused]] uint32_t bx,
                       uint32_t n, uint8_t* __restrict count) {
  return count_runs<uint16_t>(from, N, k0, n, n + 2,
                              [&]([[maybe_unused]] uint32_t k, [[maybe_unused]] int len,
                                  [[maybe_unused]] uint16_t* codes) {
#ifdef QDR_ENUM_X86
                                tower_codes_avx512(tp, k, len, ax, bx, n, codes);
#endif
                              },
                              count);
}

// The codes 0..n whose count is want, into full (appended), eight counts
// at a time: a word with no byte equal to want is passed over whole.
void codes_at(const uint8_t* count, uint32_t n, uint8_t want, std::vector<uint32_t>& full) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  const uint64_t pattern = kOnes * want;
  const uint32_t end = n + 1;
  uint32_t c = 0;
  for (; c + 8 <= end; c += 8) {
    uint64_t w;
    std::memcpy(&w, count + c, 8);
    const uint64_t x = w ^ pattern;
    // Nonzero when some byte of x is zero (may flag a byte above a true zero:
    // each flagged word is checked byte by byte).
    if (((x - kOnes) & ~x & kHighs) == 0) continue;
    for (uint32_t k = c; k < c + 8; ++k)
      if (count[k] == want) full.push_back(k);
  }
  for (; c < end; ++c)
    if (count[c] == want) full.push_back(c);
}

// The words whose lowest position is anchor a, straight from the plane: a
// plane member with roots at a and at t + 1 higher positions is the locator
// of such a word. 1 done, 0 the plane cannot decide for this anchor, -2
// once the list is full.
int plane_anchor(Enum& en, const PlaneView& v, const TowerPlane& tp, uint64_t a,
                 std::vector<uint8_t>& count, std::vector<uint32_t>& full) {
  const uint32_t n = en.gf.n;
  const uint32_t ka = element_of(a, en.N, n);
  const auto& z = v.pl.zero_k;
  if (std::binary_search(z.begin(), z.end(), ka)) return 0;
  const uint32_t aa = v.a[ka], ba = v.b[ka];
  const uint8_t want = static_cast<uint8_t>(en.code.t + 1);
  std::fill(count.begin(), count.end(), 0);
  full.clear();
  if (a + 1 >= en.N) return 1;
  const uint32_t k0 = element_of(a + 1, en.N, n);
  const uint32_t* log32 = en.gf.log.get();
  const bool wide = avx512_codes();
  // Through the tower the counts are kept by the tower's codes: to_count
  // takes a member code there.
  const auto to_count = [&](uint32_t c) { return tp.on && c < n ? uint32_t{tp.l2t[c]} : c; };
  bool ok;
  if (tp.on) {
    ok = count_codes_tower(tp, a + 1, en.N, k0, bch_soft::tower_coords(tp.tw, aa),
                           bch_soft::tower_coords(tp.tw, ba), n, count.data());
  } else if (en.gf.log16 && !wide) {
    ok = count_codes(v, a + 1, en.N, k0, aa, ba, en.gf.log16.get(), log32, false, n,
                     count.data());
  } else {
    ok = count_codes(v, a + 1, en.N, k0, aa, ba, log32, log32, wide, n, count.data());
  }
  if (!ok) return 0;
  codes_at(count.data(), n, want, full);
  // C's zeros were counted as elements with A/C = B/C = 0: move them to the
  // code of their true A and B.
  for (size_t i = 0; i < z.size(); ++i) {
    const uint32_t k = z[i];
    const uint64_t e = (static_cast<uint64_t>(k) + n - k0) % n;  // its offset from a + 1
    if (e >= en.N - a - 1) continue;
    const uint32_t wrong = ratio_code(aa, ba, en.gf.log.get(), n);
    const uint32_t right = ratio_code(v.pl.zero_a[i], v.pl.zero_b[i], en.gf.log.get(), n);
    if (right == kEvery) return 0;
    if (wrong < kEvery) --count[to_count(wrong)];
    if (right < kEvery && ++count[to_count(right)] == want) full.push_back(to_count(right));
  }
  FlipWord w;
  std::sort(full.begin(), full.end());
  full.erase(std::unique(full.begin(), full.end()), full.end());
  for (uint32_t counted : full) {
    // A zero moved it, or more roots than a locator has.
    if (count[counted] != want) continue;
    const uint32_t code = tp.on && counted < n ? uint32_t{tp.t2l[counted]} : counted;
    w.positions.clear();
    w.in_block = true;
    w.state = FlipWord::kUnknown;
    uint32_t k = k0;
    for (uint64_t p = a + 1; p < en.N; ++p, k = k + 1 == n ? 0 : k + 1)
      if (member_code(v, k, aa, ba, en.gf) == code) w.positions.push_back(p);
    if (!bch_soft::flip_word_codeword(w, en.block, en.size, en.len, &a, 1, en.encoder, en.word,
                                      en.data.data()))
      continue;
    en.pattern.assign(1, static_cast<uint32_t>(a));
    en.pattern.insert(en.pattern.end(), w.positions.begin(), w.positions.end());
    if (!add_word(en, en.pattern)) return -2;
  }
  return 1;
}

// extra 2 with every position an anchor: the plane's own sweep per anchor
// over the positions above it, a map (or the trials) only where the plane
// cannot decide.
int words_t2_every(Enum& en, const uint32_t* S, double deadline, uint64_t from, uint64_t to) {
  const int t = en.code.t;
  FlipMap map;
  bch_soft::FlipPlane plane;
  std::vector<uint32_t> Sa(2 * t), Ea(2 * t);
  auto by_map = [&](uint64_t a) {
    bch_soft::flip_increment(en.gf, t, en.N, a, Ea.data());
    for (int j = 0; j < 2 * t; ++j) Sa[j] = S[j] ^ Ea[j];
    ++en.stats.maps;
    const int rc = bch_soft::flip_map_build_anchor(map, plane, en.tables, S, Sa.data(), a, t,
                                                   en.N, en.gf, nullptr);
    if (rc < 0) return -1;
    return (rc == 1 ? take_map_words(en, map, &a, 1, true)
                    : take_trial_words(en, Sa.data(), &a, 1, true))
               ? 1
               : 0;
  };
  to = std::min(to, en.N);
  if (from >= to) {
    en.stats.complete = true;
    return 1;
  }
  // The first anchor builds the plane.
  int rc = by_map(from);
  if (rc <= 0) return rc;
  ++en.stats.anchors_done;
  if (plane.state != bch_soft::FlipPlane::kReady) {
    // One map per anchor of the range, each keeping the words lowest there.
    for (uint64_t a = from + 1; a < to; ++a) {
      if (a % 16 == 0 && past(deadline)) return 0;
      rc = by_map(a);
      if (rc <= 0) return rc;
      ++en.stats.anchors_done;
    }
    en.stats.complete = true;
    return 1;
  }
  const PlaneView v{plane.alpha, plane.beta, plane};
  TowerPlane tp;
  if (tower_codes_allowed(en.gf.m)) tower_plane_build(tp, en.gf, plane.alpha, plane.beta);
  // Codes 0..n and the spare slot n + 1.
  std::vector<uint8_t> count(static_cast<size_t>(en.gf.n) + 2);
  std::vector<uint32_t> full;
  for (uint64_t a = from + 1; a < to; ++a) {
    if (a % 16 == 0 && past(deadline)) return 0;
    ++en.stats.maps;
    rc = plane_anchor(en, v, tp, a, count, full);
    if (rc == -2) return 0;
    if (rc == 0) {
      rc = by_map(a);
      if (rc <= 0) return rc;
    }
    ++en.stats.anchors_done;
  }
  en.stats.complete = true;
  return 1;
}

// extra 3: one map per pair of anchors.
int words_t3(Enum& en, const uint32_t* S, const uint64_t* anchors, uint64_t count,
             double deadline) {
  const int t = en.code.t;
  const bool every = anchors == nullptr;
  const uint64_t total = every ? en.N : count;
  FlipMap map;
  std::vector<uint32_t> Sab(2 * t), Ea(2 * t), Eb(2 * t);
  uint64_t pairs = 0;
  for (uint64_t i = 0; i < total; ++i) {
    const uint64_t a = every ? i : anchors[i];
    if (a >= en.N) continue;
    bch_soft::flip_increment(en.gf, t, en.N, a, Ea.data());
    for (uint64_t k = i + 1; k < total; ++k) {
      const uint64_t b = every ? k : anchors[k];
      if (b >= en.N || b == a) continue;
      if (pairs++ % 16 == 0 && past(deadline)) return 0;
      bch_soft::flip_increment(en.gf, t, en.N, b, Eb.data());
      for (int j = 0; j < 2 * t; ++j) Sab[j] = S[j] ^ Ea[j] ^ Eb[j];
      const uint64_t base[2] = {std::min(a, b), std::max(a, b)};
      ++en.stats.maps;
      const int rc = bch_soft::flip_map_build(map, en.tables, Sab.data(), t, en.N, en.gf, nullptr);
      if (rc < 0) return -1;
      const bool room = rc == 1 ? take_map_words(en, map, base, 2, every)
                                : take_trial_words(en, Sab.data(), base, 2, every);
      if (!room) return 0;
      ++en.stats.anchors_done;
    }
  }
  en.stats.complete = true;
  return 1;
}

}  // namespace

/**
 * bch_pattern_of_data - the error pattern of a codeword against a block
 * @block, @size, @len: the stored block
 * @codec: its code's codec
 * @data: len data bytes of the codeword
 * @pattern: out; the differing code positions, ascending (pad bits are no
 *           positions and are never compared)
 *
 * Returns the weight of the pattern, or -1 on a size mismatch or no memory.
 */
int bch_pattern_of_data(const uint8_t* block, uint64_t size, uint64_t len, const BchCodec& codec,
                        const uint8_t* data, std::vector<uint32_t>& pattern) {
  return pattern_of_data(block, size, len, codec.code, *codec.encoder, data, pattern);
}

namespace {

// bch_words_at with the anchors of the complete extra 2 search (anchors
// null) cut to the words whose lowest position lies in [from, to).
int words_at(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec, int extra,
             const uint64_t* anchors, uint64_t anchor_count, uint64_t from, uint64_t to,
             double deadline, size_t max_words, BchWordList& out, BchEnumStats* stats) {
  BchEnumStats own;
  BchEnumStats& st = stats != nullptr ? *stats : own;
  st = BchEnumStats{};
  const BchCode& code = codec.code;
  if (block == nullptr || extra < 1 || extra > 3 || bch_block_stored_size(len, code) != size)
    return -1;
  if (out.size() >= max_words) return 0;
  const GfTables* gf = bch_codec_field(codec);
  BchSoftScratch* scratch = bch_soft::soft_scratch(codec);
  if (gf == nullptr || scratch == nullptr ||
      !bch_soft::flip_tables_prepare(scratch->tables, *gf, code.t))
    return -1;
  uint8_t* word = bch_soft::scratch_word(*scratch, size);
  if (word == nullptr) return -1;
  std::vector<uint32_t> S(2 * static_cast<size_t>(code.t));
  const int rc = bch_syndromes(block, size, len, code.m, code.t, code.parity_bits, *codec.encoder,
                               *gf, S.data());
  if (rc < 0) return -1;
  if (rc == 1) {  // a codeword: every other one is at least 2t + 1 away
    st.complete = true;
    return 1;
  }
  try {
    Enum en{block,
            size,
            len,
            code,
            *gf,
            *codec.encoder,
            scratch->tables,
            word,
            bch_soft::code_bits(len, code),
            code.t + extra,
            max_words,
            out,
            st,
            {},
            std::vector<uint8_t>(std::max<uint64_t>(len, 1)),
            {}};
    index_existing(en);
    if (extra == 1) return words_t1(en, S.data());
    if (extra == 2)
      return anchors == nullptr ? words_t2_every(en, S.data(), deadline, from, to)
                                : words_t2(en, S.data(), anchors, anchor_count, deadline);
    return words_t3(en, S.data(), anchors, anchor_count, deadline);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace

/**
 * bch_words_at - the codewords at distance exactly t + extra from a block
 * @block, @size, @len: the block (read only)
 * @codec: its code's codec (its field and soft buffers are built on use)
 * @extra: 1, 2 or 3
 * @anchors, @anchor_count: the anchors of extra 2 and 3; null for every position
 * @deadline: now_seconds() reading to stop at; negative means none
 * @max_words: stop once out holds this many words
 * @out: words found are appended, each once
 * @stats: optional; what the call did
 *
 * Returns 1 when every anchor was examined, 0 when the deadline or max_words
 * stopped the search, -1 on a size mismatch, a bad extra or no memory.
 */
int bch_words_at(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec, int extra,
                 const uint64_t* anchors, uint64_t anchor_count, double deadline,
                 size_t max_words, BchWordList& out, BchEnumStats* stats) {
  return words_at(block, size, len, codec, extra, anchors, anchor_count, 0, UINT64_MAX, deadline,
                  max_words, out, stats);
}

int bch_words_t2_lowest(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                        uint64_t from, uint64_t to, double deadline, size_t max_words,
                        BchWordList& out, BchEnumStats* stats) {
  return words_at(block, size, len, codec, 2, nullptr, 0, from, to, deadline, max_words, out,
                  stats);
}
