// repair_survey: runs the engine's L0 part (engine_run_l0, the code that
// repair_entry runs first) with a per-codeword tally of the outer layer, and
// turns the engine state it leaves into a damage map. The soft levels never
// run, so the cost is that of one L0 pass.
#include "repair/survey.h"

#include <algorithm>

#include "payload/payload.h"
#include "repair/engine.h"

namespace {

// Payload ranges of the blocks that failed at L0, adjacent ones merged.
std::vector<ByteRange> failed_ranges(const EngineState& e) {
  std::vector<ByteRange> out;
  for (uint64_t i = 0; i < e.block_count; ++i) {
    if (e.decoded[i]) continue;
    const BlockSpan& b = e.blocks[i];
    if (!out.empty() && out.back().end == b.data_offset)
      out.back().end = b.data_offset + b.data_length;
    else
      out.push_back({b.data_offset, b.data_offset + b.data_length});
  }
  return out;
}

void read_checks(const RepairStats& st, int rc, DamageMap& map) {
  if (st.cands == 0) return;  // the whole-payload check did not run
  if (st.crc_rejects > 0) {
    map.crc16 = CheckVerdict::mismatch;
    return;
  }
  map.crc16 = CheckVerdict::ok;
  map.sha256 = rc == 0 ? CheckVerdict::ok : CheckVerdict::mismatch;
}

SurveyVerdict judge(int rc, int has_bch, const DamageMap& map) {
  if (rc == 0)
    return map.rs_symbols == 0 && map.bch_corrected == 0 ? SurveyVerdict::clean
                                                         : SurveyVerdict::repaired_at_l0;
  return has_bch ? SurveyVerdict::needs_soft_repair : SurveyVerdict::unreadable;
}

}  // namespace

int repair_survey(const uint8_t* stored, uint64_t stored_len, int compression, int has_bch,
                  uint16_t bch_code, unsigned rs_level, const uint8_t* sha256,
                  uint64_t payload_size, uint16_t crc16, uint64_t max_data_len, DamageMap& map,
                  std::vector<uint8_t>* l0) {
  map = DamageMap{};
  if (l0) l0->clear();
  if (stored == nullptr || sha256 == nullptr) return -1;
  if (rs_level > 4) return 0;  // unreadable, layout refused

  EngineState e;
  RsTally tally;
  e.rs_tally = &tally;
  std::vector<uint8_t> data;
  uint64_t data_len = 0;
  engine_setup(e, map.stats, compression, sha256, payload_size, crc16, 0, kDefaultBudgetSeconds,
               &data, &data_len, max_data_len);
  const int rc = engine_run_l0(e, stored, stored_len, has_bch, bch_code, rs_level);
  std::vector<uint8_t>().swap(data);  // the file data is not wanted here

  const RepairStats& st = map.stats;
  map.rs_codewords = tally.codewords;
  map.rs_corrected = tally.corrected;
  map.rs_failed = tally.failed;
  map.rs_symbols = st.rs_corrected;
  map.layout_ok = e.inner != nullptr || tally.failed > 0;
  if (e.inner == nullptr) return 0;  // sizes disagree or the outer layer failed

  if (has_bch && e.blocks) {
    map.blocks_total = e.block_count;
    map.blocks_failed = static_cast<uint64_t>(st.blocks_failed);
    map.bch_corrected = e.l0_corrected;
    map.failed_ranges = failed_ranges(e);
  }
  read_checks(st, rc, map);
  map.verdict = judge(rc, has_bch, map);
  if (l0) {
    const uint8_t* bytes = has_bch ? e.l0.get() : e.inner;
    if (bytes && (!has_bch || e.blocks)) l0->assign(bytes, bytes + payload_size);
  }
  return 0;
}

const char* check_verdict_name(CheckVerdict v) {
  switch (v) {
    case CheckVerdict::ok: return "ok";
    case CheckVerdict::mismatch: return "mismatch";
    case CheckVerdict::unchecked: break;
  }
  return "unchecked";
}

const char* survey_verdict_name(SurveyVerdict v) {
  switch (v) {
    case SurveyVerdict::clean: return "clean";
    case SurveyVerdict::repaired_at_l0: return "repaired-at-L0";
    case SurveyVerdict::needs_soft_repair: return "needs-soft-repair";
    case SurveyVerdict::unreadable: break;
  }
  return "unreadable";
}
