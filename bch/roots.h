// Root finding of the hard decoder, shared with the Chase trial core.
// Private to bch/: not part of the codec's interface.
#pragma once

#include <cstdint>

#include "bch/bch.h"

namespace bch_roots {

// The code positions p < N (locator exponent p - (N-1) mod n) of the roots
// of lambda (degree L, lambda_0 != 0), ascending, at most L of them: the
// positions a Chien search from p = 0 that stops at the L-th root records.
// Factors lambda instead of evaluating it at every position. With need_all,
// returns 0 unless lambda has L distinct roots in the field. pos has room
// for L entries.
int locator_positions(const uint32_t* lambda, int L, uint64_t N, const GfTables& gf, bool need_all,
                      uint64_t* pos);

}  // namespace bch_roots
