// repair_entry: strips the layers of one stored payload and searches for the
// payload that passes both integrity checks, escalating from L0 (hard decoding
// of every BCH block) through L1 (list decoder and Chase-1), L2 (Chase-2) to
// L3 (pairs of kept candidates across two failed blocks), under the entry's
// wall-clock budget and the caller's highest level.
//
// Candidate trials never assemble a payload just to reject it: the CRC-16 is
// affine over GF(2), so the CRC of the L0 result with one or two block regions
// replaced follows from the CRC of the L0 result and the CRC of the byte
// differences advanced over the bytes after each region. Only a candidate
// whose CRC matches is assembled in the working payload and verified. The
// counters, stages and the accepted candidate are those of checking every
// assembled payload in full.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/clock.h"
#include "bch/bch.h"
#include "payload/payload.h"
#include "repair/engine.h"
#include "repair/repair.h"

void repair_stats_set_stage(RepairStats& stats, const char* stage) {
  std::strncpy(stats.stage, stage, sizeof stats.stage - 1);
  stats.stage[sizeof stats.stage - 1] = '\0';
}

// The record's defaults are the reset values: every count, flag and time 0,
// level and bch_corrected -1, stage "sha".
void repair_stats_reset(RepairStats& stats) { stats = RepairStats{}; }

namespace {


// Path without a BCH layer: the inner bytes are the payload; one candidate.
int repair_plain(EngineState& e) {
  RepairStats& st = *e.stats;
  double start = now_seconds();
  uint16_t crc = crc16_ccitt({e.inner, e.payload_size});
  st.cands += 1;
  if (crc != e.crc16) {
    st.crc_rejects += 1;
    repair_stats_set_stage(st, "crc");
    st.level_seconds[0] = now_seconds() - start;
    st.total_seconds = now_seconds() - e.t0;
    return -1;
  }
  auto data = verify_candidate({e.inner, e.payload_size}, e.compression, e.sha256, e.max_data_len);
  st.level_seconds[0] = now_seconds() - start;
  if (!data) {
    st.sha_rejects += 1;
    repair_stats_set_stage(st, "sha");
    st.total_seconds = now_seconds() - e.t0;
    return -1;
  }
  *e.out_len = data->size();
  *e.out = std::move(*data);
  st.level = 0;
  st.bch_corrected = 0;
  repair_stats_set_stage(st, "ok");
  st.total_seconds = now_seconds() - e.t0;
  return 0;
}

// L0: hard-decode every block into the L0 result. A failed block's region
// keeps its stored data bytes, so the L0 result is always fully defined.
void l0_block_pass(EngineState& e) {
  int corrected_total = 0;
  for (uint64_t i = 0; i < e.block_count; ++i) {
    const BlockSpan& b = e.blocks[i];
    const uint8_t* stored = e.inner + b.stored_offset;
    int corrected = 0;
    if (bch_decode_block(stored, b.stored_length, b.data_length, *e.code,
                         e.l0.get() + b.data_offset, &corrected) == 0) {
      e.decoded[i] = 1;
      corrected_total += corrected;
    } else {
      e.decoded[i] = 0;
      if (b.data_length != 0) std::memcpy(e.l0.get() + b.data_offset, stored, b.data_length);
      e.failed += 1;
    }
  }
  e.l0_corrected = corrected_total;
}

int repair_bch(EngineState& e) {
  RepairStats& st = *e.stats;
  const uint64_t D = bch_block_data_bytes(*e.code);
  e.block_count = e.payload_size == 0 ? 1 : (e.payload_size + D - 1) / D;

  // Block bookkeeping uses plain allocation; failure ends the call with -1.
  e.blocks = try_alloc<BlockSpan>(e.block_count);
  e.decoded = try_alloc<uint8_t>(e.block_count);
  e.work_list = try_alloc<uint64_t>(e.block_count);
  e.lists = std::unique_ptr<CandidateList[]>(new (std::nothrow) CandidateList[e.block_count]);
  if (!e.blocks || !e.decoded || !e.work_list || !e.lists) return -1;
  e.l0 = checked_alloc(e.payload_size);

  uint64_t stored_offset = 0;
  for (uint64_t i = 0; i < e.block_count; ++i) {
    BlockSpan& b = e.blocks[i];
    b.data_offset = i * D;
    b.data_length = std::min<uint64_t>(D, e.payload_size - b.data_offset);
    b.stored_offset = stored_offset;
    b.stored_length = bch_block_stored_size(b.data_length, *e.code);
    stored_offset += b.stored_length;
  }
  st.blocks_total = static_cast<int>(e.block_count);
  l0_block_pass(e);
  st.blocks_failed = static_cast<int>(e.failed);

  double level_start = now_seconds();
  if (e.failed > 0) {
    for (uint64_t i = 0; i < e.block_count; ++i)
      if (!e.decoded[i]) e.work_list[e.work_count++] = i;
    e.keep_lists = true;
  } else {
    for (uint64_t i = 0; i < e.block_count; ++i) e.work_list[e.work_count++] = i;
    const uint16_t crc = engine_l0_crc(e);
    st.cands += 1;
    if (crc == e.crc16) {
      auto data = verify_candidate({e.l0.get(), e.payload_size}, e.compression, e.sha256,
                                   e.max_data_len);
      if (data) {
        *e.out_len = data->size();
        *e.out = std::move(*data);
        st.level = 0;
        st.bch_corrected = e.l0_corrected;
        repair_stats_set_stage(st, "ok");
        st.level_seconds[0] = now_seconds() - level_start;
        st.total_seconds = now_seconds() - e.t0;
        return 0;
      }
      st.sha_rejects += 1;
    } else {
      st.crc_rejects += 1;
    }
    e.failed = 0;
    e.keep_lists = false;
  }
  st.level_seconds[0] = now_seconds() - level_start;
  e.deadline = e.t0 + e.budget;
  if (e.max_level <= 0) return engine_failure_exit(e);
  return repair_soft_levels(e);
}

}  // namespace

uint16_t engine_l0_crc(EngineState& e) {
  if (!e.l0_crc_known) {
    e.l0_crc = crc16_ccitt({e.l0.get(), e.payload_size});
    e.l0_crc_known = true;
  }
  return e.l0_crc;
}

int engine_failure_exit(EngineState& e) {
  RepairStats& st = *e.stats;
  const char* stage = "sha";
  if (st.budget_hit && now_seconds() > e.deadline)
    stage = "budget";
  else if (st.cands == 0)
    stage = "nocand";
  else if (st.cands == st.crc_rejects)
    stage = "crc";
  repair_stats_set_stage(st, stage);
  st.total_seconds = now_seconds() - e.t0;
  if (e.lists) {
    for (uint64_t i = 0; i < e.block_count; ++i)
      candidate_list_clear(e.lists[i], e.candidate_bytes);
  }
  return -1;
}

int repair_entry(const uint8_t* stored, uint64_t stored_len, int compression, int has_bch,
                 uint16_t bch_code, unsigned rs_level, const uint8_t* sha256,
                 uint64_t payload_size, uint16_t crc16, int max_level, double budget,
                 std::vector<uint8_t>* data, uint64_t* data_len, RepairStats* stats,
                 uint64_t max_data_len) {
  RepairStats scratch;
  RepairStats& st = stats != nullptr ? *stats : scratch;
  repair_stats_reset(st);
  if (stored == nullptr || sha256 == nullptr || data == nullptr || data_len == nullptr) return -1;
  data->clear();
  *data_len = 0;
  if (!(budget > 0)) budget = kDefaultBudgetSeconds;
  if (rs_level > 4) return -1;

  EngineState e;
  e.stats = &st;
  e.compression = compression;
  e.sha256 = sha256;
  e.max_data_len = max_data_len;
  e.payload_size = payload_size;
  e.crc16 = crc16;
  e.max_level = max_level;
  e.budget = budget;
  e.out = data;
  e.out_len = data_len;
  e.t0 = now_seconds();

  if (has_bch) {
    e.code = bch_code_find(bch_code);
    if (e.code == nullptr) return -1;
  }
  // The layer sizes saturate at kSizeOverflow, which no stored length equals.
  const uint64_t inner_size = has_bch ? bch_encoded_size(payload_size, *e.code) : payload_size;
  std::unique_ptr<uint8_t[]> inner_buffer;
  if (rs_level != 0) {
    const int p = rs_parity_symbols(rs_level);
    const uint64_t rs_size = inner_size == kSizeOverflow ? kRsSizeOverflow
                                                         : rs_encoded_size(inner_size, p);
    if (rs_size == kRsSizeOverflow || rs_size != stored_len) {
      repair_stats_set_stage(st, "len");
      return -1;
    }
    inner_buffer = checked_alloc(inner_size);
    int corrected = 0;
    if (rs_decode_stream(stored, stored_len, inner_size, p, inner_buffer.get(), &corrected) != 0) {
      repair_stats_set_stage(st, "rs");
      st.total_seconds = now_seconds() - e.t0;
      return -1;
    }
    st.rs_corrected = corrected;
    e.inner = inner_buffer.get();
  } else {
    if (inner_size == kSizeOverflow || stored_len != inner_size) {
      repair_stats_set_stage(st, "len");
      return -1;
    }
    e.inner = stored;
  }
  e.inner_size = inner_size;
  return has_bch ? repair_bch(e) : repair_plain(e);
}
