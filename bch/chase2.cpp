// Chase-2: two-bit flips of a block that hard decoding cannot correct. First
// every pair of suspects, then every pair of an anchor (the suspects, then the
// lowest positions of the block, at most 128 in all) with any other code
// position. A pair of two anchors, or of an anchor and a suspect, is tried at
// the turn of its smaller position only. Each pair is evaluated by the trial
// core on syndromes updated for both bits; the partner increment advances by
// one product per syndrome per position. At most 64 distinct candidates.
#include <algorithm>
#include <memory>

#include "bch/bch.h"
#include "bch/chase_common.h"

namespace {

using bch_soft::ChaseCall;
using bch_soft::ChaseRun;
using bch_soft::FlipMap;
using bch_soft::kMapBuilt;
using bch_soft::kMapUndecided;
using bch_soft::SweepPath;
using bch_soft::form_syndromes;
using bch_soft::past_deadline;
using bch_soft::run_trial;

// Every pair of suspects below N, in list order; the clock is read after every
// trial. False when the deadline stopped the phase.
bool suspect_pairs(ChaseRun& run, const uint64_t* suspects, int suspect_count, uint32_t* Ea,
                   uint32_t* Eb) {
  const GfTables& gf = *run.ctx.tables;
  const uint32_t* S = run.ctx.S.get();
  for (int i = 0; i < suspect_count && run.count < run.cap; ++i) {
    const uint64_t a = suspects[i];
    if (a >= run.N) continue;
    bch_soft::flip_increment(gf, run.code.t, run.N, a, Ea);
    for (int k = i + 1; k < suspect_count && run.count < run.cap; ++k) {
      const uint64_t b = suspects[k];
      if (b >= run.N) continue;
      bch_soft::flip_increment(gf, run.code.t, run.N, b, Eb);
      form_syndromes(run, S, Ea);
      form_syndromes(run, run.trial_S, Eb);
      const uint64_t pair[2] = {a, b};
      run_trial(run, pair, 2);
      if (past_deadline(run)) return false;
    }
  }
  return true;
}

// Buffers of the anchor phase.
struct AnchorState {
  uint32_t* SEa;   // S + E(a)
  uint32_t* E;     // running partner increment E(b)
  uint32_t* step;  // alpha^(-j)
  SweepPath path;
  BchSoftScratch* scratch;  // the map (reused from anchor to anchor), the plane they share
  bch_soft::AscendingLookup* skip;  // the suspects, for the map sweeps
};

// Anchor a against every partner b = 0..N-1. A flagged partner (below the
// fill end, or a suspect) below a is skipped: its pair belongs to the turn of
// the smaller position. The pair {a, b} is the flip of b in the block with a
// flipped, so the flip map of that word answers every partner at once when
// it is cheaper. False when the deadline stopped the sweep.
bool anchor_sweep(ChaseRun& run, uint64_t a, const uint64_t* suspects, int suspect_count,
                  uint64_t fill_end, const AnchorState& st) {
  const GfTables& gf = *run.ctx.tables;
  const int t = run.code.t;
  bch_soft::flip_increment(gf, t, run.N, a, st.E);
  const uint32_t* S = run.ctx.S.get();
  for (int j = 0; j < 2 * t; ++j) st.SEa[j] = S[j] ^ st.E[j];
  const bool by_map = st.path == SweepPath::kFlipMap ||
                      (st.path == SweepPath::kAuto && bch_soft::flip_map_pays(run.code.m, t, run.N));
  int built = 0;
  if (by_map) {
    BchSoftScratch& sc = *st.scratch;
    built = bch_soft::flip_map_build_anchor(sc.map, sc.plane, sc.tables, S, st.SEa, a, t, run.N, gf,
                                            &run.watch);
    if (built == kMapUndecided) ++sc.stats.undecided;
    if (built == kMapBuilt && sc.map.by_plane) ++sc.stats.plane_maps;
  }
  if (built == kMapBuilt) {
    FlipMap& map = st.scratch->map;
    // Without a codeword within t + 1 of the word no partner splits (the
    // usual case): each one only counts its trial.
    const bool none_split = !map.has_near && (!map.line || map.words.empty());
    bch_soft::ascending_rewind(*st.skip);
    for (uint64_t b = 0; b < run.N && run.count < run.cap; ++b) {
      // Past the anchor every partner counts: the rest of this stretch of
      // 256 positions (up to the next clock reading) in one step.
      if (none_split && b > a && (b & 0xff) != 0) {
        const uint64_t end = std::min<uint64_t>((b | 0xff) + 1, run.N);
        run.counters.trials += static_cast<int>(end - b);
        b = end - 1;
        continue;
      }
      const bool flagged = b < fill_end || bch_soft::ascending_listed(*st.skip, b);
      if (b != a && (!flagged || b > a)) {
        if (none_split)
          ++run.counters.trials;
        else
          bch_soft::map_trial(run, map, b, &a, 1);
      }
      if ((b & 0xff) == 0 && past_deadline(run)) return false;
    }
    return true;
  }
  // The trials, also after a map build that the deadline stopped: they stop
  // at their first clock reading then, as they would have without the map.
  bch_soft::flip_increment(gf, t, run.N, 0, st.E);
  for (uint64_t b = 0; b < run.N && run.count < run.cap; ++b) {
    const bool flagged = b < fill_end || bch_soft::listed(suspects, suspect_count, b);
    if (b != a && (!flagged || b > a)) {
      form_syndromes(run, st.SEa, st.E);
      const uint64_t pair[2] = {a, b};
      run_trial(run, pair, 2);
    }
    bch_soft::advance_increment(gf, t, st.step, st.E);
    if ((b & 0xff) == 0 && past_deadline(run)) return false;
  }
  return true;
}

void anchor_pairs(ChaseRun& run, const uint64_t* suspects, int suspect_count,
                  const AnchorState& st) {
  uint64_t anchors[bch_soft::kMaxAnchors];
  uint64_t fill_end = 0;
  const int anchor_count =
      bch_soft::chase2_anchors(suspects, suspect_count, run.N, anchors, &fill_end);
  bch_soft::step_factors(*run.ctx.tables, run.code.t, st.step);
  for (int i = 0; i < anchor_count && run.count < run.cap; ++i)
    if (!anchor_sweep(run, anchors[i], suspects, suspect_count, fill_end, st)) return;
}

}  // namespace

int bch_chase2_anchors(const uint64_t* suspects, int suspect_count, uint64_t N,
                       uint64_t* anchors, uint64_t* fill_end) {
  return bch_soft::chase2_anchors(suspects, suspect_count, N, anchors, fill_end);
}

int bch_soft::chase2_anchors(const uint64_t* suspects, int suspect_count, uint64_t N,
                             uint64_t* anchors, uint64_t* fill_end) {
  int count = 0;
  for (int i = 0; i < suspect_count && count < kMaxAnchors; ++i)
    if (suspects[i] < N && !listed(anchors, count, suspects[i])) anchors[count++] = suspects[i];
  *fill_end = 0;
  if (count == kMaxAnchors || N == 0) return count;
  uint64_t p = 0;
  for (; p < N && count < kMaxAnchors; ++p)
    if (!listed(anchors, count, p)) anchors[count++] = p;
  *fill_end = p;
  return count;
}

/**
 * bch_chase2 - candidates two bit flips plus hard decoding away
 * @block, @size, @len: the block (read only)
 * @codec: the context of its code (or @code: the row, whose tables are
 *         built for this call)
 * @out, @out_cap: out_cap slots of len bytes for the candidates
 * @suspects, @suspect_count: paired first, then the first anchors
 * @counters: optional; cleared on entry, then filled
 * @deadline: when to stop (a now_seconds() reading, negative for none) and
 *   the optional check function told at every deadline check
 *
 * Returns -1 for a missing block or output, a context error or no memory for the
 * first buffers; 0 when out_cap <= 0 or the block needs no Chase decoding;
 * otherwise the number of distinct candidates, at most min(out_cap, 64).
 */
int bch_chase2(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec, uint8_t* out,
               int out_cap, const uint64_t* suspects, int suspect_count, ChaseCounters* counters,
               const BchDeadline& deadline) {
  return bch_soft::chase2_on(SweepPath::kAuto, block, size, len, codec, out, out_cap, suspects,
                             suspect_count, counters, deadline);
}

int bch_chase2(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code, uint8_t* out,
               int out_cap, const uint64_t* suspects, int suspect_count, ChaseCounters* counters,
               double deadline) {
  return bch_soft::on_own_codec(code, counters, [&](BchCodec& codec) {
    return bch_chase2(block, size, len, codec, out, out_cap, suspects, suspect_count, counters,
                      BchDeadline{.at = deadline});
  });
}

int bch_soft::chase2_on(SweepPath path, const uint8_t* block, uint64_t size, uint64_t len,
                        BchCodec& codec, uint8_t* out, int out_cap, const uint64_t* suspects,
                        int suspect_count, ChaseCounters* counters, const BchDeadline& deadline) {
  ChaseCall call;
  const int rc = bch_soft::chase_start(block, size, len, codec, out, out_cap, suspects,
                                       suspect_count, counters, call);
  if (rc != 1) return rc;
  ChaseCounters& c = *call.counters;
  const BchCode& code = codec.code;
  const uint64_t nsyn = 2u * code.t;
  std::unique_ptr<uint32_t[]> Ea(try_alloc<uint32_t>(nsyn));
  std::unique_ptr<uint32_t[]> Eb(try_alloc<uint32_t>(nsyn));
  if (!Ea || !Eb) return -1;
  const BchChaseContext& ctx = call.ctx;
  BchSoftScratch* scratch = call.scratch;
  ChaseRun run = bch_soft::chase_run(block, size, len, code, call, out, out_cap, deadline);

  if (suspect_pairs(run, suspects, suspect_count, Ea.get(), Eb.get())) {
    // Running out of memory here only ends the search early.
    std::unique_ptr<uint32_t[]> SEa(try_alloc<uint32_t>(nsyn));
    std::unique_ptr<uint32_t[]> E(try_alloc<uint32_t>(nsyn));
    std::unique_ptr<uint32_t[]> step(try_alloc<uint32_t>(nsyn));
    scratch->plane.state = bch_soft::FlipPlane::kUnbuilt;  // the plane is this block's
    // The map tables only when the anchors may take maps (kAuto decides by
    // the code and N alone); without them every anchor runs its trials.
    const bool maps = path == SweepPath::kFlipMap ||
                      (path == SweepPath::kAuto && bch_soft::flip_map_pays(code.m, code.t, run.N));
    const SweepPath anchors_path =
        maps && flip_tables_prepare(scratch->tables, *ctx.tables, code.t) ? path : SweepPath::kTrials;
    bch_soft::AscendingLookup skip;
    bch_soft::ascending_lookup_init(skip, suspects, suspect_count);
    if (SEa && E && step)
      anchor_pairs(run, suspects, suspect_count,
                   {SEa.get(), E.get(), step.get(), anchors_path, scratch, &skip});
  }
  c.candidates = run.count;
  return run.count;
}
