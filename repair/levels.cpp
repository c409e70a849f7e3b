// The soft repair levels after L0: L1 (block list decoder, then Chase-1 on
// the CPU or the accelerator), L2 (Chase-2) and L3 (every pair of kept
// candidates across two failed blocks, at most 256 combinations), with the
// candidate trial and the success exit they share.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "accel/accel.h"
#include "base/clock.h"
#include "base/progress.h"
#include "bch/bch.h"
#include "payload/payload.h"
#include "repair/engine.h"

namespace {

constexpr int kL3MaxCombinations = 256;
constexpr int kL3DeadlineStride = 16;

// One candidate block assignment: new data bytes for one block's region.
struct Assignment {
  uint64_t block;
  const uint8_t* data;
};

bool g_reference_trials = false;

enum class TrialResult { accepted, crc_reject, sha_reject };

// State of one running level: its start time, the working payload in which
// CRC survivors are assembled, and the CRC-16 of the L0 result.
struct Level {
  EngineState& e;
  int index;
  double start;
  uint16_t l0_crc;
  std::unique_ptr<uint8_t[]> working;  // payload_size bytes
  std::unique_ptr<uint8_t[]> diff;     // one block's data bytes

  Level(EngineState& engine, int level_index)
      : e(engine),
        index(level_index),
        start(now_seconds()),
        l0_crc(engine_l0_crc(engine)),
        working(checked_alloc(engine.payload_size)),
        diff(checked_alloc(bch_block_data_bytes(*engine.code))) {}

  void finish() { e.stats->level_seconds[index] = now_seconds() - start; }
};

// CRC-16 of the L0 result with the assigned regions replaced, from the CRC of
// each region's byte differences advanced over the bytes that follow it.
uint16_t assigned_crc(Level& lv, const Assignment* as, int count) {
  const EngineState& e = lv.e;
  uint16_t crc = lv.l0_crc;
  for (int k = 0; k < count; ++k) {
    const BlockSpan& b = e.blocks[as[k].block];
    if (b.data_length == 0) continue;
    const uint8_t* old_bytes = e.l0.get() + b.data_offset;
    for (uint64_t i = 0; i < b.data_length; ++i) lv.diff[i] = old_bytes[i] ^ as[k].data[i];
    uint16_t d = crc16_update(0, {lv.diff.get(), b.data_length});
    crc ^= crc16_zero_advance(d, e.payload_size - b.data_offset - b.data_length);
  }
  return crc;
}

// The number of bits in which the BCH encoding of the accepted payload
// differs from the inner bytes; -1 when the encoding cannot be produced.
int recount_bch_corrected(const EngineState& e, const uint8_t* payload) {
  const uint64_t size = bch_encoded_size(e.payload_size, *e.code);
  if (size != e.inner_size) return -1;
  auto encoded = try_alloc<uint8_t>(size);
  if (!encoded) return -1;
  if (bch_encode_payload(payload, e.payload_size, *e.code, encoded.get()) != size) return -1;
  uint64_t bits = 0;
  for (uint64_t i = 0; i < size; ++i)
    bits += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(encoded[i] ^ e.inner[i])));
  return static_cast<int>(bits);
}

void success_exit(Level& lv, std::vector<uint8_t>&& data) {
  EngineState& e = lv.e;
  RepairStats& st = *e.stats;
  *e.out_len = data.size();
  *e.out = std::move(data);
  st.level = lv.index;
  repair_stats_set_stage(st, "ok");
  lv.finish();
  st.total_seconds = now_seconds() - e.t0;
  // The working payload holds exactly the accepted payload.
  st.bch_corrected = recount_bch_corrected(e, lv.working.get());
}

// The L0 result with the assigned regions replaced, in the working payload.
void assemble(Level& lv, const Assignment* as, int count) {
  const EngineState& e = lv.e;
  if (e.payload_size != 0) std::memcpy(lv.working.get(), e.l0.get(), e.payload_size);
  for (int k = 0; k < count; ++k) {
    const BlockSpan& b = e.blocks[as[k].block];
    if (b.data_length != 0) std::memcpy(lv.working.get() + b.data_offset, as[k].data, b.data_length);
  }
}

// Candidate trial: CRC-16 of the payload with the assignments, then, for a
// CRC survivor only, the assembled payload through verify_candidate.
TrialResult try_candidate(Level& lv, const Assignment* as, int count) {
  EngineState& e = lv.e;
  RepairStats& st = *e.stats;
  st.cands += 1;
  uint16_t crc;
  if (g_reference_trials) {
    assemble(lv, as, count);
    crc = crc16_ccitt({lv.working.get(), e.payload_size});
  } else {
    crc = assigned_crc(lv, as, count);
  }
  if (crc != e.crc16) {
    st.crc_rejects += 1;
    return TrialResult::crc_reject;
  }
  if (!g_reference_trials) assemble(lv, as, count);
  auto data = verify_candidate({lv.working.get(), e.payload_size}, e.compression, e.sha256,
                               e.max_data_len);
  if (!data) {
    st.sha_rejects += 1;
    return TrialResult::sha_reject;
  }
  success_exit(lv, std::move(*data));
  return TrialResult::accepted;
}

// Tries each candidate of a Chase output area for block b; rejected ones go
// to the block's list. True when one was accepted.
bool try_chase_outputs(Level& lv, uint64_t b, const uint8_t* area, int count) {
  EngineState& e = lv.e;
  const uint64_t len = e.blocks[b].data_length;
  for (int k = 0; k < count; ++k) {
    const uint8_t* cand = area + static_cast<uint64_t>(k) * len;
    Assignment as{b, cand};
    if (try_candidate(lv, &as, 1) == TrialResult::accepted) return true;
    candidate_list_append(e.lists[b], len, cand, e.candidate_bytes);
  }
  return false;
}

void add_counters(RepairStats& st, int level, int trials, int split, int codewords) {
  st.trials[level] += trials;
  st.split[level] += split;
  st.codewords[level] += codewords;
}

// Chase-1 for one block: the accelerator when it is available and the
// deadline has not passed, otherwise (or when it declines) the CPU decoder.
int chase1_block(EngineState& e, const uint8_t* block, const BlockSpan& b, uint8_t* area,
                 const uint64_t* suspects, int suspect_count) {
  RepairStats& st = *e.stats;
  const AccelHooks* hooks = accel_hooks();
  if (hooks != nullptr && hooks->accel_chase1_available != nullptr &&
      hooks->accel_chase1 != nullptr && hooks->accel_chase1_available() != 0 &&
      !(now_seconds() > e.deadline)) {
    int trials = 0, split = 0, codewords = 0;
    int k = hooks->accel_chase1(block, b.stored_length, b.data_length, *e.code, area,
                                kChaseMaxCandidates, suspects, suspect_count, &trials, &split,
                                &codewords);
    if (k >= 0) {
      add_counters(st, 1, trials, split, codewords);
      st.accelerated = 1;
      return std::min(k, kChaseMaxCandidates);
    }
  }
  ChaseCounters cc;
  int k = bch_chase1(block, b.stored_length, b.data_length, e.code, area, kChaseMaxCandidates,
                     suspects, suspect_count, &cc, e.deadline);
  add_counters(st, 1, cc.trials, cc.split, cc.codewords);
  if (cc.budget_hit) st.budget_hit = 1;
  return std::min(k, kChaseMaxCandidates);
}

// L1 visit of one block. True when a candidate was accepted.
bool l1_visit(Level& lv, uint64_t bi) {
  EngineState& e = lv.e;
  const BlockSpan& b = e.blocks[bi];
  const uint8_t* block = e.inner + b.stored_offset;
  CandidateList& list = e.lists[bi];
  const uint64_t slot = std::max<uint64_t>(b.data_length, 1);
  const int start_count = list.count;

  // Every answer is kept: the list is empty here (L1 is the first level to
  // keep candidates) and the list decoder returns at most kListMaxCandidates.
  if (auto area = try_alloc<uint8_t>(kListMaxCandidates * slot)) {
    int k = bch_list_decode(block, b.stored_length, b.data_length, *e.code, area.get(),
                            kListMaxCandidates);
    for (int i = 0; i < k; ++i)
      candidate_list_append(list, b.data_length, area.get() + i * b.data_length,
                            e.candidate_bytes);
  }
  const int list_end = list.count;

  auto suspects = try_alloc<uint64_t>(kSuspectCap);
  auto area = try_alloc<uint8_t>(kChaseMaxCandidates * slot);
  if (suspects && area) {
    int ns = bch_suspect_search(block, b.stored_length, b.data_length, e.code, suspects.get(),
                                kSuspectCap);
    int k = chase1_block(e, block, b, area.get(), suspects.get(), ns);
    if (try_chase_outputs(lv, bi, area.get(), k)) return true;
  }
  suspects.reset();
  area.reset();

  // The list decoder's candidates come after the Chase-1 ones; they are
  // already listed, so rejections are not appended again.
  for (int i = start_count; i < list_end; ++i) {
    Assignment as{bi, list.entries.data() + static_cast<uint64_t>(i) * list.entry_size};
    if (try_candidate(lv, &as, 1) == TrialResult::accepted) return true;
  }
  return false;
}

// L2 visit of one block. True when a candidate was accepted.
bool l2_visit(Level& lv, uint64_t bi) {
  EngineState& e = lv.e;
  const BlockSpan& b = e.blocks[bi];
  const uint8_t* block = e.inner + b.stored_offset;
  const uint64_t slot = std::max<uint64_t>(b.data_length, 1);
  auto suspects = try_alloc<uint64_t>(kSuspectCap);
  auto area = try_alloc<uint8_t>(kChaseMaxCandidates * slot);
  if (!suspects || !area) return false;
  int ns = bch_suspect_search(block, b.stored_length, b.data_length, e.code, suspects.get(),
                              kSuspectCap);
  ChaseCounters cc;
  int k = bch_chase2(block, b.stored_length, b.data_length, e.code, area.get(),
                     kChaseMaxCandidates, suspects.get(), ns, &cc, e.deadline);
  add_counters(*e.stats, 2, cc.trials, cc.split, cc.codewords);
  if (cc.budget_hit) e.stats->budget_hit = 1;
  return try_chase_outputs(lv, bi, area.get(), std::min(k, kChaseMaxCandidates));
}

// L1 or L2 over the work list. 0 accepted, 1 level done, -1 stopped on the
// deadline (the failure exit follows).
int chase_level(EngineState& e, int index) {
  Level lv(e, index);
  for (uint64_t w = 0; w < e.work_count; ++w) {
    const uint64_t bi = e.work_list[w];
    progress_block(index, w + 1, e.work_count, int64_t{e.stats->trials[1]} + e.stats->trials[2]);
    if (index == 1 ? l1_visit(lv, bi) : l2_visit(lv, bi)) return 0;
    if (!e.keep_lists) candidate_list_clear(e.lists[bi], e.candidate_bytes);
    if (now_seconds() > e.deadline) {
      e.stats->budget_hit = 1;
      lv.finish();
      return -1;
    }
  }
  lv.finish();
  return 1;
}

// L3: pairs of kept candidates across two failed blocks. 0 accepted, else 1.
int cross_block_level(EngineState& e) {
  RepairStats& st = *e.stats;
  if (!(e.failed > 1 && e.keep_lists)) {
    // A skipped L3 is still timed from its start to its end like every level;
    // with nothing in between, the figure is practically 0 (measured, not set).
    const double start = now_seconds();
    st.level_seconds[3] = now_seconds() - start;
    return 1;
  }
  Level lv(e, 3);
  int n = 0;
  for (uint64_t a = 0; a < e.work_count; ++a) {
    const uint64_t A = e.work_list[a];
    const CandidateList& la = e.lists[A];
    progress_block(3, a + 1, e.work_count, 0);
    for (uint64_t bpos = a + 1; bpos < e.work_count; ++bpos) {
      const uint64_t B = e.work_list[bpos];
      const CandidateList& lb = e.lists[B];
      if (la.count == 0 || lb.count == 0) continue;
      for (int i = 0; i < la.count; ++i) {
        for (int j = 0; j < lb.count; ++j) {
          n += 1;
          Assignment as[2] = {
              {A, la.entries.data() + static_cast<uint64_t>(i) * la.entry_size},
              {B, lb.entries.data() + static_cast<uint64_t>(j) * lb.entry_size},
          };
          if (try_candidate(lv, as, 2) == TrialResult::accepted) return 0;
          if (n % kL3DeadlineStride == 0 && now_seconds() > e.deadline) {
            st.budget_hit = 1;
            lv.finish();
            return 1;
          }
          if (n >= kL3MaxCombinations) {
            lv.finish();
            return 1;
          }
        }
      }
    }
  }
  lv.finish();
  return 1;
}

}  // namespace

void repair_set_reference_trials(bool on) { g_reference_trials = on; }

int repair_soft_levels(EngineState& e) {
  for (int level = 1; level <= 2 && level <= e.max_level; ++level) {
    int r = chase_level(e, level);
    if (r == 0) return 0;
    if (r < 0) return engine_failure_exit(e);
  }
  if (e.max_level >= 3 && cross_block_level(e) == 0) return 0;
  return engine_failure_exit(e);
}
