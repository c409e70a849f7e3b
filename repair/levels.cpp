// The soft repair levels after L0: L1 (block list decoder, then Chase-1 on
// the CPU or the accelerator), L2 (Chase-2) and L3 (every pair of kept
// candidates across two failed blocks, at most 256 combinations), with the
// candidate trial and the success exit they share.
//
// A block visit reads that block's inner bytes again from the stored bytes;
// its L0 region is its hard decoding (or its stored data bytes), and only the
// CRC register of that region is kept for later trials. A CRC survivor is
// verified by one pass over the stored bytes that rebuilds the payload with
// the candidate in place (payload_pass).
#include <algorithm>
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
// Stored bytes read per refill when single blocks are fetched.
constexpr uint64_t kBlockReadChunk = uint64_t{16} << 10;

// stopped: the stored bytes could not be read again; the entry ends at once.
enum class TrialResult { accepted, crc_reject, sha_reject, stopped };

struct Level {
  EngineState& e;
  int index;
  double start;

  Level(EngineState& engine, int level_index)
      : e(engine), index(level_index), start(now_seconds()) {}

  void finish() { e.stats->level_seconds[index] = now_seconds() - start; }
};

// CRC-16 of the L0 result with the assigned regions replaced. The register
// from 0 is linear, so each region contributes (new ^ old) advanced over the
// bytes that follow it.
uint16_t assigned_crc(const EngineState& e, const Assignment* as, int count) {
  uint16_t crc = e.l0_crc;
  for (int k = 0; k < count; ++k) {
    const BlockSpan b = block_span(e, as[k].block);
    if (b.data_length == 0) continue;
    const uint16_t d = crc16_update(0, {as[k].data, b.data_length}) ^ as[k].old_crc;
    crc ^= crc16_zero_advance(d, e.payload_size - b.data_offset - b.data_length);
  }
  return crc;
}

// The entry deadline as the Chase decoders take it; their deadline checks
// also feed the progress line.
bool report_trials(void*, int64_t trials, double now) {
  progress_trials(trials, now);
  return false;
}

BchDeadline chase_deadline(const EngineState& e) {
  return BchDeadline{.at = e.deadline, .check = report_trials, .user = nullptr};
}

void success_exit(Level& lv, const PassResult& pass) {
  EngineState& e = lv.e;
  RepairStats& st = *e.stats;
  *e.out_len = e.check.data_len;
  st.level = lv.index;
  repair_stats_set_stage(st, "ok");
  lv.finish();
  st.total_seconds = now_seconds() - e.t0;
  // Counted block by block during the verification pass, over the encoded
  // length, which equals the inner size by the size check of the entry.
  st.bch_corrected = pass.recount_ok ? static_cast<int>(pass.recount) : -1;
}

// Candidate trial: CRC-16 of the payload with the assignments, then, for a
// CRC survivor only, a pass that rebuilds and verifies that payload.
TrialResult try_candidate(Level& lv, const Assignment* as, int count) {
  EngineState& e = lv.e;
  RepairStats& st = *e.stats;
  st.cands += 1;
  uint16_t crc;
  PassResult pass;
  if (e.reference_trials) {
    if (payload_pass(e, PassKind::crc, as, count, pass) != 0) {
      e.read_failed = true;
      return TrialResult::stopped;
    }
    crc = pass.crc;
  } else {
    crc = assigned_crc(e, as, count);
  }
  if (crc != e.crc16) {
    st.crc_rejects += 1;
    return TrialResult::crc_reject;
  }
  payload_check_start(e.check, e.compression, e.sha256, e.max_data_len, e.sink);
  if (payload_pass(e, PassKind::verify, as, count, pass) != 0) {
    e.read_failed = true;
    return TrialResult::stopped;
  }
  if (!payload_check_finish(e.check)) {
    st.sha_rejects += 1;
    return TrialResult::sha_reject;
  }
  success_exit(lv, pass);
  return TrialResult::accepted;
}

bool ends_visit(TrialResult r) {
  return r == TrialResult::accepted || r == TrialResult::stopped;
}

// The list and old CRC slot of work-list position w.
uint64_t slot_of(const EngineState& e, uint64_t w) { return e.keep_lists ? w : 0; }

// Tries each candidate of a Chase output area for work position w; rejected
// ones go to the block's list. True when the visit ends.
bool try_chase_outputs(Level& lv, uint64_t w, const uint8_t* area, int count) {
  EngineState& e = lv.e;
  const uint64_t b = work_block(e, w);
  const uint64_t s = slot_of(e, w);
  const uint64_t len = block_span(e, b).data_length;
  for (int k = 0; k < count; ++k) {
    const uint8_t* cand = area + static_cast<uint64_t>(k) * len;
    Assignment as{b, cand, e.old_crc[s]};
    if (ends_visit(try_candidate(lv, &as, 1))) return true;
    candidate_list_append(e.lists[s], len, cand, e.candidate_bytes);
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
  int k = bch_chase1(block, b.stored_length, b.data_length, *e.codec, area, kChaseMaxCandidates,
                     suspects, suspect_count, &cc, chase_deadline(e));
  add_counters(st, 1, cc.trials, cc.split, cc.codewords);
  if (cc.budget_hit) st.budget_hit = 1;
  return std::min(k, kChaseMaxCandidates);
}

// Reads work position w's block again and notes the CRC register of its L0
// region. Null when the stored bytes cannot be read.
const uint8_t* fetch_block(EngineState& e, uint64_t w, BlockSpan& b) {
  b = block_span(e, work_block(e, w));
  inner_reader_seek(e.block_reader, b.stored_offset);
  const uint8_t* inner = inner_reader_take(e.block_reader, b.stored_length);
  if (inner == nullptr) {
    e.read_failed = true;
    return nullptr;
  }
  const uint64_t s = slot_of(e, w);
  if (e.lists.size() <= s) {
    e.lists.resize(s + 1);
    e.old_crc.resize(s + 1);
  }
  l0_block_data(e, inner, b, e.block_buf.data(), nullptr);
  e.old_crc[s] = crc16_update(0, {e.block_buf.data(), b.data_length});
  return copies_cover_block(e, b) ? copies_soft_view(e, b, inner) : inner;
}

// L1 visit of work position w. True when the visit ends the level.
bool l1_visit(Level& lv, uint64_t w) {
  EngineState& e = lv.e;
  BlockSpan b;
  const uint8_t* block = fetch_block(e, w, b);
  if (block == nullptr) return true;
  const uint64_t s = slot_of(e, w);
  const uint64_t bi = work_block(e, w);
  const uint64_t slot = std::max<uint64_t>(b.data_length, 1);
  const int start_count = e.lists[s].count;

  // Every answer is kept: the list is empty here (L1 is the first level to
  // keep candidates) and the list decoder returns at most kListMaxCandidates.
  if (auto area = try_alloc<uint8_t>(kListMaxCandidates * slot)) {
    int k = bch_list_decode(block, b.stored_length, b.data_length, *e.codec, area.get(),
                            kListMaxCandidates);
    for (int i = 0; i < k; ++i)
      candidate_list_append(e.lists[s], b.data_length, area.get() + i * b.data_length,
                            e.candidate_bytes);
  }
  const int list_end = e.lists[s].count;

  auto suspects = try_alloc<uint64_t>(kSuspectCap);
  auto area = try_alloc<uint8_t>(kChaseMaxCandidates * slot);
  if (suspects && area) {
    int ns = soft_suspects(e, block, b, suspects.get(), kSuspectCap);
    int k = chase1_block(e, block, b, area.get(), suspects.get(), ns);
    if (try_chase_outputs(lv, w, area.get(), k)) return true;
  }
  suspects.reset();
  area.reset();

  // The list decoder's candidates come after the Chase-1 ones; they are
  // already listed, so rejections are not appended again.
  const CandidateList& list = e.lists[s];
  for (int i = start_count; i < list_end; ++i) {
    Assignment as{bi, list.entries.data() + static_cast<uint64_t>(i) * list.entry_size,
                  e.old_crc[s]};
    if (ends_visit(try_candidate(lv, &as, 1))) return true;
  }
  return false;
}

// L2 visit of work position w. True when the visit ends the level.
bool l2_visit(Level& lv, uint64_t w) {
  EngineState& e = lv.e;
  BlockSpan b;
  const uint8_t* block = fetch_block(e, w, b);
  if (block == nullptr) return true;
  const uint64_t slot = std::max<uint64_t>(b.data_length, 1);
  auto suspects = try_alloc<uint64_t>(kSuspectCap);
  auto area = try_alloc<uint8_t>(kChaseMaxCandidates * slot);
  if (!suspects || !area) return false;
  int ns = soft_suspects(e, block, b, suspects.get(), kSuspectCap);
  ChaseCounters cc;
  int k = bch_chase2(block, b.stored_length, b.data_length, *e.codec, area.get(),
                     kChaseMaxCandidates, suspects.get(), ns, &cc, chase_deadline(e));
  add_counters(*e.stats, 2, cc.trials, cc.split, cc.codewords);
  if (cc.budget_hit) e.stats->budget_hit = 1;
  // L4 takes the list for every word of this sweep only when it ran to its end.
  e.lists[slot_of(e, w)].chase2_complete = cc.budget_hit == 0 && k < kChaseMaxCandidates;
  return try_chase_outputs(lv, w, area.get(), std::min(k, kChaseMaxCandidates));
}

// L1 or L2 over the work list. 0 accepted, 1 level done, -1 stopped on the
// deadline (the failure exit follows) or on unreadable stored bytes.
int chase_level(EngineState& e, int index) {
  Level lv(e, index);
  for (uint64_t w = 0; w < e.work_count; ++w) {
    progress_block(index, w + 1, e.work_count, e.stats->trials[index]);
    if (index == 1 ? l1_visit(lv, w) : l2_visit(lv, w)) return e.read_failed ? -1 : 0;
    if (!e.keep_lists) candidate_list_clear(e.lists[0], e.candidate_bytes);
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
  // Positions never visited (a list that L1 and L2 did not reach) are empty.
  const uint64_t visited = std::min<uint64_t>(e.work_count, e.lists.size());
  for (uint64_t a = 0; a < visited; ++a) {
    const uint64_t A = work_block(e, a);
    const CandidateList& la = e.lists[a];
    progress_block(3, a + 1, e.work_count, 0);
    for (uint64_t bpos = a + 1; bpos < visited; ++bpos) {
      const uint64_t B = work_block(e, bpos);
      const CandidateList& lb = e.lists[bpos];
      if (la.count == 0 || lb.count == 0) continue;
      for (int i = 0; i < la.count; ++i) {
        for (int j = 0; j < lb.count; ++j) {
          n += 1;
          Assignment as[2] = {
              {A, la.entries.data() + static_cast<uint64_t>(i) * la.entry_size, e.old_crc[a]},
              {B, lb.entries.data() + static_cast<uint64_t>(j) * lb.entry_size,
               e.old_crc[bpos]},
          };
          const TrialResult r = try_candidate(lv, as, 2);
          if (r == TrialResult::accepted) return 0;
          if (r == TrialResult::stopped) return 1;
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

int repair_soft_levels(EngineState& e) {
  inner_reader_init(e.block_reader, e.stored, e.inner_size, e.p, e.data_bytes + e.parity_bytes,
                    kBlockReadChunk);
  // Only the verification passes of CRC survivors recount bch_corrected; the
  // reference trials re-encode every block, so the shortcut is checked.
  e.encode_buf.resize(e.data_bytes + e.parity_bytes);
  e.full_recount = e.reference_trials;
  if (!e.keep_lists) {
    e.lists.resize(1);
    e.old_crc.resize(1);
  }
  for (int level = 1; level <= 2 && level <= e.max_level; ++level) {
    int r = chase_level(e, level);
    if (r == 0) return 0;
    if (e.read_failed) return kRepairReadFailed;
    if (r < 0) return engine_failure_exit(e);
  }
  if (e.max_level >= 3 && cross_block_level(e) == 0) return 0;
  if (e.read_failed) return kRepairReadFailed;
  if (e.max_level >= 4) {
    const int r = assembly_level(e);
    if (r == 0 || r == kRepairReadFailed) return r;
  }
  return engine_failure_exit(e);
}
