// Chase trial core: decides whether one flip pattern of a failed block can be
// completed to a codeword by hard decoding, working on syndromes that already
// include the pattern.
//
// Phases, cheapest first, so that the common failing trial never touches the
// block: Berlekamp-Massey for the locator (O(t^2)), a degree test, a split
// test that checks Lambda | x^(2^m) + x by m modular squarings (O(m L^2)),
// the root positions (stopping at the L-th), and only then the corrected
// block copy and its LFSR parity check.
//
// Two implementations with identical results. The reference one reduces
// each square directly (L - 1 rows of L products) and runs a Chien search
// over the N code positions. The fast one squares through the Frobenius
// rows x^(2i) mod Lambda, 2i >= L (built once per trial, L/2 rows of L
// products per round, the low half of a square needs no products), skips
// the rounds in which x^(2^k) is still a monomial of degree below L, runs
// those rows as AVX2 gathers when the CPU has them, and finds the roots of
// a split locator by factoring it as the hard decoder does (O(m L^2)
// instead of O(N L)).
//
// Every polynomial lives in a fixed array on the stack (32 is the largest t
// of the code table); the block copy uses a per-thread scratch that grows
// once to the largest block seen. A failing trial allocates nothing.
// Products use the field's log/exp tables, as gf_mul does.
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QDR_TRIAL_AVX2 1
#include <immintrin.h>
#else
#define QDR_TRIAL_AVX2 0
#endif

#include "bch/bch.h"
#include "bch/chase_common.h"

namespace {

struct Field {
  const uint32_t* exp;
  const uint32_t* log;
  uint32_t n;
};

// Berlekamp-Massey over all 2t syndromes (no binary shortcut). Returns the
// register length L and leaves the connection polynomial in sigma. Stops as
// soon as L exceeds t: L never decreases, so the trial has failed already.
int locator(const uint32_t* S, int t, const GfTables& gf, uint32_t* sigma) {
  const Field f{gf.exp.get(), gf.log.get(), gf.n};
  uint32_t B[kBchPolyCoeffs] = {1};
  std::memset(sigma, 0, sizeof(uint32_t) * kBchPolyCoeffs);
  sigma[0] = 1;
  int L = 0;
  int len_b = 0;  // degree bound of B
  int shift = 1;
  uint32_t b = 1;
  for (int s = 0; s < 2 * t; ++s) {
    uint32_t d = S[s];
    for (int i = 1; i <= L && i <= s; ++i) d ^= gf_mul(sigma[i], S[s - i], gf);
    if (d == 0) {
      ++shift;
      continue;
    }
    uint32_t T[kBchPolyCoeffs];
    std::memcpy(T, sigma, sizeof(T));
    uint32_t le = f.log[d] + f.n - f.log[b];  // log(d / b)
    if (le >= f.n) le -= f.n;
    for (int i = shift; i <= shift + len_b && i < kBchPolyCoeffs; ++i) {
      uint32_t c = B[i - shift];
      if (c == 0) continue;
      uint32_t k = le + f.log[c];
      if (k >= f.n) k -= f.n;
      sigma[i] ^= f.exp[k];
    }
    if (2 * L <= s) {
      len_b = L;
      L = s + 1 - L;
      std::memcpy(B, T, sizeof(B));
      b = d;
      shift = 1;
      if (L > t) return L;
    } else {
      ++shift;
    }
  }
  return L;
}

// Makes sigma monic: lambda = sigma / sigma_L. False when sigma_L is zero, a
// connection polynomial of lower degree than its length, which cannot have
// L roots (binary BCH syndromes never produce one).
bool normalise(const uint32_t* sigma, int L, const Field& f, uint32_t* lambda) {
  if (sigma[L] == 0) return false;
  uint32_t inv_log = (f.n - f.log[sigma[L]]) % f.n;
  for (int i = 0; i <= L; ++i) {
    if (sigma[i] == 0) {
      lambda[i] = 0;
      continue;
    }
    uint32_t k = f.log[sigma[i]] + inv_log;
    if (k >= f.n) k -= f.n;
    lambda[i] = f.exp[k];
  }
  return true;
}

// True when the monic lambda of degree L has L distinct roots in GF(2^m):
// exactly when x^(2^m) = x mod lambda. R is kept reduced (degree < L); each
// round squares it and clears degrees 2L-2 down to L.
bool splits(const uint32_t* lambda, int L, int m, const Field& f) {
  if (L <= 1) return true;
  uint32_t log_lambda[kBchPolyCoeffs];
  for (int i = 0; i < L; ++i) log_lambda[i] = lambda[i] != 0 ? f.log[lambda[i]] : kGfNoLog;
  uint32_t R[kBchPolyCoeffs] = {0, 1};
  uint32_t Q[2 * kBchPolyCoeffs];
  for (int round = 0; round < m; ++round) {
    std::memset(Q, 0, sizeof(uint32_t) * static_cast<size_t>(2 * L - 1));
    for (int i = 0; i < L; ++i) {
      if (R[i] == 0) continue;
      uint32_t k = 2 * f.log[R[i]];
      if (k >= f.n) k -= f.n;
      Q[2 * i] = f.exp[k];
    }
    for (int d = 2 * L - 2; d >= L; --d) {
      if (Q[d] == 0) continue;
      uint32_t lc = f.log[Q[d]];
      uint32_t* row = Q + (d - L);
      for (int i = 0; i < L; ++i) {
        if (log_lambda[i] == kGfNoLog) continue;
        uint32_t k = lc + log_lambda[i];
        if (k >= f.n) k -= f.n;
        row[i] ^= f.exp[k];
      }
      Q[d] = 0;
    }
    std::memcpy(R, Q, sizeof(uint32_t) * static_cast<size_t>(L));
  }
  if (R[1] != 1) return false;
  for (int i = 0; i < L; ++i)
    if (i != 1 && R[i] != 0) return false;
  return true;
}

// Chien search over positions 0..N-1: position p is a root when
// lambda(alpha^(p-(N-1))) = 0. Stops at the L-th root; returns the count.
int chien(const uint32_t* lambda, int L, uint64_t N, const Field& f, uint64_t* roots) {
  if (L == 0) return 0;
  const uint32_t log_beta = static_cast<uint32_t>((f.n - (N - 1) % f.n) % f.n);
  uint32_t lp[kBchPolyCoeffs];  // log of term i, or kGfNoLog
  uint32_t k = 0;               // i * log_beta mod n
  for (int i = 1; i <= L; ++i) {
    k += log_beta;
    if (k >= f.n) k -= f.n;
    if (lambda[i] == 0) {
      lp[i] = kGfNoLog;
      continue;
    }
    uint32_t v = f.log[lambda[i]] + k;
    if (v >= f.n) v -= f.n;
    lp[i] = v;
  }
  int found = 0;
  for (uint64_t p = 0; p < N; ++p) {
    uint32_t sum = lambda[0];
    for (int i = 1; i <= L; ++i)
      if (lp[i] != kGfNoLog) sum ^= f.exp[lp[i]];
    if (sum == 0) {
      roots[found++] = p;
      if (found == L) break;
    }
    for (int i = 1; i <= L; ++i) {
      if (lp[i] == kGfNoLog) continue;
      uint32_t v = lp[i] + static_cast<uint32_t>(i);
      if (v >= f.n) v -= f.n;
      lp[i] = v;
    }
  }
  return found;
}

// The block copy of a trial that reached the parity check. Grows to the
// largest block seen and is then reused, so trials do not allocate.
uint8_t* scratch_block(uint64_t size) {
  thread_local std::vector<uint8_t> scratch;
  try {
    if (scratch.size() < size) scratch.resize(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return scratch.data();
}

// Applies the pattern and the roots to a copy of the block and checks the
// result against the code. True (and out_data written) for a codeword.
bool correct_and_check(const uint8_t* block, uint64_t size, uint64_t len, uint64_t N,
                       const uint64_t* flips, int flip_count, const uint64_t* roots, int root_count,
                       const BchEncoder& encoder, uint8_t* out_data) {
  uint8_t* word = scratch_block(size);
  if (word == nullptr) return false;
  std::memcpy(word, block, size);
  for (int i = 0; i < flip_count; ++i) {
    if (flips[i] >= N) return false;
    bch_soft::flip_bit(word, flips[i]);
  }
  for (int i = 0; i < root_count; ++i) bch_soft::flip_bit(word, roots[i]);
  if (!bch_is_codeword(word, len, encoder)) return false;
  if (len > 0) std::memcpy(out_data, word, len);
  return true;
}

// ---- fast path ------------------------------------------------------------

constexpr int kPad = 40;                 // 33 coefficients in whole 8-lane vectors

// acc[j] ^= alpha^(c + lg[j]) for j < w, lg[j] = kGfNoLog contributing
// nothing; c < n. w is a multiple of 8 up to kPad, rows are padded with
// kGfNoLog up to it.
using RowFn = void (*)(uint32_t* acc, const uint32_t* lg, uint32_t c, int w, const Field& f);

void row_xor_scalar(uint32_t* acc, const uint32_t* lg, uint32_t c, int w, const Field& f) {
  for (int j = 0; j < w; ++j) {
    if (lg[j] == kGfNoLog) continue;
    uint32_t k = c + lg[j];
    if (k >= f.n) k -= f.n;
    acc[j] ^= f.exp[k];
  }
}

#if QDR_TRIAL_AVX2
// Eight products per gather: the sum of logs is brought below n by an
// unsigned min with its value minus n, and zero coefficients are masked out
// of the gather, so no lane branches.
__attribute__((target("avx2"))) void row_xor_avx2(uint32_t* acc, const uint32_t* lg, uint32_t c,
                                                  int w, const Field& f) {
  const __m256i vc = _mm256_set1_epi32(static_cast<int>(c));
  const __m256i vn = _mm256_set1_epi32(static_cast<int>(f.n));
  const __m256i none = _mm256_set1_epi32(-1);
  const int* exp = reinterpret_cast<const int*>(f.exp);
  for (int j = 0; j < w; j += 8) {
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lg + j));
    const __m256i live = _mm256_xor_si256(_mm256_cmpeq_epi32(l, none), none);
    __m256i k = _mm256_add_epi32(l, vc);
    k = _mm256_min_epu32(k, _mm256_sub_epi32(k, vn));
    const __m256i v = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), exp, k, live, 4);
    __m256i* a = reinterpret_cast<__m256i*>(acc + j);
    _mm256_storeu_si256(a, _mm256_xor_si256(_mm256_loadu_si256(a), v));
  }
}
#endif

// Logs of v[0..L), kGfNoLog for zeros and for the padding up to kPad.
void logs_of(const uint32_t* v, int L, const Field& f, uint32_t* lg) {
  for (int i = 0; i < L; ++i) lg[i] = v[i] != 0 ? f.log[v[i]] : kGfNoLog;
  for (int i = L; i < kPad; ++i) lg[i] = kGfNoLog;
}

// The split test of splits() by Frobenius rows: with F_i = x^(2i) mod
// lambda, R^2 mod lambda = sum of R_i^2 x^(2i) over 2i < L plus sum of
// R_i^2 F_i over 2i >= L. The same polynomial R after every round, so the
// same answer.
template <RowFn row>
bool splits_by_rows(const uint32_t* lambda, int L, int m, const Field& f) {
  if (L <= 1) return true;
  alignas(32) uint32_t log_lambda[kPad];
  logs_of(lambda, L, f, log_lambda);
  const int half = (L + 1) / 2;  // first i with 2i >= L
  const int w = (L + 7) & ~7;    // row width in whole vectors
  alignas(32) uint32_t rows[kBchMaxT / 2][kPad];
  // cur = x^e mod lambda for e = L .. 2L-2, starting from x^L = lambda - x^L.
  alignas(32) uint32_t cur[kPad] = {};
  std::memcpy(cur, lambda, sizeof(uint32_t) * static_cast<size_t>(L));
  for (int e = L;; ++e) {
    if (e % 2 == 0) logs_of(cur, L, f, rows[e / 2 - half]);
    if (e == 2 * L - 2) break;
    const uint32_t top = cur[L - 1];
    std::memmove(cur + 1, cur, sizeof(uint32_t) * static_cast<size_t>(L - 1));
    cur[0] = 0;
    if (top != 0) row(cur, log_lambda, f.log[top], w, f);
  }

  alignas(32) uint32_t R[kPad] = {};
  int round = 0;
  int e = 1;  // R = x^e while that is reduced already
  while (round < m && 2 * e < L) {
    e *= 2;
    ++round;
  }
  R[e] = 1;
  for (; round < m; ++round) {
    alignas(32) uint32_t next[kPad] = {};
    for (int i = 0; i < L; ++i) {
      if (R[i] == 0) continue;
      uint32_t k = 2 * f.log[R[i]];
      if (k >= f.n) k -= f.n;
      if (i < half)
        next[2 * i] ^= f.exp[k];
      else
        row(next, rows[i - half], k, w, f);
    }
    std::memcpy(R, next, sizeof(R));
  }
  if (R[1] != 1) return false;
  for (int i = 0; i < L; ++i)
    if (i != 1 && R[i] != 0) return false;
  return true;
}

template <RowFn row>
int trial_fast(const uint32_t* syndromes, const uint8_t* block, uint64_t size, uint64_t len,
               uint8_t m, uint8_t t, uint16_t r, const uint64_t* flips, int flip_count,
               const GfTables& gf, const BchEncoder& encoder, uint8_t* out_data,
               ChaseCounters& counters) {
  const Field f{gf.exp.get(), gf.log.get(), gf.n};
  uint32_t sigma[kBchPolyCoeffs];
  int L = locator(syndromes, t, gf, sigma);
  ++counters.trials;
  if (L > t) return 0;

  uint32_t lambda[kBchPolyCoeffs];
  if (!normalise(sigma, L, f, lambda) || !splits_by_rows<row>(lambda, L, m, f)) return 0;
  ++counters.split;

  const uint64_t N = 8 * len + r;
  uint64_t roots[kBchPolyCoeffs];
  if (L > 0 && bch_locator_positions(lambda, L, N, gf, true, roots) < L) return 0;

  if (!correct_and_check(block, size, len, N, flips, flip_count, roots, L, encoder, out_data))
    return 0;
  ++counters.codewords;
  return 1;
}

int trial_reference(const uint32_t* syndromes, const uint8_t* block, uint64_t size, uint64_t len,
                    uint8_t m, uint8_t t, uint16_t r, const uint64_t* flips, int flip_count,
                    const GfTables& gf, const BchEncoder& encoder, uint8_t* out_data,
                    ChaseCounters& counters) {
  const Field f{gf.exp.get(), gf.log.get(), gf.n};
  uint32_t sigma[kBchPolyCoeffs];
  int L = locator(syndromes, t, gf, sigma);
  ++counters.trials;
  if (L > t) return 0;

  uint32_t lambda[kBchPolyCoeffs];
  if (!normalise(sigma, L, f, lambda) || !splits(lambda, L, m, f)) return 0;
  ++counters.split;

  const uint64_t N = 8 * len + r;
  uint64_t roots[kBchPolyCoeffs];
  if (chien(lambda, L, N, f, roots) < L) return 0;

  if (!correct_and_check(block, size, len, N, flips, flip_count, roots, L, encoder, out_data))
    return 0;
  ++counters.codewords;
  return 1;
}

bool cpu_has_avx2() {
#if QDR_TRIAL_AVX2
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
#else
  return false;
#endif
}

}  // namespace

namespace bch_soft {

int locator_splits(const uint32_t* S, int t, int m, const GfTables& gf, uint32_t* lambda) {
  const Field f{gf.exp.get(), gf.log.get(), gf.n};
  uint32_t sigma[kBchPolyCoeffs];
  const int L = locator(S, t, gf, sigma);
  if (L > t || !normalise(sigma, L, f, lambda)) return -1;
#if QDR_TRIAL_AVX2
  if (cpu_has_avx2()) return splits_by_rows<row_xor_avx2>(lambda, L, m, f) ? L : -1;
#endif
  return splits_by_rows<row_xor_scalar>(lambda, L, m, f) ? L : -1;
}

uint8_t* trial_scratch(uint64_t size) { return scratch_block(size); }

bool trial_path_available(TrialPath path) { return path != TrialPath::kAvx2 || cpu_has_avx2(); }

int chase_trial_on(TrialPath path, const uint32_t* syndromes, const uint8_t* block, uint64_t size,
                   uint64_t len, uint8_t m, uint8_t t, uint16_t r, const uint64_t* flips,
                   int flip_count, const GfTables& gf, const BchEncoder& encoder, uint8_t* out_data,
                   ChaseCounters& counters) {
  switch (path) {
    case TrialPath::kScalar:
      return trial_fast<row_xor_scalar>(syndromes, block, size, len, m, t, r, flips, flip_count, gf,
                                        encoder, out_data, counters);
    case TrialPath::kAvx2:
#if QDR_TRIAL_AVX2
      if (cpu_has_avx2())
        return trial_fast<row_xor_avx2>(syndromes, block, size, len, m, t, r, flips, flip_count, gf,
                                        encoder, out_data, counters);
#endif
      break;
    case TrialPath::kReference:
      break;
  }
  return trial_reference(syndromes, block, size, len, m, t, r, flips, flip_count, gf, encoder,
                         out_data, counters);
}

}  // namespace bch_soft

/**
 * bch_chase_trial - can hard decoding finish this flip pattern?
 * @syndromes: S_1..S_2t of the block with the pattern applied (read only)
 * @block, @size, @len: the block as received (read only)
 * @m, @t, @r: the code's field degree, capability and parity bits
 * @flips, @flip_count: the pattern, positions below N = 8 * len + r
 * @gf, @encoder: the field tables and the code's LFSR context
 * @out_data: len bytes, written only on success
 * @counters: trials, split and codewords are incremented here
 *
 * Returns 1 when out_data holds the data of a codeword reached from the
 * block by the pattern and at most t more flips, else 0. Never an error.
 */
int bch_chase_trial(const uint32_t* syndromes, const uint8_t* block, uint64_t size, uint64_t len,
                    uint8_t m, uint8_t t, uint16_t r, const uint64_t* flips, int flip_count,
                    const GfTables& gf, const BchEncoder& encoder, uint8_t* out_data,
                    ChaseCounters& counters) {
  const bch_soft::TrialPath path =
      cpu_has_avx2() ? bch_soft::TrialPath::kAvx2 : bch_soft::TrialPath::kScalar;
  return bch_soft::chase_trial_on(path, syndromes, block, size, len, m, t, r, flips, flip_count, gf,
                                  encoder, out_data, counters);
}
