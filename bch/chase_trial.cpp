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
// over the N code positions. The fast one is the hard decoder's own locator
// code (field.h): the squares go through the Frobenius rows x^(2i) mod
// Lambda, 2i >= L (L/2 rows of L products per round; the low half of a
// square needs no products), as AVX2 gathers when the CPU has them, and the
// powers x^(2^k) mod Lambda of the split test are reused to factor a split
// locator (O(m L^2) instead of O(N L)); locators of degree <= 4 are solved
// in closed form.
//
// Every polynomial lives in a fixed array on the stack (32 is the largest t
// of the code table); the block copy is the caller's scratch (a Chase call
// passes its codec's), so a trial allocates nothing.
#include <cstring>
#include <memory>

#include "bch/bch.h"
#include "bch/chase_common.h"
#include "bch/field.h"

namespace {

using bch_field::Field32;

// Makes sigma monic: lambda = sigma / sigma_L. False when sigma_L is zero, a
// connection polynomial of lower degree than its length, which cannot have
// L roots (binary BCH syndromes never produce one).
bool normalise(const uint32_t* sigma, int L, const Field32& f, uint32_t* lambda) {
  if (sigma[L] == 0) return false;
  const uint32_t inv = f.inv(sigma[L]);
  for (int i = 0; i <= L; ++i) lambda[i] = f.mul(sigma[i], inv);
  return true;
}

// True when the monic lambda of degree L has L distinct roots in GF(2^m):
// exactly when x^(2^m) = x mod lambda. R is kept reduced (degree < L); each
// round squares it and clears degrees 2L-2 down to L.
bool splits(const uint32_t* lambda, int L, int m, const Field32& f) {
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
int chien(const uint32_t* lambda, int L, uint64_t N, const Field32& f, uint64_t* roots) {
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

// Applies the pattern and the roots to a copy of the block (in word, size
// bytes, or a buffer of its own when word is null) and checks the result
// against the code. True (and out_data written) for a codeword.
bool correct_and_check(const uint8_t* block, uint64_t size, uint64_t len, uint64_t N,
                       const uint64_t* flips, int flip_count, const uint64_t* roots, int root_count,
                       const BchEncoder& encoder, uint8_t* out_data, uint8_t* word) {
  std::unique_ptr<uint8_t[]> own;
  if (word == nullptr) {
    own = try_alloc<uint8_t>(size);
    word = own.get();
    if (word == nullptr) return false;
  }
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

int trial_fast(bch_field::RowKernel kernel, const uint32_t* syndromes, const uint8_t* block,
               uint64_t size, uint64_t len, uint8_t t, uint16_t r, const uint64_t* flips,
               int flip_count, const GfTables& gf, const BchEncoder& encoder, uint8_t* out_data,
               ChaseCounters& counters, uint8_t* word) {
  uint32_t sigma[kBchPolyCoeffs];
  const int L = bch_field::locator(syndromes, t, gf, t, sigma);
  ++counters.trials;
  if (L > t) return 0;

  const uint64_t N = 8 * len + r;
  uint64_t roots[kBchPolyCoeffs];
  const int found = bch_field::split_positions(sigma, L, N, gf, kernel, roots);
  if (found < 0) return 0;
  ++counters.split;
  if (found < L) return 0;

  if (!correct_and_check(block, size, len, N, flips, flip_count, roots, L, encoder, out_data,
                         word))
    return 0;
  ++counters.codewords;
  return 1;
}

int trial_reference(const uint32_t* syndromes, const uint8_t* block, uint64_t size, uint64_t len,
                    uint8_t m, uint8_t t, uint16_t r, const uint64_t* flips, int flip_count,
                    const GfTables& gf, const BchEncoder& encoder, uint8_t* out_data,
                    ChaseCounters& counters, uint8_t* word) {
  const Field32 f = bch_field::field32(gf);
  uint32_t sigma[kBchPolyCoeffs];
  const int L = bch_field::locator(syndromes, t, gf, t, sigma);
  ++counters.trials;
  if (L > t) return 0;

  uint32_t lambda[kBchPolyCoeffs];
  if (!normalise(sigma, L, f, lambda) || !splits(lambda, L, m, f)) return 0;
  ++counters.split;

  const uint64_t N = 8 * len + r;
  uint64_t roots[kBchPolyCoeffs];
  if (chien(lambda, L, N, f, roots) < L) return 0;

  if (!correct_and_check(block, size, len, N, flips, flip_count, roots, L, encoder, out_data,
                         word))
    return 0;
  ++counters.codewords;
  return 1;
}

}  // namespace

namespace bch_soft {

bool trial_path_available(TrialPath path) {
  return path != TrialPath::kAvx2 || bch_field::row_kernel_available(bch_field::RowKernel::kAvx2);
}

// Asked on each trial, not kept: the dispatch mask may narrow it at any time.
TrialPath trial_path_best() {
  return trial_path_available(TrialPath::kAvx2) ? TrialPath::kAvx2 : TrialPath::kScalar;
}

int chase_trial_on(TrialPath path, const uint32_t* syndromes, const uint8_t* block, uint64_t size,
                   uint64_t len, uint8_t m, uint8_t t, uint16_t r, const uint64_t* flips,
                   int flip_count, const GfTables& gf, const BchEncoder& encoder, uint8_t* out_data,
                   ChaseCounters& counters, uint8_t* word) {
  if (path != TrialPath::kReference && trial_path_available(path)) {
    const auto kernel =
        path == TrialPath::kAvx2 ? bch_field::RowKernel::kAvx2 : bch_field::RowKernel::kScalar;
    return trial_fast(kernel, syndromes, block, size, len, t, r, flips, flip_count, gf, encoder,
                      out_data, counters, word);
  }
  return trial_reference(syndromes, block, size, len, m, t, r, flips, flip_count, gf, encoder,
                         out_data, counters, word);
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
  return bch_soft::chase_trial_on(bch_soft::trial_path_best(), syndromes, block, size, len, m, t, r,
                                  flips, flip_count, gf, encoder, out_data, counters, nullptr);
}
