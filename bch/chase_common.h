// Helpers shared by the soft decoders (trial core, Chase-1, Chase-2, list
// decoder). Private to bch/: not part of the codec's interface.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/alloc.h"
#include "base/clock.h"
#include "base/progress.h"
#include "bch/bch.h"

namespace bch_soft {

// Table product: two lookups and an add, the same value as gf_mul for every
// m (gf_mul only switches to shift-and-add above m = 16 to spare memory
// traffic; the tables exist for every field).
inline uint32_t mul(uint32_t a, uint32_t b, const uint32_t* exp, const uint32_t* log, uint32_t n) {
  if (a == 0 || b == 0) return 0;
  uint32_t s = log[a] + log[b];
  if (s >= n) s -= n;
  return exp[s];
}

// Code positions of a block of len data bytes.
inline uint64_t code_bits(uint64_t len, const BchCode& code) { return 8 * len + code.parity_bits; }

inline void flip_bit(uint8_t* block, uint64_t p) {
  block[p / 8] ^= static_cast<uint8_t>(1u << (7 - p % 8));
}

// E_j(p) = alpha^(j * (N-1-p)) for j = 1..2t: the syndrome change caused by
// flipping position p (p < N).
inline void flip_increment(const GfTables& gf, int t, uint64_t N, uint64_t p, uint32_t* E) {
  const uint32_t e = static_cast<uint32_t>((N - 1 - p) % gf.n);
  uint32_t k = e;  // j * e mod n, stepped one j at a time
  for (int j = 0; j < 2 * t; ++j) {
    E[j] = gf.exp[k];
    k += e;
    if (k >= gf.n) k -= gf.n;
  }
}

// Step factors alpha^(-j), j = 1..2t: E_j(p+1) = E_j(p) * alpha^(-j).
inline void step_factors(const GfTables& gf, int t, uint32_t* step) {
  for (int j = 1; j <= 2 * t; ++j)
    step[j - 1] = gf.exp[(gf.n - static_cast<uint32_t>(j) % gf.n) % gf.n];
}

// E_j *= alpha^(-j) for every j: the increment of the next position.
inline void advance_increment(const GfTables& gf, int t, const uint32_t* step, uint32_t* E) {
  const uint32_t* exp = gf.exp.get();
  const uint32_t* log = gf.log.get();
  for (int j = 0; j < 2 * t; ++j) E[j] = mul(E[j], step[j], exp, log, gf.n);
}

// Whether p is one of the first count entries of list.
inline bool listed(const uint64_t* list, int count, uint64_t p) {
  for (int i = 0; i < count; ++i)
    if (list[i] == p) return true;
  return false;
}

// Keeps data (len bytes) as candidate *count unless an earlier candidate has
// the same bytes. Returns whether it was added.
inline bool keep_candidate(uint8_t* out, int* count, const uint8_t* data, uint64_t len) {
  for (int k = 0; k < *count; ++k)
    if (std::memcmp(out + static_cast<uint64_t>(k) * len, data, len) == 0) return false;
  if (len > 0) std::memcpy(out + static_cast<uint64_t>(*count) * len, data, len);
  ++*count;
  return true;
}

// Trial list of the block list decoder: the first 2t + 2 positions of P2 when
// n2 > 0, otherwise the neighbours of P1 (q - 1 if q > 0, then q + 1 if
// q + 1 < N) until 2t + 2 are listed. list has room for 2t + 2; returns the
// length.
int list_trial_positions(const uint64_t* p1, int n1, const uint64_t* p2, int n2, uint64_t N, int t,
                         uint64_t* list);
// Drops repeats in place, moving the current last entry into the slot of a
// repeat; first occurrences keep their places. Returns the new length.
int remove_duplicate_positions(uint64_t* list, int count);

inline constexpr int kMaxAnchors = 128;
// Chase-2 anchors: the suspects below N in list order, then the lowest
// positions not yet listed, up to 128. Returns the count; *fill_end is the
// first position the fill did not examine (0 when the fill did not run).
int chase2_anchors(const uint64_t* suspects, int suspect_count, uint64_t N, uint64_t* anchors,
                   uint64_t* fill_end);

// The start shared by Chase-1 and Chase-2: clears the counters, checks the
// arguments and takes the block's Chase context. Returns 1 when decoding goes
// on with ctx filled; otherwise the decoder's result (0 or -1).
inline int chase_begin(const uint8_t* block, uint64_t size, uint64_t len, const BchCode* code,
                       const uint8_t* out, int out_cap, const uint64_t* suspects,
                       int& suspect_count, ChaseCounters& counters, BchChaseContext& ctx) {
  counters = ChaseCounters{};
  if (code == nullptr || out == nullptr || block == nullptr) return -1;
  if (out_cap <= 0) return 0;
  if (suspects == nullptr || suspect_count < 0) suspect_count = 0;
  const int rc = bch_chase_context(block, size, len, *code, ctx);
  if (rc != 0) return rc == 1 ? 0 : -1;
  return 1;
}

// What every trial of one Chase-1 or Chase-2 call shares.
struct ChaseRun {
  const uint8_t* block;
  uint64_t size;
  uint64_t len;
  const BchCode& code;
  const BchChaseContext& ctx;
  uint64_t N;
  uint8_t* out;
  int cap;
  int count;
  uint32_t* trial_S;  // 2t trial syndromes
  uint8_t* data;      // one trial output block
  ChaseCounters& counters;
  double deadline;
};

// The run record of one decoder call over the block; at most min(out_cap, 64)
// candidates.
inline ChaseRun chase_run(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                          const BchChaseContext& ctx, uint8_t* out, int out_cap,
                          uint32_t* trial_S, uint8_t* data, ChaseCounters& counters,
                          double deadline) {
  return ChaseRun{.block = block,
                  .size = size,
                  .len = len,
                  .code = code,
                  .ctx = ctx,
                  .N = code_bits(len, code),
                  .out = out,
                  .cap = out_cap < kChaseMaxCandidates ? out_cap : kChaseMaxCandidates,
                  .count = 0,
                  .trial_S = trial_S,
                  .data = data,
                  .counters = counters,
                  .deadline = deadline};
}

// trial_S := base + E (base is S, or S + E(a) for a pair; may alias trial_S).
inline void form_syndromes(ChaseRun& run, const uint32_t* base, const uint32_t* E) {
  for (int j = 0; j < 2 * run.code.t; ++j) run.trial_S[j] = base[j] ^ E[j];
}

// One trial of the pattern on run.trial_S; keeps a new candidate.
inline void run_trial(ChaseRun& run, const uint64_t* flips, int flip_count) {
  if (bch_chase_trial(run.trial_S, run.block, run.size, run.len, run.code.m, run.code.t,
                      run.code.parity_bits, flips, flip_count, *run.ctx.tables, *run.ctx.encoder,
                      run.data, run.counters) == 1)
    keep_candidate(run.out, &run.count, run.data, run.len);
}

// Reads the clock; true (and budget_hit set) once the deadline has passed.
// The reading also feeds the progress line.
inline bool past_deadline(ChaseRun& run) {
  if (run.deadline < 0) return false;
  const double now = now_seconds();
  progress_trials(run.counters.trials, now);
  if (now <= run.deadline) return false;
  run.counters.budget_hit = 1;
  return true;
}

// Implementations of bch_chase_trial, which picks the fastest available.
// All give the same result, out_data and counters for every input; the
// reference one (Chien search over the positions, direct reduction in the
// split test) stays callable so that tests can hold the others to it.
enum class TrialPath { kReference, kScalar, kAvx2 };
bool trial_path_available(TrialPath path);
// bch_chase_trial on the given path; an unavailable path runs the reference.
int chase_trial_on(TrialPath path, const uint32_t* syndromes, const uint8_t* block, uint64_t size,
                   uint64_t len, uint8_t m, uint8_t t, uint16_t r, const uint64_t* flips,
                   int flip_count, const GfTables& gf, const BchEncoder& encoder, uint8_t* out_data,
                   ChaseCounters& counters);

}  // namespace bch_soft
