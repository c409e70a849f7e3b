// Chase-1: single-bit flips of a block that hard decoding cannot correct,
// first at the suspect positions in list order, then at every other code
// position in ascending order. Each flip is evaluated by the trial core on
// syndromes updated for that bit, so the block is never re-read: the sweep
// keeps a running increment E(p) and advances it by one product per syndrome
// per position. At most 64 distinct candidates, in the order found.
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

// Suspects in list order, each with E(p) from its definition; the clock is
// read after every trial. False when the deadline stopped the phase.
bool suspect_phase(ChaseRun& run, const uint64_t* suspects, int suspect_count) {
  for (int i = 0; i < suspect_count && run.count < run.cap; ++i) {
    uint64_t p = suspects[i];
    if (p >= run.N) continue;
    bch_soft::flip_increment(*run.ctx.tables, run.code.t, run.N, p, run.trial_S);
    form_syndromes(run, run.ctx.S.get(), run.trial_S);
    run_trial(run, &p, 1);
    if (past_deadline(run)) return false;
  }
  return true;
}

// Every unlisted position 0..N-1 in ascending order. The increment advances
// for every position, tried or skipped; the clock is read at positions whose
// low eight bits are zero.
void sweep_by_trials(ChaseRun& run, const uint64_t* suspects, int suspect_count, uint32_t* E,
                     uint32_t* step) {
  const GfTables& gf = *run.ctx.tables;
  const int t = run.code.t;
  bch_soft::flip_increment(gf, t, run.N, 0, E);
  bch_soft::step_factors(gf, t, step);
  for (uint64_t p = 0; p < run.N && run.count < run.cap; ++p) {
    if (!bch_soft::listed(suspects, suspect_count, p)) {
      form_syndromes(run, run.ctx.S.get(), E);
      run_trial(run, &p, 1);
    }
    bch_soft::advance_increment(gf, t, step, E);
    if ((p & 0xff) == 0 && past_deadline(run)) return;
  }
}

// The same sweep with every trial answered by the flip map of the block.
void sweep_by_map(ChaseRun& run, const uint64_t* suspects, int suspect_count, FlipMap& map) {
  bch_soft::AscendingLookup skip;
  bch_soft::ascending_lookup_init(skip, suspects, suspect_count);
  for (uint64_t p = 0; p < run.N && run.count < run.cap; ++p) {
    if (!bch_soft::ascending_listed(skip, p)) bch_soft::map_trial(run, map, p, nullptr, 0);
    if ((p & 0xff) == 0 && past_deadline(run)) return;
  }
}

}  // namespace

/**
 * bch_chase1 - candidates one bit flip plus hard decoding away
 * @block, @size, @len: the block (read only)
 * @codec: the context of its code (or @code: the row, whose tables are
 *         built for this call)
 * @out, @out_cap: out_cap slots of len bytes for the candidates
 * @suspects, @suspect_count: positions tried first; those at or above N
 *   are ignored, and the sweep skips every listed position
 * @counters: optional; cleared on entry, then filled
 * @deadline: when to stop (a now_seconds() reading, negative for none) and
 *   the optional check function told at every deadline check
 *
 * Returns -1 for a missing block or output, a context error or no memory; 0 when
 * out_cap <= 0 or the block needs no Chase decoding; otherwise the number
 * of distinct candidates, at most min(out_cap, 64), in the order found.
 */
int bch_chase1(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec, uint8_t* out,
               int out_cap, const uint64_t* suspects, int suspect_count, ChaseCounters* counters,
               const BchDeadline& deadline) {
  return bch_soft::chase1_on(SweepPath::kAuto, block, size, len, codec, out, out_cap, suspects,
                             suspect_count, counters, deadline);
}

int bch_chase1(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code, uint8_t* out,
               int out_cap, const uint64_t* suspects, int suspect_count, ChaseCounters* counters,
               double deadline) {
  return bch_soft::on_own_codec(code, counters, [&](BchCodec& codec) {
    return bch_chase1(block, size, len, codec, out, out_cap, suspects, suspect_count, counters,
                      BchDeadline{.at = deadline});
  });
}

int bch_soft::chase1_on(SweepPath path, const uint8_t* block, uint64_t size, uint64_t len,
                        BchCodec& codec, uint8_t* out, int out_cap, const uint64_t* suspects,
                        int suspect_count, ChaseCounters* counters, const BchDeadline& deadline) {
  ChaseCall call;
  const int rc = bch_soft::chase_start(block, size, len, codec, out, out_cap, suspects,
                                       suspect_count, counters, call);
  if (rc != 1) return rc;
  ChaseCounters& c = *call.counters;
  const BchCode& code = codec.code;
  const int nsyn = 2 * code.t;
  const BchChaseContext& ctx = call.ctx;
  BchSoftScratch* scratch = call.scratch;
  ChaseRun run = bch_soft::chase_run(block, size, len, code, call, out, out_cap, deadline);

  if (suspect_phase(run, suspects, suspect_count)) {
    const bool by_map = path == SweepPath::kFlipMap ||
                        (path == SweepPath::kAuto && flip_map_pays(code.m, code.t, run.N));
    FlipMap& map = scratch->map;
    int built = 0;  // a map that cannot be built or allocated leaves the trials
    if (by_map && flip_tables_prepare(scratch->tables, *ctx.tables, code.t)) {
      built = flip_map_build(map, scratch->tables, ctx.S.get(), code.t, run.N, *ctx.tables,
                             &run.watch);
      if (built == kMapUndecided) ++scratch->stats.undecided;
    }
    if (built == kMapBuilt) {
      sweep_by_map(run, suspects, suspect_count, map);
    } else {
      // A failure here discards the suspect-phase candidates; the counters stay.
      // After a build that the deadline stopped, the trials stop at their
      // first clock reading, as they would have without the map.
      std::unique_ptr<uint32_t[]> E(try_alloc<uint32_t>(static_cast<uint64_t>(nsyn)));
      std::unique_ptr<uint32_t[]> step(try_alloc<uint32_t>(static_cast<uint64_t>(nsyn)));
      if (!E || !step) return -1;
      sweep_by_trials(run, suspects, suspect_count, E.get(), step.get());
    }
  }
  c.candidates = run.count;
  return run.count;
}
