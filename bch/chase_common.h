// Helpers shared by the soft decoders (trial core, Chase-1, Chase-2, list
// decoder). Private to bch/: not part of the codec's interface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/alloc.h"
#include "base/clock.h"
#include "bch/bch.h"
#include "bch/field.h"

namespace bch_soft {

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
  for (int j = 0; j < 2 * t; ++j) E[j] = gf_mul(E[j], step[j], gf);
}

// Whether p is one of the first count entries of list.
inline bool listed(const uint64_t* list, int count, uint64_t p) {
  for (int i = 0; i < count; ++i)
    if (list[i] == p) return true;
  return false;
}

// listed() for a sweep that asks about ascending positions: a sorted copy of
// a list of up to 64 entries and a cursor into it (longer lists are
// searched in place).
struct AscendingLookup {
  const uint64_t* list;
  int count;
  int sorted_count;  // -1: search list itself
  int next;
  uint64_t sorted[64];
};

inline void ascending_lookup_init(AscendingLookup& l, const uint64_t* list, int count) {
  l.list = list;
  l.count = count;
  l.next = 0;
  l.sorted_count = count <= 64 ? count : -1;
  if (l.sorted_count < 0) return;
  for (int i = 0; i < count; ++i) l.sorted[i] = list[i];
  std::sort(l.sorted, l.sorted + count);
}

// Whether p is listed; p must not decrease between calls until the next
// rewind.
inline bool ascending_listed(AscendingLookup& l, uint64_t p) {
  if (l.sorted_count < 0) return listed(l.list, l.count, p);
  while (l.next < l.sorted_count && l.sorted[l.next] < p) ++l.next;
  return l.next < l.sorted_count && l.sorted[l.next] == p;
}

inline void ascending_rewind(AscendingLookup& l) { l.next = 0; }

// Keeps data (len bytes) as candidate *count unless an earlier candidate has
// the same bytes. Returns whether it was added.
inline bool keep_candidate(uint8_t* out, int* count, const uint8_t* data, uint64_t len) {
  for (int k = 0; k < *count; ++k)
    if (std::memcmp(out + static_cast<uint64_t>(k) * len, data, len) == 0) return false;
  if (len > 0) std::memcpy(out + static_cast<uint64_t>(*count) * len, data, len);
  ++*count;
  return true;
}

// P2, the hard answer for the block with the positions p1[0..n1) flipped:
// what bch_error_positions returns for that copy (-1 no answer, 0 a codeword,
// else the count written to p2, room for 32), or -1 when the copy cannot be
// allocated.
int second_answer(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                  const uint64_t* p1, int n1, uint64_t* p2);

// Trial list of the block list decoder: the first 2t + 2 positions of P2 when
// n2 > 0, otherwise the neighbours of P1 (q - 1 if q > 0, then q + 1 if
// q + 1 < N) until 2t + 2 are listed. list has room for 2t + 2; returns the
// length.
int list_trial_positions(const uint64_t* p1, int n1, const uint64_t* p2, int n2, uint64_t N, int t,
                         uint64_t* list);
// Drops repeats in place, moving the current last entry into the slot of a
// repeat; first occurrences keep their places. Returns the new length.
int remove_duplicate_positions(uint64_t* list, int count);

inline constexpr int kMaxAnchors = kBchChase2Anchors;
// Chase-2 anchors: the suspects below N in list order, then the lowest
// positions not yet listed, up to 128. Returns the count; *fill_end is the
// first position the fill did not examine (0 when the fill did not run).
int chase2_anchors(const uint64_t* suspects, int suspect_count, uint64_t N, uint64_t* anchors,
                   uint64_t* fill_end);

// The deadline of one Chase call and the counters its checks report.
struct DeadlineWatch {
  const BchDeadline& deadline;
  ChaseCounters& counters;
  bool stopped = false;  // a check has stopped the call: every later one is true
};

// One deadline check: reads the clock, tells the caller's check function,
// and is true (with budget_hit set) once the deadline has passed or the
// function asks to stop; from then on it stays true without a new reading.
// Without a deadline it reads nothing and is false.
inline bool past_deadline(DeadlineWatch& w) {
  if (w.stopped) return true;
  const BchDeadline& d = w.deadline;
  if (d.at < 0) return false;
  const double now = now_seconds();
  const bool stop = d.check != nullptr && d.check(d.user, w.counters.trials, now);
  if (!stop && now <= d.at) return false;
  w.counters.budget_hit = 1;
  w.stopped = true;
  return true;
}

// Field elements a pass over the field handles between two deadline
// checks: about 2 ms of the slowest pass (an anchor map at m 22), so that
// no step between two checks comes near 50 ms.
inline constexpr uint32_t kFieldCheckStride = uint32_t{1} << 16;

// What one Chase call holds besides its codec: the block's context, the
// trial syndromes, one trial output block, and the codec's buffers.
struct ChaseCall {
  BchChaseContext ctx;
  std::unique_ptr<uint32_t[]> trial_S;  // 2t
  std::unique_ptr<uint8_t[]> data;      // len bytes
  BchSoftScratch* scratch = nullptr;
  uint8_t* word = nullptr;  // size bytes of the scratch
  ChaseCounters* counters = nullptr;  // the caller's, or own when it passed none
  ChaseCounters own;
};

// The start shared by Chase-1 and Chase-2: points call.counters at the
// caller's counters (or its own) and clears them, checks the arguments,
// takes the block's Chase context and the first buffers. Returns 1 when
// decoding goes on with call filled; otherwise the decoder's result (0 or -1).
int chase_start(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                const uint8_t* out, int out_cap, const uint64_t* suspects, int& suspect_count,
                ChaseCounters* counters, ChaseCall& call);

// The code-row form of a Chase decoder: fn(codec) on a codec built for the
// call; -1 with cleared counters when it cannot be built.
template <class Fn>
int on_own_codec(const BchCode& code, ChaseCounters* counters, Fn&& fn) {
  std::unique_ptr<BchCodec> codec = bch_codec_new(code);
  if (!codec) {
    if (counters != nullptr) *counters = ChaseCounters{};
    return -1;
  }
  return fn(*codec);
}

// What every trial of one Chase-1 or Chase-2 call shares.
struct ChaseRun {
  const uint8_t* block;
  uint64_t size;
  uint64_t len;
  const BchCode& code;
  const BchChaseContext& ctx;
  BchSoftScratch& scratch;  // the codec's buffers
  uint64_t N;
  uint8_t* out;
  int cap;
  int count;
  uint32_t* trial_S;  // 2t trial syndromes
  uint8_t* data;      // one trial output block
  uint8_t* word;      // size bytes: the corrected copy of a trial
  DeadlineWatch watch;
  ChaseCounters& counters;
};

// The run record of one decoder call over the block; at most min(out_cap, 64)
// candidates.
inline ChaseRun chase_run(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                          ChaseCall& call, uint8_t* out, int out_cap,
                          const BchDeadline& deadline) {
  return ChaseRun{block,
                  size,
                  len,
                  code,
                  call.ctx,
                  *call.scratch,
                  code_bits(len, code),
                  out,
                  out_cap < kChaseMaxCandidates ? out_cap : kChaseMaxCandidates,
                  0,
                  call.trial_S.get(),
                  call.data.get(),
                  call.word,
                  {deadline, *call.counters},
                  *call.counters};
}

// trial_S := base + E (base is S, or S + E(a) for a pair; may alias trial_S).
inline void form_syndromes(ChaseRun& run, const uint32_t* base, const uint32_t* E) {
  for (int j = 0; j < 2 * run.code.t; ++j) run.trial_S[j] = base[j] ^ E[j];
}

inline bool past_deadline(ChaseRun& run) { return past_deadline(run.watch); }

// Implementations of bch_chase_trial, which picks the fastest available.
// All give the same result, out_data and counters for every input; the
// reference one (Chien search over the positions, direct reduction in the
// split test) stays callable so that tests can hold the others to it.
enum class TrialPath { kReference, kScalar, kAvx2 };
bool trial_path_available(TrialPath path);
// The fastest path of this CPU.
TrialPath trial_path_best();
// bch_chase_trial on the given path; an unavailable path runs the reference.
// word: size bytes for the corrected copy, or null to allocate one when a
// trial gets that far.
int chase_trial_on(TrialPath path, const uint32_t* syndromes, const uint8_t* block, uint64_t size,
                   uint64_t len, uint8_t m, uint8_t t, uint16_t r, const uint64_t* flips,
                   int flip_count, const GfTables& gf, const BchEncoder& encoder, uint8_t* out_data,
                   ChaseCounters& counters, uint8_t* word);

// One trial of the pattern on run.trial_S; keeps a new candidate.
inline void run_trial(ChaseRun& run, const uint64_t* flips, int flip_count) {
  if (chase_trial_on(trial_path_best(), run.trial_S, run.block, run.size, run.len, run.code.m,
                     run.code.t, run.code.parity_bits, flips, flip_count, *run.ctx.tables,
                     *run.ctx.encoder, run.data, run.counters, run.word) == 1)
    keep_candidate(run.out, &run.count, run.data, run.len);
}

// One codeword within t + 1 of a word, as a flip map sees it.
struct FlipWord {
  enum State : uint8_t { kUnknown, kCodeword, kNotCodeword };
  std::vector<uint64_t> positions;  // its error positions inside the block, ascending
  bool in_block = true;             // every error of it lies inside the block
  State state = kUnknown;           // parity check result, once asked for
};

// What every single-flip trial of one word would find: the flip at p splits
// exactly when flip_map_word(p) is non-null, and then yields that word's
// codeword when it passes the parity check. Buffers are kept for reuse.
struct FlipMap {
  uint64_t N = 0;
  uint32_t n = 0;
  int t = 0;
  bool has_near = false;  // a codeword within t
  bool near_all = false;  // ... within t - 1: every flip splits
  bool line = false;      // U and count hold the evaluated line
  bool by_plane = false;  // the line was evaluated through the plane
  FlipWord near;
  std::vector<uint32_t> U;        // per field element: its member of the line
  std::vector<uint8_t> count;     // roots per member
  std::vector<uint8_t> filter;    // roots per bucket of members (anchor maps of large fields)
  std::vector<uint32_t> word_codes;  // members with t + 1 roots, ascending
  std::vector<FlipWord> words;       // their codewords, same order
};

// What the anchor maps of one Chase-2 call share. Flipping an anchor a
// multiplies the locators of a word by (1 + X_a x), so the lines of every
// anchor lie in one plane sigma_A + u sigma_B + v sigma_C of locators of
// degree <= t + 2 for the block's own syndromes. Its members' values are
// evaluated once over the field (as A/C and B/C); an anchor's map then
// needs only a ratio per element instead of two polynomial evaluations.
struct FlipPlane {
  enum State : uint8_t { kUnbuilt, kReady, kUnusable };
  State state = kUnbuilt;
  uint32_t A[kBchPolyCoeffs + 2] = {}, B[kBchPolyCoeffs + 2] = {}, C[kBchPolyCoeffs + 2] = {};
  std::vector<uint32_t> alpha, beta;  // per element A/C and B/C (0 where C vanishes),
                                      // as subfield coordinates when the tables have them
  std::vector<uint32_t> zero_k;       // elements where C vanishes, ascending
  std::vector<uint32_t> zero_a, zero_b;  // A and B there
};

// A code of the ratio a / b from small tables, for the large fields of even
// m = 2h: with K = GF(2^h) inside GF(2^m) and y with y + y^(2^h) = 1, every
// a = a0 + a1 y (a0, a1 in K), and a -> (log N(a), log of a^(2^h) / a) is an
// isomorphism of the multiplicative group onto Z_(2^h - 1) x Z_(2^h + 1)
// (N(a) = a^(2^h + 1) lies in K). Both parts depend on a1 and r = a0 / a1
// only, so the code of a / b is a difference of lookups in tables of 2^h
// entries, which stay in the first-level cache.
struct FlipTower {
  int h = 0;                  // 0: not built
  uint32_t coords[3][256] = {};  // a -> a0 | a1 << h (coordinates in K), by bytes of a
  // By the coordinates of a0 in K: its log | the log of a0^2 << 16.
  uint32_t log[2048] = {};
  // By log r (2^h - 1: r = 0): log N(r + y) | the log of the (2^h + 1)-th
  // root of unity (r + y)^(2^h) / (r + y) << 16.
  uint32_t by_ratio[2048] = {};
};

// The coordinates a0 | a1 << h of a in the tower (linear: by bytes of a).
inline uint32_t tower_coords(const FlipTower& tw, uint32_t a) {
  return tw.coords[0][a & 0xff] ^ tw.coords[1][(a >> 8) & 0xff] ^ tw.coords[2][a >> 16];
}

// The tower of gf's field over its subfield of half the degree (m even, m
// at most 22): false, h left 0, otherwise.
bool flip_tower_build(const GfTables& gf, FlipTower& tw);
// The group code L * (2^h + 1) + H of a nonzero element a: the code of a / b
// is the difference of the codes by parts, (L mod 2^h - 1, H mod 2^h + 1).
uint32_t flip_tower_code(const FlipTower& tw, uint32_t a);

// The code of "no member": elements where the line's second polynomial
// vanishes.
inline constexpr uint32_t kNoRoot = UINT32_MAX;

// Whether the AVX-512 kernels of the flip-map passes may run: compiled in,
// and the dispatch mask allows AVX-512 F, BW and VL with GFNI and VBMI
// (accel/cpu.h).
bool flip_kernels_avx512();
// For count pairs of coordinates (a, b) in the tower: u = the group code of
// a / b (n for a = 0), kNoRoot for b = 0. The AVX-512 kernel; the portable
// loop in chase_sweep.cpp gives the same u.
void tower_ratios_avx512(const FlipTower& tw, uint32_t n, const uint32_t* a, const uint32_t* b,
                         int count, uint32_t* u);
// The portable loop, callable for the tests (gf: the tower's field).
void tower_ratios_portable(const FlipTower& tw, const GfTables& gf, const uint32_t* a,
                           const uint32_t* b, int count, uint32_t* u);

// The buckets of an anchor map's first pass through the subfield. The
// member of ratio code (L, H) (see FlipTower; a = 0 takes L = 2^h - 1,
// H = 0) raises bucket (L / per) (2^h + 1) + H, so that at most per members
// share one; pairs with b = 0 (no member) raise the spare bucket, the last
// one. A member has at most t + 1 roots, so with per (t + 1) <= 255 no
// count wraps, and a member reaches t + 1 roots only where a bucket ends
// at t + 1 or more.
struct TowerBuckets {
  uint32_t per = 0;   // 0: the counts could wrap, no buckets
  uint32_t mul = 0;   // L / per = (L mul) >> 16 for L < 2^h
  uint32_t q2 = 0;    // 2^h + 1
  uint32_t spare = 0; // the spare bucket; the buckets are 0..spare
};
TowerBuckets tower_buckets_of(const FlipTower& tw, int t);
// Raises the buckets of count pairs of coordinates (a ^ xa, b ^ xb); true
// when some pair is (0, 0). The AVX-512 kernel; the portable loop raises
// the same buckets.
bool tower_buckets_avx512(const FlipTower& tw, const TowerBuckets& tb, const uint32_t* a,
                          const uint32_t* b, uint32_t xa, uint32_t xb, int count,
                          uint8_t* buckets);
bool tower_buckets_portable(const FlipTower& tw, const TowerBuckets& tb, const uint32_t* a,
                            const uint32_t* b, uint32_t xa, uint32_t xb, int count,
                            uint8_t* buckets);

// The values of P(x) = c_1 x + ... + c_deg x^deg at x = alpha^k for
// k = 0, 1, 2, ..., 64 at a time, by GFNI (AVX-512): each term c_i alpha^(ik)
// is kept for 64 consecutive k as three byte planes, and a step multiplies
// them by alpha^(64 i), a GF(2)-linear map, as nine 8x8 bit-matrix products
// (GF2P8AFFINEQB). The matrices are built once per polynomial.
struct PowerSweep {
  static constexpr int kMaxTerms = kBchPolyCoeffs + 2;  // degrees up to t + 2
  int terms = 0;
  alignas(64) uint8_t state[kMaxTerms][3][64];
  uint64_t step[kMaxTerms][3][3];  // [term][out byte][in byte]
};
// Starts the sweep of P (coefficients 0..deg, P[0] ignored) at k = 0.
void power_sweep_init(PowerSweep& ps, const uint32_t* P, int deg, const bch_field::Field32& f);
// The next 64 values (the sum of the terms, without P[0]).
void power_sweep_next(PowerSweep& ps, uint32_t* out);

// The tables a flip map needs besides the field's own, which depend on the
// field (and t) only and so are built once per codec: y -> alpha^i y by the
// bytes of y for i = 0..t + 2, the reduction rows of the carry-less
// products, and the ratio codes of even m above 16.
struct FlipTables {
  int m = 0;  // 0: not built
  int t = 0;
  bool clmul = false;                // products by carry-less multiplication
  FlipTower tower;                   // ratio codes by the subfield (h 0: none)
  std::vector<uint32_t> mul;         // (t + 3) tables of 3 * 256 entries
  uint32_t red[3][256] = {};         // red[b][v] = (v << 8b) x^m mod poly
};
// Builds tables for the field and t unless they are built; false without memory.
bool flip_tables_prepare(FlipTables& tables, const GfTables& gf, int t);

// Whether the CPU multiplies carry-less and the dispatch mask allows it (the
// flip map's products use it).
bool cpu_has_clmul();
// Results of a map build: built; undecidable (run the trials); stopped by
// the deadline watch (the map is unusable); out of memory.
inline constexpr int kMapBuilt = 1, kMapUndecided = 0, kMapStopped = -2, kMapNoMemory = -1;
// Builds the map of the word whose syndromes are S (2t of them) and which
// has N code positions, with tables from flip_tables_prepare. The pass over
// the field checks watch (when not null) every kFieldCheckStride elements.
int flip_map_build(FlipMap& map, const FlipTables& tables, const uint32_t* S, int t, uint64_t N,
                   const GfTables& gf, DeadlineWatch* watch);
// The same map for the block's word with anchor position a flipped (Sa its
// syndromes, S the block's own), through the plane (built on first use from
// S) wherever the plane describes the anchor's line; the result is the one
// flip_map_build gives for Sa. A plane whose build the watch stops stays
// unbuilt.
int flip_map_build_anchor(FlipMap& map, FlipPlane& plane, const FlipTables& tables,
                          const uint32_t* S, const uint32_t* Sa, uint64_t a, int t, uint64_t N,
                          const GfTables& gf, DeadlineWatch* watch);
FlipWord* flip_map_word(FlipMap& map, uint64_t p);
// Whether w's codeword, the block with the base flips and w's positions
// flipped, passes the parity check; writes its data bytes when it does.
// word: size bytes of scratch.
bool flip_word_codeword(FlipWord& w, const uint8_t* block, uint64_t size, uint64_t len,
                        const uint64_t* base, int base_count, const BchEncoder& encoder,
                        uint8_t* word, uint8_t* out_data);

// How the sweeps of Chase-1 and the anchor sweeps of Chase-2 are run: by a
// flip map where it is cheaper than the trials (kAuto), always by trials, or
// by a flip map wherever one can be built. All give the same results.
enum class SweepPath { kAuto, kTrials, kFlipMap };
int chase1_on(SweepPath path, const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
              uint8_t* out, int out_cap, const uint64_t* suspects, int suspect_count,
              ChaseCounters* counters, const BchDeadline& deadline);
int chase2_on(SweepPath path, const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
              uint8_t* out, int out_cap, const uint64_t* suspects, int suspect_count,
              ChaseCounters* counters, const BchDeadline& deadline);

// What the flip maps of one codec did, over its life (the tests read it).
struct FlipStats {
  int undecided = 0;   // map builds that could not decide
  int plane_maps = 0;  // anchor maps evaluated through the plane
};

}  // namespace bch_soft

// The soft decoders' buffers of one codec: kept from call to call, so that a
// Chase call allocates nothing once the first calls have grown them.
struct BchSoftScratch {
  std::vector<uint8_t> word;   // a corrected block copy, grown to the largest block
  bch_soft::FlipMap map;       // reused from map to map
  bch_soft::FlipPlane plane;   // one Chase-2 call's plane
  bch_soft::FlipTables tables;
  bch_soft::FlipStats stats;   // over the codec's life
};

namespace bch_soft {

// The codec's buffers, made on first use; null when memory runs out.
BchSoftScratch* soft_scratch(BchCodec& codec);
// A block copy of size bytes from the scratch; null when memory runs out.
uint8_t* scratch_word(BchSoftScratch& s, uint64_t size);

// Fixed cost of one map build besides its pass over the field, in table
// steps (about 2 ns each): clearing the map and solving the line. The map
// tables are the codec's, built once; bench_chase BM_FlipMapBuild/7/2 takes
// about 1.8 us, of which the pass over the 127 elements is about 1 us.
inline constexpr double kMapFixedSteps = 500;

// Whether a sweep of N positions over GF(2^m) with capability t is cheaper
// by a flip map (one pass over the 2^m - 1 field elements, about t + 2 table
// steps each, and the fixed cost) than by trials (about t (t + m) products
// each, which miss the cache once the tables outgrow it above m = 16). The
// weights follow the trial and sweep rates of bench_chase.
inline bool flip_map_pays(int m, int t, uint64_t N) {
  const double field = static_cast<double>((1u << m) - 1);
  const double trial = static_cast<double>(t) * (t + m) * (m > 16 ? 16.0 : 3.0);
  return field * (t + 2) + kMapFixedSteps < static_cast<double>(N) * trial;
}

// One sweep position handled through a flip map: counts the trial it stands
// for and keeps a new candidate.
inline void map_trial(ChaseRun& run, FlipMap& map, uint64_t p, const uint64_t* base,
                      int base_count) {
  ++run.counters.trials;
  FlipWord* w = flip_map_word(map, p);
  if (w == nullptr) return;
  ++run.counters.split;
  if (w->state == FlipWord::kUnknown) {
    const bool ok = flip_word_codeword(*w, run.block, run.size, run.len, base, base_count,
                                       *run.ctx.encoder, run.word, run.data);
    w->state = ok ? FlipWord::kCodeword : FlipWord::kNotCodeword;
    if (ok) {
      ++run.counters.codewords;
      keep_candidate(run.out, &run.count, run.data, run.len);
    }
    return;
  }
  // The same codeword again: it is among the candidates already.
  if (w->state == FlipWord::kCodeword) ++run.counters.codewords;
}

}  // namespace bch_soft
