// The one view of GF(2^m) that the decoder, the Chase trial core and the
// flip-map sweeps compute with, and the locator algorithms they share
// (Berlekamp-Massey, the split test by Frobenius rows, the root positions).
// Private to bch/: not part of the codec's interface.
#pragma once

#include <cstdint>

#include "bch/bch.h"

namespace bch_field {

// The field as the arithmetic reads it: 16-bit exp/log tables for m <= 16
// and the 32-bit tables above. E is the table element. The 16-bit pair is
// about 75 % of the 32-bit pair in cache: log16 is half of log, and of the
// padded exp16 only the 2n entries below the zeros are ever read.
//
// In arrays of logs a zero coefficient is marked with nolog. The 16-bit exp
// table is padded (exp[i + n] = exp[i] up to 2n, zeros from 2n on) and nolog
// is 2n there, so the exp of a sum of two such logs is one lookup with
// neither reduction nor test; the 32-bit view reduces and masks.
template <typename E>
struct FieldView {
  static constexpr bool kPadded = sizeof(E) == 2;
  const E* exp;
  const E* log;
  uint32_t n;
  int m;
  uint32_t trace_mask;
  const uint32_t* half_solve;
  const uint32_t (*half_solve_bytes)[256];
  const uint32_t* syndrome_log;
  uint32_t nolog;
  const uint16_t* cubic_root;  // GfTables::cubic_root, null above m 16

  uint32_t log_of(uint32_t v) const { return v != 0 ? static_cast<uint32_t>(log[v]) : nolog; }
  // alpha^(a + b) for logs a, b below n or nolog; 0 when either is nolog.
  uint32_t exp_sum(uint32_t a, uint32_t b) const {
    if constexpr (kPadded) {
      return exp[a + b];
    } else {
      const uint32_t live = a == kGfNoLog || b == kGfNoLog ? 0 : ~0u;
      const uint32_t e = a + b;
      return static_cast<uint32_t>(exp[(e >= n ? e - n : e) & live]) & live;
    }
  }
  uint32_t mul(uint32_t a, uint32_t b) const {
    if (a == 0 || b == 0) return 0;
    uint32_t s = static_cast<uint32_t>(log[a]) + log[b];
    if (!kPadded && s >= n) s -= n;
    return exp[s];
  }
  uint32_t sq(uint32_t a) const {
    if (a == 0) return 0;
    uint32_t s = 2u * log[a];
    if (!kPadded && s >= n) s -= n;
    return exp[s];
  }
  // 1 / a for a != 0.
  uint32_t inv(uint32_t a) const {
    const uint32_t l = log[a];
    return exp[l == 0 ? 0 : n - l];
  }
  // a / b for b != 0.
  uint32_t div(uint32_t a, uint32_t b) const {
    if (a == 0) return 0;
    const uint32_t la = log[a], lb = log[b];
    return exp[kPadded ? la + n - lb : la >= lb ? la - lb : la + n - lb];
  }
};

using Field16 = FieldView<uint16_t>;
using Field32 = FieldView<uint32_t>;

inline Field32 field32(const GfTables& gf) {
  return Field32{gf.exp.get(),        gf.log.get(),          gf.n,     gf.m,
                 gf.trace_mask,        gf.half_solve,         gf.half_solve_bytes,
                 gf.syndrome_log.get(), kGfNoLog,             gf.cubic_root.get()};
}

// Runs fn with the narrowest view of gf: the 16-bit tables when it has them.
template <class Fn>
auto with_field(const GfTables& gf, Fn&& fn) {
  if (gf.exp16) {
    const Field16 f{gf.exp16.get(),        gf.log16.get(), gf.n,     gf.m,
                    gf.trace_mask,         gf.half_solve,  gf.half_solve_bytes,
                    gf.syndrome_log.get(), 2 * gf.n,       gf.cubic_root.get()};
    return fn(f);
  }
  return fn(field32(gf));
}

// Berlekamp-Massey over all 2t syndromes S_1..S_2t (no binary shortcut):
// the register length L, the connection polynomial in sigma (33
// coefficients, terms above degree 32 dropped). Stops as soon as L exceeds
// stop_above (L never decreases, so a caller that needs L <= stop_above has
// its answer); sigma is then incomplete.
int locator(const uint32_t* S, int t, const GfTables& gf, int stop_above, uint32_t* sigma);

// How the Frobenius rows are added: plain lookups on the narrowest view, or
// eight 32-bit gathers at a time where the CPU has AVX2.
enum class RowKernel { kScalar, kAvx2 };
bool row_kernel_available(RowKernel k);

// The split test and the roots of one monic locator lambda of degree L, with
// x^(2^k) mod lambda computed once for both: -1 when lambda does not have L
// distinct roots in the field; otherwise the code positions p < N of its
// roots, ascending, written to pos (room for L), and their count.
int split_positions(const uint32_t* lambda, int L, uint64_t N, const GfTables& gf, RowKernel k,
                    uint64_t* pos);

}  // namespace bch_field
