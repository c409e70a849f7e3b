// Flip maps: the outcome of every single-flip trial of one word, found from
// the word's syndromes without running the trials.
//
// Facts the map rests on (binary narrow-sense BCH, full length n = 2^m - 1,
// designed distance 2t + 1, syndromes S_1..S_2t):
//  1. A trial splits exactly when its word lies within t of a codeword of the
//     full-length code. A locator sigma of degree L <= t with L distinct
//     roots that satisfies Newton's identities S_j + sigma_1 S_(j-1) + ... +
//     j sigma_j = 0 at the odd j <= 2t - 1 is the locator of a binary pattern
//     with the same 2t syndromes: the identity at odd j fixes the power sum
//     P_j of the pattern {X_i} (all error values 1) from P_1..P_(j-1), and
//     the even sums are squares (P_2j = P_j^2, S_2j = S_j^2), so P_j = S_j
//     for every j <= 2t by induction. Berlekamp-Massey returns such a
//     locator whenever one exists.
//  2. So the flip at p (error locator X = alpha^(N-1-p)) splits exactly when
//     X lies in the error set of a codeword c with d(word, c) in {t, t + 1},
//     or some codeword lies within t - 1 of the word (then every flip
//     splits). Its corrected word is c itself, which passes the parity check
//     exactly when every error of c lies in the block.
//  3. Two codewords differ in at least 2t + 1 positions. For error sets E, E'
//     of the word towards two codewords, the codewords differ exactly in
//     E xor E', of weight |E| + |E'| - 2 |E and E'|. With |E|, |E'| <= t + 1
//     that is at most 2t + 2 - 2 |E and E'|, so E and E' are disjoint, and
//     two codewords within t cannot exist (2t < 2t + 1): at most one codeword
//     lies within t, and each position belongs to at most one codeword at
//     distance t or t + 1.
//  4. By fact 1, the locators of the patterns of weight <= t + 1 with
//     syndromes S are the polynomials sigma = 1 + sigma_1 x + ... +
//     sigma_(t+1) x^(t+1) that satisfy the t odd identities and have
//     deg sigma distinct roots. Those t linear equations in t + 1 unknowns
//     leave, when their rank is t, a line sigma_A + u sigma_B. A root Y of
//     some member fixes u = sigma_A(Y) / sigma_B(Y); a member has t + 1
//     distinct roots exactly when t + 1 field elements give its u.
//     Evaluating sigma_A and sigma_B once at every nonzero element therefore
//     finds every codeword at distance t + 1.
// When the two polynomials share roots, every member has them: a member has
// t + 1 distinct roots exactly when t + 1 - z further elements give its u,
// for z shared roots in the field. That happens whenever the word has a
// locator of degree t with some roots in the field, as the word of a
// Chase-2 anchor at a root of the block's own locator does. When the rank
// falls short, the map reports that it cannot decide and the caller runs
// the trials.
//
// Chase-2 builds one map per anchor a, for the word with a flipped. Written
// as sigma(x) S(x) = x sigma'(x) mod x^(2t+1) with S(x) = sum S_j x^j,
// Newton's identities survive the flip: flipping a adds X_a x / (1 + X_a x)
// to S(x), and (sigma (1 + X_a x)) (S + X_a x / (1 + X_a x)) - x (sigma
// (1 + X_a x))' = (1 + X_a x) (sigma S - x sigma'). So sigma is a locator
// for the anchor's word exactly when sigma (1 + X_a x) is one of degree
// <= t + 2 for the block's own syndromes, vanishing at Y_a = 1/X_a: every
// anchor's line lies in the one plane A + u B + v C of the block's
// syndromes. The plane's A/C and B/C are evaluated once per block; an
// anchor's member with root x is then one ratio, (A/C(x) + A/C(Y_a)) /
// (B/C(x) + B/C(Y_a)). Each anchor's line is still solved from its own
// syndromes and must be the plane's; otherwise it is evaluated directly.
//
// In the large fields an anchor's pass first counts its members by buckets
// that stay in the second-level cache; only when a bucket could hold a word
// are the members counted one by one. Where the CPU has AVX-512 with GFNI
// (flip_kernels_avx512.cpp), the polynomials of a line or of the plane are
// stepped over the field as byte planes by bit-matrix products, and the
// anchors' ratio codes are formed 16 at a time; the results are the same.
//
// Every pass over the field reads the caller's deadline every
// kFieldCheckStride elements, so that a build at m = 22 (4 million
// elements) is no single long step; a stopped build is unusable and the
// caller's trials stop at their first clock reading.
//
// Background: the flip patterns are D. Chase's (1972) algorithms 2 and 3
// restricted to one and two flips; the roots of a split locator come from
// Berlekamp's trace method (decoder.cpp); the ratios of a pass over the
// large fields of odd m use batch inversion (one inversion and three
// products per element, Montgomery's trick), those of even m a code of the
// multiplicative group through the subfield of half the degree, from tables
// of 2^(m/2) entries (FlipTower).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QDR_SWEEP_CLMUL 1
#include <immintrin.h>
#else
#define QDR_SWEEP_CLMUL 0
#endif

#include "accel/cpu.h"
#include "bch/bch.h"
#include "bch/chase_common.h"

namespace {

using bch_soft::FlipMap;
using bch_soft::FlipWord;

using bch_soft::kNoRoot;  // no member of the line has this root
using bch_soft::tower_coords;

using bch_field::Field32;
using bch_soft::DeadlineWatch;
using bch_soft::FlipTables;
using bch_soft::kFieldCheckStride;
using bch_soft::kMapBuilt;
using bch_soft::kMapStopped;
using bch_soft::kMapUndecided;

constexpr int kPlaneCoeffs = kBchPolyCoeffs + 2;  // degrees 0..t + 2

// Newton's identities at the odd indices as a t x cols system in
// sigma_1..sigma_cols, solved by elimination. 1: the solutions are
// A + sum of u_i D[i] over the cols - t free unknowns (A_0 = 1, D[i]_0 = 0,
// D[i] ascending by free column); 0: no solution (no pattern of weight
// <= cols); -1: rank below t.
int newton_solve(const uint32_t* S, int t, int cols, const Field32& f, uint32_t* A,
                 uint32_t (*D)[kPlaneCoeffs]) {
  const int rows = t;
  uint32_t M[kBchMaxT][kBchMaxT + 3];
  for (int k = 0; k < rows; ++k) {
    const int j = 2 * k + 1;
    for (int i = 1; i <= cols; ++i) M[k][i - 1] = i == j ? 1 : i < j ? S[j - i - 1] : 0;
    M[k][cols] = S[j - 1];
  }
  int pivot_col[kBchMaxT];
  int rank = 0;
  for (int c = 0; c < cols && rank < rows; ++c) {
    int r = rank;
    while (r < rows && M[r][c] == 0) ++r;
    if (r == rows) continue;
    if (r != rank)
      for (int i = 0; i <= cols; ++i) std::swap(M[r][i], M[rank][i]);
    const uint32_t iv = f.inv(M[rank][c]);
    for (int i = c; i <= cols; ++i) M[rank][i] = f.mul(M[rank][i], iv);
    for (int r2 = 0; r2 < rows; ++r2) {
      if (r2 == rank || M[r2][c] == 0) continue;
      const uint32_t k = M[r2][c];
      for (int i = c; i <= cols; ++i) M[r2][i] ^= f.mul(k, M[rank][i]);
    }
    pivot_col[rank++] = c;
  }
  for (int r = rank; r < rows; ++r)
    if (M[r][cols] != 0) return 0;
  if (rank < rows) return -1;
  std::memset(A, 0, sizeof(uint32_t) * kPlaneCoeffs);
  A[0] = 1;
  for (int r = 0; r < rank; ++r) A[pivot_col[r] + 1] = M[r][cols];
  int d = 0, r = 0;
  for (int c = 0; c < cols; ++c) {
    if (r < rank && pivot_col[r] == c) {
      ++r;
      continue;
    }
    uint32_t* Dd = D[d++];
    std::memset(Dd, 0, sizeof(uint32_t) * kPlaneCoeffs);
    Dd[c + 1] = 1;
    for (int r2 = 0; r2 < rank; ++r2) Dd[pivot_col[r2] + 1] = M[r2][c];  // char 2: -x = x
  }
  return 1;
}

// The t + 1 unknowns of a line: sigma_A + u sigma_B.
int newton_line(const uint32_t* S, int t, const Field32& f, uint32_t* A, uint32_t* B) {
  uint32_t a[kPlaneCoeffs], d[1][kPlaneCoeffs];
  const int rc = newton_solve(S, t, t + 1, f, a, d);
  if (rc != 1) return rc;
  std::memcpy(A, a, sizeof(uint32_t) * (kBchPolyCoeffs + 1));
  std::memcpy(B, d[0], sizeof(uint32_t) * (kBchPolyCoeffs + 1));
  return 1;
}

// Tables of y -> y * c by bytes of y: T[b][v] = c * (v << 8b), three bytes
// covering every m up to 22.
constexpr size_t kConstTable = 3 * 256;

// The table of y -> alpha^i y among the map tables.
inline const uint32_t* power_table(const FlipTables& tables, int i) {
  return tables.mul.data() + kConstTable * static_cast<size_t>(i);
}

void const_tables(uint32_t c, const Field32& f, uint32_t* T) {
  for (int b = 0; b < 3; ++b)
    for (uint32_t v = 0; v < 256; ++v) {
      const uint32_t y = v << (8 * b);
      T[256 * b + v] = y < f.n + 1 ? f.mul(c, y) : 0;
    }
}

// Value of one running term: c_i alpha^(i k), stepped by its table.
struct Term {
  uint32_t v;
  const uint32_t* T;
};

template <bool kThreeBytes>
inline uint32_t step_terms(Term* terms, int count) {
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t v = terms[i].v;
    sum ^= v;
    const uint32_t* T = terms[i].T;
    uint32_t w = T[v & 0xff] ^ T[256 + ((v >> 8) & 0xff)];
    if (kThreeBytes) w ^= T[512 + (v >> 16)];
    terms[i].v = w;
  }
  return sum;
}

// Products for the pass over the field: carry-less multiplication with a
// table reduction of the high half when the CPU has it, else log/exp.
struct Product {
  const Field32* f;
  uint32_t mask;
  int m;
  bool clmul;
  const uint32_t (*red)[256];  // red[b][v] = (v << 8b) * x^m mod poly
  const bch_soft::FlipTower* tower;  // null: no ratio codes by the subfield
};

Product product_of(const Field32& f, const FlipTables& tables) {
  return Product{&f, f.n, f.m, tables.clmul, tables.red,
                 tables.tower.h > 0 ? &tables.tower : nullptr};
}

// The group code (L, H) of a != 0 from its coordinates c = a0 | a1 << h
// (tower_coords); see FlipTower. Without branches on the data, whose
// outcomes are random.
inline void tower_code_of_coords(const bch_soft::FlipTower& tw, uint32_t c, uint32_t& L,
                                 uint32_t& H) {
  const int h = tw.h;
  const uint32_t q = (1u << h) - 1;  // |K*|
  const uint32_t c0 = c & q, c1 = c >> h;
  const uint32_t g0 = tw.log[c0], g1 = tw.log[c1];
  uint32_t lr = (g0 & 0xffff) + q - (g1 & 0xffff);
  lr = lr >= q ? lr - q : lr;
  lr = c0 == 0 ? q : lr;  // r = a0 / a1 = 0
  const uint32_t nr = tw.by_ratio[lr];
  const uint32_t l = (g1 >> 16) + (nr & 0xffff);  // N(a) = a1^2 N(r + y)
  L = l >= q ? l - q : l;
  H = nr >> 16;
  // a in K: N(a) = a^2, a^(2^h) / a = 1.
  L = c1 == 0 ? g0 >> 16 : L;
  H = c1 == 0 ? 0 : H;
}

// The member as a group code: n for u = 0, else the code of a / b, from
// the subfield tables only; a and b as field elements (kCoords false) or as
// their coordinates.
template <bool kCoords>
void chunk_ratios_tower(const Product& pr, const uint32_t* a, const uint32_t* b, int count,
                        uint32_t* u) {
  const bch_soft::FlipTower& tw = *pr.tower;
  const uint32_t q = (1u << tw.h) - 1, q2 = q + 2;
  for (int i = 0; i < count; ++i) {
    if (b[i] == 0) {
      u[i] = kNoRoot;
      continue;
    }
    if (a[i] == 0) {
      u[i] = pr.f->n;
      continue;
    }
    uint32_t La, Ha, Lb, Hb;
    tower_code_of_coords(tw, kCoords ? a[i] : tower_coords(tw, a[i]), La, Ha);
    tower_code_of_coords(tw, kCoords ? b[i] : tower_coords(tw, b[i]), Lb, Hb);
    const uint32_t L = La >= Lb ? La - Lb : La + q - Lb;
    const uint32_t H = Ha >= Hb ? Ha - Hb : Ha + q2 - Hb;
    u[i] = L * q2 + H;
  }
}

// The same for coordinates, 16 at a time (flip_kernels_avx512.cpp).
void chunk_ratios_tower_avx512(const Product& pr, const uint32_t* a, const uint32_t* b, int count,
                               uint32_t* u) {
  bch_soft::tower_ratios_avx512(*pr.tower, pr.f->n, a, b, count, u);
}

// The subfield tables of an even m (see FlipTower); false for odd m.
bool tower_tables(const GfTables& gf, bch_soft::FlipTower& tw) {
  tw.h = 0;
  if (gf.m % 2 != 0 || gf.m / 2 > 11) return false;
  const Field32 f = bch_field::field32(gf);
  const int h = gf.m / 2;
  const uint32_t q = (1u << h) - 1, n = f.n;
  const auto frob = [&](uint32_t x) {  // x^(2^h)
    for (int i = 0; i < h; ++i) x = f.mul(x, x);
    return x;
  };
  // y with y + y^(2^h) = 1: x / T(x) for the first power x with T(x) != 0.
  uint32_t y = 0;
  for (uint32_t k = 1; k < n && y == 0; ++k) {
    const uint32_t x = f.exp[k], tr = x ^ frob(x);
    if (tr != 0) y = f.mul(x, f.inv(tr));
  }
  if (y == 0) return false;
  // K in reduced echelon form: its elements are told apart by their bits at
  // the pivots, which give a0's coordinates.
  uint32_t rows[32] = {}, pivot_bits[32] = {};
  int rank = 0;
  const uint32_t gamma = f.exp[q + 2];  // alpha^(2^h + 1) generates K*
  for (uint32_t e = 0, x = 1; e < q && rank < h; ++e, x = f.mul(x, gamma)) {
    uint32_t v = x;
    for (int r = 0; r < rank; ++r)
      if (v & pivot_bits[r]) v ^= rows[r];
    if (v == 0) continue;
    const uint32_t top = 1u << (31 - __builtin_clz(v));
    for (int r = 0; r < rank; ++r)
      if (rows[r] & top) rows[r] ^= v;
    rows[rank] = v;
    pivot_bits[rank++] = top;
  }
  if (rank != h) return false;
  const auto coordinate = [&](uint32_t x) {  // x in K
    uint32_t c = 0;
    for (int r = 0; r < rank; ++r)
      if (x & pivot_bits[r]) c |= 1u << r;
    return c;
  };
  uint32_t bit_coords[24] = {};
  for (int i = 0; i < gf.m; ++i) {
    const uint32_t a = 1u << i, a1 = a ^ frob(a), a0 = a ^ f.mul(a1, y);
    bit_coords[i] = coordinate(a0) | coordinate(a1) << h;
  }
  for (int byte = 0; byte < 3; ++byte)
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t c = 0;
      for (int j = 0; j < 8; ++j)
        if ((v >> j) & 1 && 8 * byte + j < gf.m) c ^= bit_coords[8 * byte + j];
      tw.coords[byte][v] = c;
    }
  for (uint32_t e = 0, x = 1; e < q; ++e, x = f.mul(x, gamma)) {
    tw.log[coordinate(x)] = e | (2 * e % q) << 16;
  }
  // By log r: log_gamma N(r + y) = log_alpha / (2^h + 1), and the root of
  // unity's log is log_alpha / (2^h - 1).
  for (uint32_t lr = 0, r = 1; lr <= q; ++lr, r = f.mul(r, gamma)) {
    const uint32_t z = (lr == q ? 0 : r) ^ y, zb = frob(z);
    tw.by_ratio[lr] = f.log[f.mul(z, zb)] / (q + 2) | (f.log[f.mul(zb, f.inv(z))] / q) << 16;
  }
  tw.h = h;
  return true;
}

// red[b][v] = (v << 8b) * x^m, reduced one bit at a time from the top.
void reduction_rows(const GfTables& gf, uint32_t (*red)[256]) {
  for (int b = 0; b < 3; ++b)
    for (uint32_t v = 0; v < 256; ++v) {
      uint64_t x = static_cast<uint64_t>(v) << (8 * b + gf.m);
      for (int bit = 8 * b + 7 + gf.m; bit >= gf.m; --bit)
        if ((x >> bit) & 1) x ^= static_cast<uint64_t>(gf.poly) << (bit - gf.m);
      red[b][v] = static_cast<uint32_t>(x);
    }
}

constexpr int kChunk = 256;
static_assert(kFieldCheckStride % kChunk == 0);

// The one pass over the field elements alpha^k, k = 0..n-1, in chunks of
// kChunk: step(k0, len) handles k0..k0+len-1 and may end the pass (false).
// The watch is read before every kFieldCheckStride elements after the first,
// so fields up to m = 16 (one stride) are never interrupted. 1 every chunk
// ran; 0 a step ended the pass; kMapStopped the watch did.
template <class Step>
int field_pass(uint32_t n, DeadlineWatch* watch, Step&& step) {
  for (uint32_t k0 = 0; k0 < n; k0 += kChunk) {
    if (watch != nullptr && k0 != 0 && k0 % kFieldCheckStride == 0 &&
        bch_soft::past_deadline(*watch))
      return kMapStopped;
    if (!step(k0, static_cast<int>(std::min<uint32_t>(kChunk, n - k0)))) return 0;
  }
  return 1;
}

// The member as a log code: n for u = 0, else log u. Two lookups per
// element, cheapest while the tables stay in cache.
void chunk_ratios_tables(const Product& pr, const uint32_t* a, const uint32_t* b, int count,
                         uint32_t* u) {
  const Field32& f = *pr.f;
  for (int i = 0; i < count; ++i) {
    if (b[i] == 0) continue;
    if (a[i] == 0) {
      u[i] = f.n;
      continue;
    }
    uint32_t c = f.log[a[i]] + f.n - f.log[b[i]];
    if (c >= f.n) c -= f.n;
    u[i] = c;
  }
}

#if QDR_SWEEP_CLMUL
// The member as a field element, u_i = a_i / b_i, by one inversion and three
// carry-less products per element (Montgomery's batch inversion): no table
// lookups that miss the cache in the large fields. The product is written
// out because it must inline into a function compiled for the instruction.
__attribute__((target("pclmul,sse4.1"))) void chunk_ratios_clmul(const Product& pr,
                                                                const uint32_t* a,
                                                                const uint32_t* b, int count,
                                                                uint32_t* u) {
  const uint32_t mask = pr.mask;
  const int m = pr.m;
  const auto& red = pr.red;
#define QDR_CLMUL(out, x, y)                                                                 \
  do {                                                                                       \
    const uint64_t v_ = static_cast<uint64_t>(_mm_cvtsi128_si64(                             \
        _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(x)),                         \
                             _mm_cvtsi32_si128(static_cast<int>(y)), 0)));                   \
    const uint32_t h_ = static_cast<uint32_t>(v_ >> m);                                      \
    (out) = (static_cast<uint32_t>(v_) & mask) ^ red[0][h_ & 0xff] ^ red[1][(h_ >> 8) & 0xff] ^ \
            red[2][h_ >> 16];                                                                \
  } while (0)
  // Four interleaved chains (element i in lane i % 4), so that the products
  // of one chain overlap the latency of the others.
  constexpr int kLanes = 4;
  static_assert(kChunk % kLanes == 0);
  uint32_t prefix[kChunk];
  uint32_t acc[kLanes] = {1, 1, 1, 1};
  for (int i = 0; i < count; i += kLanes)
    for (int j = 0; j < kLanes; ++j) {
      const int k = i + j;
      if (k >= count) break;
      prefix[k] = acc[j];
      if (b[k] != 0) QDR_CLMUL(acc[j], acc[j], b[k]);
    }
  uint32_t inv[kLanes];
  for (int j = 0; j < kLanes; ++j) inv[j] = pr.f->inv(acc[j]);
  for (int i = (count - 1) / kLanes * kLanes; i >= 0; i -= kLanes)
    for (int j = kLanes - 1; j >= 0; --j) {
      const int k = i + j;
      if (k >= count || b[k] == 0) continue;
      uint32_t inv_b;
      QDR_CLMUL(inv_b, inv[j], prefix[k]);
      QDR_CLMUL(inv[j], inv[j], b[k]);
      QDR_CLMUL(u[k], a[k], inv_b);
    }
#undef QDR_CLMUL
}
#endif

// The ratio kernel of a product set: logs while the tables stay in cache,
// batch inversion by carry-less products in the large fields.
using RatioFn = void (*)(const Product&, const uint32_t*, const uint32_t*, int, uint32_t*);
RatioFn ratio_kernel(const Product& pr) {
  if (pr.tower != nullptr) return chunk_ratios_tower<false>;
#if QDR_SWEEP_CLMUL
  if (pr.clmul) return chunk_ratios_clmul;
#endif
  (void)pr;
  return chunk_ratios_tables;
}

// The first pass of an anchor map through the subfield: the pairs
// (a ^ xa, b ^ xb) raise their buckets (see TowerBuckets); true when some
// pair is (0, 0).
using BucketFn = bool (*)(const bch_soft::FlipTower&, const bch_soft::TowerBuckets&,
                          const uint32_t*, const uint32_t*, uint32_t, uint32_t, int, uint8_t*);
bool chunk_buckets_tower(const bch_soft::FlipTower& tw, const bch_soft::TowerBuckets& tb,
                         const uint32_t* a, const uint32_t* b, uint32_t xa, uint32_t xb,
                         int count, uint8_t* buckets) {
  const uint32_t q = (1u << tw.h) - 1, q2 = q + 2, mul = tb.mul, spare = tb.spare;
  bool none = false;
  // The bucket numbers of a group first: the byte increments could alias
  // the tables, which would have to be read again after each one.
  uint32_t at[kChunk];
  for (int g = 0; g < count; g += kChunk) {
    const int len = std::min(kChunk, count - g);
    for (int i = 0; i < len; ++i) {
      const uint32_t x = a[g + i] ^ xa, y = b[g + i] ^ xb;
      none |= (x | y) == 0;
      if (y == 0) {
        at[i] = spare;
        continue;
      }
      uint32_t L = q, H = 0;  // u = 0
      if (x != 0) {
        uint32_t La, Ha, Lb, Hb;
        tower_code_of_coords(tw, x, La, Ha);
        tower_code_of_coords(tw, y, Lb, Hb);
        L = La >= Lb ? La - Lb : La + q - Lb;
        H = Ha >= Hb ? Ha - Hb : Ha + q2 - Hb;
      }
      at[i] = (L * mul >> 16) * q2 + H;  // L / per
    }
    for (int i = 0; i < len; ++i) ++buckets[at[i]];
  }
  return none;
}

// The running terms c_i alpha^(i k) of P's coefficients 1..deg.
int running_terms(const uint32_t* P, int deg, const FlipTables& tables, Term* terms) {
  int count = 0;
  for (int i = 1; i <= deg; ++i)
    if (P[i] != 0) terms[count++] = {P[i], power_table(tables, i)};
  return count;
}

// The sweeps of a pass's polynomials by GFNI when the CPU has it, else none
// (the running terms step them).
std::unique_ptr<bch_soft::PowerSweep[]> power_sweeps(int count) {
  if (!bch_soft::flip_kernels_avx512()) return nullptr;
  return std::make_unique<bch_soft::PowerSweep[]>(static_cast<size_t>(count));
}

// P0 + the running terms of one polynomial for the len elements of a chunk,
// by its sweep when it has one.
template <bool kThreeBytes>
void chunk_values(bch_soft::PowerSweep* ps, Term* terms, int count, uint32_t P0, int len,
                  uint32_t* out) {
  if (ps != nullptr) {
    for (int g = 0; g < len; g += 64) bch_soft::power_sweep_next(*ps, out + g);
    for (int i = 0; i < len; ++i) out[i] ^= P0;
    return;
  }
  for (int i = 0; i < len; ++i) out[i] = P0 ^ step_terms<kThreeBytes>(terms, count);
}

// After a pass that found the roots shared by every member (shared, the
// elements where both polynomials vanish, U kNoRoot there): the members
// whose further roots make deg distinct roots in all. No two such members
// exist (each position belongs to at most one codeword at distance t + 1),
// so a shared root is that member's, if any: *code, the U of the shared
// roots. 1 done; 0 the line cannot be decided so (no room for further
// roots, or two members, which the syndromes of a binary word cannot give).
int shared_roots_members(const std::vector<uint32_t>& shared, int deg, uint32_t n,
                         const uint8_t* count, std::vector<uint32_t>& full_members,
                         uint32_t* code) {
  *code = kNoRoot;
  if (shared.empty()) return 1;
  if (static_cast<int>(shared.size()) >= deg) return 0;
  const uint8_t full = static_cast<uint8_t>(deg - static_cast<int>(shared.size()));
  full_members.clear();
  for (uint32_t u = 0; u <= n; ++u)
    if (count[u] == full) full_members.push_back(u);
  if (full_members.size() > 1) return 0;
  if (!full_members.empty()) *code = full_members[0];
  return 1;
}

// U[k] := the code u of the member of the line with root alpha^k (in one of
// the two forms above, below 2^m), kNoRoot when none; count[u] += 1, and u
// joins full_members when its count reaches deg. Elements where both
// polynomials vanish are listed in shared (their U is kNoRoot). 1
// evaluated; kMapStopped by the watch.
template <bool kThreeBytes>
int evaluate_line(const uint32_t* A, const uint32_t* B, int deg, const Product& pr,
                  const FlipTables& tables, DeadlineWatch* watch, uint32_t* U, uint8_t* count,
                  std::vector<uint32_t>& full_members, std::vector<uint32_t>& shared) {
  const RatioFn ratios = ratio_kernel(pr);
  const uint8_t full = static_cast<uint8_t>(deg);
  Term ta[kBchPolyCoeffs + 1], tb[kBchPolyCoeffs + 1];
  const int na = running_terms(A, deg, tables, ta), nb = running_terms(B, deg, tables, tb);
  const auto sweeps = power_sweeps(2);
  bch_soft::PowerSweep* sa = sweeps ? &sweeps[0] : nullptr;
  bch_soft::PowerSweep* sb = sweeps ? &sweeps[1] : nullptr;
  if (sweeps) {
    bch_soft::power_sweep_init(*sa, A, deg, *pr.f);
    bch_soft::power_sweep_init(*sb, B, deg, *pr.f);
  }
  uint32_t a[kChunk], b[kChunk], u[kChunk];
  return field_pass(pr.f->n, watch, [&](uint32_t k0, int len) {
    chunk_values<kThreeBytes>(sa, ta, na, A[0], len, a);
    chunk_values<kThreeBytes>(sb, tb, nb, 0, len, b);
    for (int i = 0; i < len; ++i)
      if ((a[i] | b[i]) == 0) shared.push_back(k0 + static_cast<uint32_t>(i));
    ratios(pr, a, b, len, u);
    for (int i = 0; i < len; ++i)
      if (b[i] != 0) __builtin_prefetch(count + u[i], 1);
    for (int i = 0; i < len; ++i) {
      if (b[i] == 0) {
        U[k0 + i] = kNoRoot;
        continue;
      }
      U[k0 + i] = u[i];
      if (++count[u[i]] == full) full_members.push_back(u[i]);
    }
    return true;
  });
}

// a / b for b != 0 as a field element, for the whole chunk.
void chunk_divide(const Product& pr, const uint32_t* a, const uint32_t* b, int count,
                  uint32_t* q) {
#if QDR_SWEEP_CLMUL
  if (pr.clmul) {
    chunk_ratios_clmul(pr, a, b, count, q);
    return;
  }
#endif
  const Field32& f = *pr.f;
  for (int i = 0; i < count; ++i)
    if (b[i] != 0) q[i] = f.mul(a[i], f.inv(b[i]));
}

// The plane of the block's syndromes S: the locators of degree <= t + 2
// that satisfy the odd Newton identities, A + u B + v C when the rank is t,
// with A/C and B/C at every element. kUnusable when the rank falls short or
// there is no solution (then every anchor's own line is solved directly);
// left kUnbuilt when the watch stops the pass (the call ends then).
void plane_build(bch_soft::FlipPlane& pl, const uint32_t* S, int t, const Product& pr,
                 const FlipTables& tables, DeadlineWatch* watch) {
  const Field32& f = *pr.f;
  pl.state = bch_soft::FlipPlane::kUnusable;
  uint32_t D[2][kPlaneCoeffs];
  if (t + 2 > kBchPolyCoeffs + 1 || newton_solve(S, t, t + 2, f, pl.A, D) != 1) return;
  std::memcpy(pl.B, D[0], sizeof pl.B);
  std::memcpy(pl.C, D[1], sizeof pl.C);
  const int deg = t + 2;
  Term ta[kPlaneCoeffs], tb[kPlaneCoeffs], tc[kPlaneCoeffs];
  const int na = running_terms(pl.A, deg, tables, ta), nb = running_terms(pl.B, deg, tables, tb),
            nc = running_terms(pl.C, deg, tables, tc);
  pl.alpha.resize(f.n);
  pl.beta.resize(f.n);
  pl.zero_k.clear();
  pl.zero_a.clear();
  pl.zero_b.clear();
  const auto sweeps = power_sweeps(3);
  bch_soft::PowerSweep* sw[3] = {nullptr, nullptr, nullptr};
  if (sweeps)
    for (int i = 0; i < 3; ++i) {
      sw[i] = &sweeps[i];
      bch_soft::power_sweep_init(*sw[i], i == 0 ? pl.A : i == 1 ? pl.B : pl.C, deg, f);
    }
  uint32_t a[kChunk], b[kChunk], c[kChunk];
  const int rc = field_pass(f.n, watch, [&](uint32_t k0, int len) {
    chunk_values<true>(sw[0], ta, na, 1, len, a);
    chunk_values<true>(sw[1], tb, nb, 0, len, b);
    chunk_values<true>(sw[2], tc, nc, 0, len, c);
    for (int i = 0; i < len; ++i) {
      if (c[i] == 0) {
        pl.zero_k.push_back(k0 + static_cast<uint32_t>(i));
        pl.zero_a.push_back(a[i]);
        pl.zero_b.push_back(b[i]);
        pl.alpha[k0 + i] = 0;
        pl.beta[k0 + i] = 0;
      }
    }
    uint32_t* al = pl.alpha.data() + k0;
    uint32_t* be = pl.beta.data() + k0;
    chunk_divide(pr, a, c, len, al);
    chunk_divide(pr, b, c, len, be);
    if (pr.tower != nullptr)  // the anchors' passes read coordinates
      for (int i = 0; i < len; ++i) {
        al[i] = tower_coords(*pr.tower, al[i]);
        be[i] = tower_coords(*pr.tower, be[i]);
      }
    return true;
  });
  pl.state = rc == 1 ? bch_soft::FlipPlane::kReady : bch_soft::FlipPlane::kUnbuilt;
}

// Horner value of P (degrees 0..deg) at x.
uint32_t poly_at(const uint32_t* P, int deg, uint32_t x, const Field32& f) {
  uint32_t v = 0;
  for (int i = deg; i >= 0; --i) v = f.mul(v, x) ^ P[i];
  return v;
}

// Whether P and Q (degrees 0..deg) span the same line of locators: Q' = l Q
// and P' - P = mu Q for the pair (P', Q') of the other.
bool same_line(const uint32_t* P, const uint32_t* Q, const uint32_t* P2, const uint32_t* Q2,
               int deg, const Field32& f) {
  int lead = 0;
  while (lead <= deg && Q[lead] == 0) ++lead;
  if (lead > deg || Q2[lead] == 0) return false;
  const uint32_t iq = f.inv(Q[lead]);
  const uint32_t l = f.mul(Q2[lead], iq), mu = f.mul(P2[lead] ^ P[lead], iq);
  for (int i = 0; i <= deg; ++i)
    if (Q2[i] != f.mul(l, Q[i]) || (P2[i] ^ P[i]) != f.mul(mu, Q[i])) return false;
  return true;
}

// Buckets of the first pass of an anchor map in the large fields without a
// subfield: 512 KiB of counts, which stay in the second-level cache; a
// member's code picks one by its low bits. About 8 members share a bucket at m = 22, far from the t + 1
// roots of a word, so a full bucket almost always means a full member.
constexpr uint32_t kFilterBuckets = uint32_t{1} << 19;

// How far ahead of a pass the plane's arrays are fetched: a few chunks.
constexpr uint32_t kPrefetchAhead = 4 * kChunk;

// out[i] = in[i] ^ x for one chunk.
void xor_chunk(const uint32_t* __restrict in, uint32_t x, int len, uint32_t* __restrict out) {
  for (int i = 0; i < len; ++i) out[i] = in[i] ^ x;
}

// The line of the word with anchor a flipped, through the plane: the members
// A + alpha_a C + u (B + beta_a C), divided by (1 + X_a x), where alpha_a,
// beta_a are A/C, B/C at the anchor's element Y_a = 1/X_a. At an element
// x != Y_a the member with root x has u = (A/C(x) + alpha_a) / (B/C(x) +
// beta_a); at Y_a itself the quotients are evaluated. Fills full_members as
// evaluate_line does, the members with shared roots included, counts (the
// roots per member, sized here) only when the buckets of a large field do
// not rule every word out, and U only when some member has t + 1 roots;
// filter holds the buckets. 1 evaluated, 0
// undecided, -1 the plane does not give this anchor's line (la, lb),
// kMapStopped by the watch.
int evaluate_by_plane(bch_soft::FlipPlane& pl, uint32_t ka, const uint32_t* la,
                      const uint32_t* lb, int t, const Product& pr, DeadlineWatch* watch,
                      uint32_t* U, std::vector<uint8_t>& counts, std::vector<uint8_t>& filter,
                      std::vector<uint32_t>& full_members, std::vector<uint32_t>& shared) {
  const Field32& f = *pr.f;
  if (std::binary_search(pl.zero_k.begin(), pl.zero_k.end(), ka)) return -1;
  const bch_soft::FlipTower* tw = pr.tower;
  uint32_t aa = pl.alpha[ka], ba = pl.beta[ka];
  if (tw != nullptr) {  // the plane holds coordinates: the elements themselves
    const uint32_t ic = f.inv(poly_at(pl.C, t + 2, f.exp[ka], f));
    aa = f.mul(poly_at(pl.A, t + 2, f.exp[ka], f), ic);
    ba = f.mul(poly_at(pl.B, t + 2, f.exp[ka], f), ic);
  }
  const uint32_t Xa = f.inv(f.exp[ka]);  // 1 / Y_a
  // Quotients of A + aa C and B + ba C by (1 + Xa x); both divide exactly.
  uint32_t qa[kPlaneCoeffs] = {}, qb[kPlaneCoeffs] = {};
  const int deg = t + 2;
  uint32_t ra = 0, rb = 0;  // running quotient coefficients
  for (int i = 0; i < deg; ++i) {
    ra = (pl.A[i] ^ f.mul(aa, pl.C[i])) ^ f.mul(Xa, ra);
    rb = (pl.B[i] ^ f.mul(ba, pl.C[i])) ^ f.mul(Xa, rb);
    qa[i] = ra;
    qb[i] = rb;
  }
  if ((pl.A[deg] ^ f.mul(aa, pl.C[deg])) != f.mul(Xa, ra) ||
      (pl.B[deg] ^ f.mul(ba, pl.C[deg])) != f.mul(Xa, rb))
    return -1;
  if (!same_line(la, lb, qa, qb, t + 1, f)) return -1;
  const uint32_t ya = f.exp[ka];
  const uint32_t a_at = poly_at(qa, t + 1, ya, f), b_at = poly_at(qb, t + 1, ya, f);

  const RatioFn ratios = tw == nullptr                  ? ratio_kernel(pr)
                        : bch_soft::flip_kernels_avx512() ? chunk_ratios_tower_avx512
                                                          : chunk_ratios_tower<true>;
  const auto in_plane = [&](uint32_t x) { return tw != nullptr ? tower_coords(*tw, x) : x; };
  const uint32_t ax = in_plane(aa), bx = in_plane(ba), a_at_x = in_plane(a_at),
                 b_at_x = in_plane(b_at);
  const uint8_t full = static_cast<uint8_t>(t + 1);
  const uint32_t n = f.n;
  const uint32_t* al = pl.alpha.data();
  const uint32_t* be = pl.beta.data();
  // Up to three passes. In the large fields the first one only counts the
  // members by buckets of their codes (TowerBuckets through the subfield,
  // else kFilterBuckets; tables that stay in the second-level cache instead
  // of one count per member): when no bucket reaches the count that makes a
  // word, no member does, and nothing else is needed, which is the usual
  // case. Otherwise, and in the small fields
  // from the start, a pass counts the roots of every member exactly; a last
  // one writes U, which is read only when some member has t + 1 roots. The
  // counts of a chunk are fetched while it is handled and raised one chunk
  // later, when they have arrived.
  enum Pass { kBuckets, kCounts, kCodes };
  bool shared_open = true;  // the first pass lists the shared roots
  const bool by_buckets = n + 1 > kFilterBuckets;
  bool bucket_full = false;
  uint8_t* count = nullptr;
  uint32_t codes[2][kChunk];
  int cur = 0;
  const auto raise = [&](Pass p, const uint32_t* c, int len) {
    if (p == kBuckets) {
      uint8_t* fb = filter.data();
      bool hit = false;
      for (int i = 0; i < len; ++i)
        if (c[i] != kNoRoot) hit |= ++fb[c[i] & (kFilterBuckets - 1)] == full;
      bucket_full = bucket_full || hit;
      return;
    }
    for (int i = 0; i < len; ++i)
      if (c[i] != kNoRoot && ++count[c[i]] == full) full_members.push_back(c[i]);
  };
  // Through the subfield the bucket pass raises its buckets as it forms
  // the codes, one call per chunk, and the largest bucket is read at the
  // end (see TowerBuckets).
  const bch_soft::TowerBuckets tb =
      tw != nullptr ? bch_soft::tower_buckets_of(*tw, t) : bch_soft::TowerBuckets{};
  const BucketFn buckets_of = tb.per == 0                       ? nullptr
                              : bch_soft::flip_kernels_avx512() ? bch_soft::tower_buckets_avx512
                                                                : chunk_buckets_tower;
  const auto pass = [&](Pass p) {
    size_t z = 0;  // next element where C vanishes
    uint32_t a[kChunk], b[kChunk], u[kChunk];
    const bool fused = p == kBuckets && buckets_of != nullptr;
    cur = 0;
    const int rc = field_pass(n, watch, [&](uint32_t k0, int len) {
      if (k0 + kPrefetchAhead < n)
        for (uint32_t d = 0; d < kChunk; d += 16) {
          __builtin_prefetch(al + k0 + kPrefetchAhead + d);
          __builtin_prefetch(be + k0 + kPrefetchAhead + d);
        }
      const uint32_t end = k0 + static_cast<uint32_t>(len);
      const bool fix = (z < pl.zero_k.size() && pl.zero_k[z] < end) || (ka >= k0 && ka < end);
      if (fused && !fix) {
        if (buckets_of(*tw, tb, al + k0, be + k0, ax, bx, len, filter.data()) && shared_open)
          for (uint32_t k = k0; k < end; ++k)
            if (((al[k] ^ ax) | (be[k] ^ bx)) == 0) shared.push_back(k);
        return true;
      }
      xor_chunk(al + k0, ax, len, a);
      xor_chunk(be + k0, bx, len, b);
      for (; z < pl.zero_k.size() && pl.zero_k[z] < end; ++z) {
        a[pl.zero_k[z] - k0] = in_plane(pl.zero_a[z]);
        b[pl.zero_k[z] - k0] = in_plane(pl.zero_b[z]);
      }
      if (ka >= k0 && ka < end) {
        a[ka - k0] = a_at_x;
        b[ka - k0] = b_at_x;
      }
      uint32_t none = 0;
      for (int i = 0; i < len; ++i) none |= (a[i] | b[i]) == 0;
      if (none != 0 && p != kCodes && shared_open)
        for (int i = 0; i < len; ++i)
          if ((a[i] | b[i]) == 0) shared.push_back(k0 + static_cast<uint32_t>(i));
      if (fused) {
        buckets_of(*tw, tb, a, b, 0, 0, len, filter.data());
        return true;
      }
      // The subfield kernels give kNoRoot where b = 0 themselves.
      uint32_t* c = tw != nullptr ? (p == kCodes ? U + k0 : codes[cur]) : u;
      ratios(pr, a, b, len, c);
      if (p == kCodes) {
        if (tw == nullptr)
          for (int i = 0; i < len; ++i) U[k0 + i] = b[i] == 0 ? kNoRoot : u[i];
        return true;
      }
      if (tw == nullptr) {
        c = codes[cur];
        for (int i = 0; i < len; ++i) c[i] = b[i] == 0 ? kNoRoot : u[i];
      }
      if (p == kCounts)
        for (int i = 0; i < len; ++i)
          if (c[i] != kNoRoot) __builtin_prefetch(count + c[i], 1);
      if (k0 > 0) raise(p, codes[cur ^ 1], kChunk);
      cur ^= 1;
      return true;
    });
    if (rc == 1 && p != kCodes && !fused)
      raise(p, codes[cur ^ 1], static_cast<int>(n - (n - 1) / kChunk * kChunk));
    if (p != kCodes) shared_open = false;  // every shared root is listed
    return rc;
  };
  int rc;
  if (by_buckets) {
    const size_t buckets = buckets_of != nullptr ? tb.spare : kFilterBuckets;
    filter.assign(buckets + 1, 0);
    rc = pass(kBuckets);
    if (rc != 1) return rc;
    uint8_t most = 0;  // the largest bucket but the spare one
    for (size_t i = 0; i < buckets; ++i) most = std::max(most, filter[i]);
    if (buckets_of != nullptr) bucket_full = most >= full;
    if (!bucket_full) {
      // No member reached t + 1 roots. With roots shared by every member,
      // a member needs t + 1 - z further ones: none has them when no
      // bucket holds that many (no bucket wrapped: those of the subfield
      // cannot, the others never passed t + 1).
      if (shared.empty()) return 1;
      if (static_cast<int>(shared.size()) >= t + 1) return 0;
      const uint8_t need = static_cast<uint8_t>(t + 1 - static_cast<int>(shared.size()));
      if (most < need) return 1;
    }
  }
  counts.assign(static_cast<size_t>(n) + 1, 0);  // every code is below 2^m
  count = counts.data();
  rc = pass(kCounts);
  if (rc != 1) return rc;
  uint32_t shared_code;
  if (shared_roots_members(shared, t + 1, n, count, full_members, &shared_code) != 1) return 0;
  if (full_members.empty()) return 1;
  rc = pass(kCodes);
  if (rc != 1) return rc;
  for (uint32_t k : shared) U[k] = shared_code;
  return 1;
}

// Index of position p (p < N) into the per-element arrays: the root of the
// locator factor of p is alpha^(-(N-1-p)).
inline uint32_t element_of(uint64_t p, uint64_t N, uint32_t n) {
  const uint32_t e = static_cast<uint32_t>((N - 1 - p) % n);
  return e == 0 ? 0 : n - e;
}

}  // namespace

namespace bch_soft {

// Through the dispatch mask, so that the tests' portable runs leave it off.
bool cpu_has_clmul() {
#if QDR_SWEEP_CLMUL
  return accel_cpu_has(kCpuClmul);
#else
  return false;
#endif
}

bool flip_tower_build(const GfTables& gf, FlipTower& tw) { return tower_tables(gf, tw); }

uint32_t flip_tower_code(const FlipTower& tw, uint32_t a) {
  uint32_t L, H;
  tower_code_of_coords(tw, tower_coords(tw, a), L, H);
  return L * ((1u << tw.h) + 1) + H;
}

void tower_ratios_portable(const FlipTower& tw, const GfTables& gf, const uint32_t* a,
                           const uint32_t* b, int count, uint32_t* u) {
  const Field32 f = bch_field::field32(gf);
  const Product pr{&f, f.n, f.m, false, nullptr, &tw};
  chunk_ratios_tower<true>(pr, a, b, count, u);
}

bool tower_buckets_portable(const FlipTower& tw, const TowerBuckets& tb, const uint32_t* a,
                            const uint32_t* b, uint32_t xa, uint32_t xb, int count,
                            uint8_t* buckets) {
  return chunk_buckets_tower(tw, tb, a, b, xa, xb, count, buckets);
}

bool flip_tables_prepare(FlipTables& tables, const GfTables& gf, int t) {
  if (tables.m == gf.m && tables.t >= t) return true;
  tables.m = 0;
  try {
    tables.mul.resize(kConstTable * static_cast<size_t>(t + 3));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const Field32 f = bch_field::field32(gf);
  uint32_t alpha_i = 1;
  for (int i = 0; i <= t + 2; ++i) {
    const_tables(alpha_i, f, tables.mul.data() + kConstTable * static_cast<size_t>(i));
    alpha_i = f.mul(alpha_i, 2);
  }
  reduction_rows(gf, tables.red);
  tables.clmul = gf.m > 16 && cpu_has_clmul();  // below, the log tables stay in cache
  if (gf.m <= 16 || !tower_tables(gf, tables.tower)) tables.tower.h = 0;
  tables.m = gf.m;
  tables.t = t;
  return true;
}

}  // namespace bch_soft

namespace {

// The plane side of an anchor map: the plane, the block's own syndromes and
// the anchor.
struct AnchorPlane {
  bch_soft::FlipPlane* plane;
  const uint32_t* S;
  uint64_t a;
};

void map_clear(FlipMap& map, int t, uint64_t N, uint32_t n) {
  map.words.clear();
  map.word_codes.clear();
  map.near_all = false;
  map.has_near = false;
  map.near.positions.clear();
  map.near.state = FlipWord::kUnknown;
  map.N = N;
  map.n = n;
  map.t = t;
  map.line = false;
  map.by_plane = false;
}

// The codeword within t of the word, if any: a locator of degree L <= t
// that splits. Fills map.near; 1 when every flip splits (L < t).
bool find_near(FlipMap& map, const uint32_t* S, int t, uint64_t N, const GfTables& gf) {
  uint32_t sigma[kBchPolyCoeffs];
  const int L = bch_field::locator(S, t, gf, t, sigma);
  if (L > t) return false;
  uint64_t pos[kBchPolyCoeffs];
  const int in_block =
      bch_field::split_positions(sigma, L, N, gf, bch_field::RowKernel::kScalar, pos);
  if (in_block < 0) return false;
  map.has_near = true;
  map.near.positions.assign(pos, pos + in_block);
  map.near.in_block = in_block == L;
  map.near_all = L < t;
  return map.near_all;
}

// From the evaluated line to the words: each member with t + 1 roots, and
// for each position inside the block the index of its word. The pass over
// the N positions reads the watch as the field pass does.
int collect_words(FlipMap& map, DeadlineWatch* watch) {
  const uint8_t full = static_cast<uint8_t>(map.t + 1);
  std::sort(map.word_codes.begin(), map.word_codes.end());
  if (map.word_codes.empty()) return kMapBuilt;  // no codeword at t + 1: U is not read
  map.words.resize(map.word_codes.size());
  for (FlipWord& w : map.words) {
    w.positions.clear();
    w.state = FlipWord::kUnknown;
    w.positions.reserve(full);
  }
  // From here on U[k] of a root inside the block is the index of its word,
  // or kNoRoot; the other entries are not read again. A word has all of its
  // t + 1 roots inside the block exactly when t + 1 positions find it.
  for (uint64_t p = 0; p < map.N; ++p) {
    if (watch != nullptr && p != 0 && p % kFieldCheckStride == 0 &&
        bch_soft::past_deadline(*watch))
      return kMapStopped;
    uint32_t& c = map.U[element_of(p, map.N, map.n)];
    if (c == kNoRoot) continue;
    const auto it = std::lower_bound(map.word_codes.begin(), map.word_codes.end(), c);
    if (it == map.word_codes.end() || *it != c) {  // fewer than t + 1 roots
      c = kNoRoot;
      continue;
    }
    c = static_cast<uint32_t>(it - map.word_codes.begin());
    map.words[c].positions.push_back(p);
  }
  for (FlipWord& w : map.words) w.in_block = w.positions.size() == full;
  return kMapBuilt;
}

int build_map(FlipMap& map, const FlipTables& tables, const uint32_t* S, int t, uint64_t N,
              const GfTables& gf, const AnchorPlane* ap, DeadlineWatch* watch) {
  const Field32 f = bch_field::field32(gf);
  map_clear(map, t, N, gf.n);
  if (find_near(map, S, t, N, gf)) return kMapBuilt;

  uint32_t A[kBchPolyCoeffs + 1], B[kBchPolyCoeffs + 1];
  const int rc = newton_line(S, t, f, A, B);
  if (rc < 0) return kMapUndecided;
  // No locator of degree <= t + 1 at all: no codeword lies within t + 1, so
  // no flip splits and the empty map is the answer. A codeword within t
  // would have given one (its locator, padded), so with has_near this
  // cannot happen for syndromes of a binary word; the trials decide then.
  if (rc == 0) return map.has_near ? kMapUndecided : kMapBuilt;

  if (map.U.size() < gf.n) map.U.resize(gf.n);
  const Product pr = product_of(f, tables);
  int by_plane = -1;
  std::vector<uint32_t> shared;  // roots of every member (rare: no allocation otherwise)
  if (ap != nullptr) {
    if (ap->plane->state == bch_soft::FlipPlane::kUnbuilt)
      plane_build(*ap->plane, ap->S, t, pr, tables, watch);
    if (ap->plane->state == bch_soft::FlipPlane::kUnbuilt) return kMapStopped;
    if (ap->plane->state == bch_soft::FlipPlane::kReady)
      by_plane = evaluate_by_plane(*ap->plane, element_of(ap->a, N, gf.n), A, B, t, pr, watch,
                                   map.U.data(), map.count, map.filter, map.word_codes, shared);
  }
  int line = by_plane;
  if (by_plane == -1) map.count.assign(static_cast<size_t>(gf.n) + 1, 0);  // every u < 2^m
  if (by_plane == -1)
    line = gf.m > 16 ? evaluate_line<true>(A, B, t + 1, pr, tables, watch, map.U.data(),
                                           map.count.data(), map.word_codes, shared)
                     : evaluate_line<false>(A, B, t + 1, pr, tables, watch, map.U.data(),
                                            map.count.data(), map.word_codes, shared);
  if (line == kMapStopped) return kMapStopped;
  if (line != 1) return kMapUndecided;
  if (by_plane == -1) {
    uint32_t shared_code;
    if (shared_roots_members(shared, t + 1, gf.n, map.count.data(), map.word_codes,
                             &shared_code) != 1)
      return kMapUndecided;
    for (uint32_t k : shared) map.U[k] = shared_code;
  }
  map.line = true;
  map.by_plane = by_plane == 1;
  return collect_words(map, watch);
}

// Out of memory in a build is its result -1.
template <class Build>
int guarded(Build&& build) {
  try {
    return build();
  } catch (const std::bad_alloc&) {
    return bch_soft::kMapNoMemory;
  }
}

}  // namespace

namespace bch_soft {

int flip_map_build(FlipMap& map, const FlipTables& tables, const uint32_t* S, int t, uint64_t N,
                   const GfTables& gf, DeadlineWatch* watch) {
  return guarded([&] { return build_map(map, tables, S, t, N, gf, nullptr, watch); });
}

int flip_map_build_anchor(FlipMap& map, FlipPlane& plane, const FlipTables& tables,
                          const uint32_t* S, const uint32_t* Sa, uint64_t a, int t, uint64_t N,
                          const GfTables& gf, DeadlineWatch* watch) {
  const AnchorPlane ap{&plane, S, a};
  return guarded([&] { return build_map(map, tables, Sa, t, N, gf, &ap, watch); });
}

FlipWord* flip_map_word(FlipMap& map, uint64_t p) {
  if (map.near_all) return &map.near;
  if (map.has_near &&
      std::binary_search(map.near.positions.begin(), map.near.positions.end(), p))
    return &map.near;
  if (!map.line || map.words.empty()) return nullptr;
  const uint32_t idx = map.U[element_of(p, map.N, map.n)];
  return idx == kNoRoot ? nullptr : &map.words[idx];
}

bool flip_word_codeword(FlipWord& w, const uint8_t* block, uint64_t size, uint64_t len,
                        const uint64_t* base, int base_count, const BchEncoder& encoder,
                        uint8_t* word, uint8_t* out_data) {
  if (!w.in_block) return false;
  std::memcpy(word, block, size);
  for (int i = 0; i < base_count; ++i) flip_bit(word, base[i]);
  for (uint64_t p : w.positions) flip_bit(word, p);
  if (!bch_is_codeword(word, len, encoder)) return false;
  if (len > 0) std::memcpy(out_data, word, len);
  return true;
}

}  // namespace bch_soft
