// repair_survey: runs the engine's L0 part (engine_run_l0, the code that
// repair_entry_stream runs first) with a per-codeword tally of the outer
// layer, and turns the engine state it leaves into a damage map. The soft
// levels never run and the file data is only hashed, so the cost is that of
// one streamed L0 pass in bounded memory.
#include "repair/survey.h"

#include "repair/engine.h"

namespace {

// Payload ranges of the blocks that failed at L0, adjacent ones merged.
std::vector<ByteRange> failed_ranges(const EngineState& e) {
  std::vector<ByteRange> out;
  for (const uint64_t i : e.failed_blocks) {
    const BlockSpan b = block_span(e, i);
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

SurveyVerdict judge(int rc, int has_bch, bool size_ok, const DamageMap& map) {
  if (rc == 0 && !size_ok) return SurveyVerdict::unreadable;  // no candidate can change it
  if (rc == 0)
    return map.rs_symbols == 0 && map.bch_corrected == 0 ? SurveyVerdict::clean
                                                         : SurveyVerdict::repaired_at_l0;
  if (!has_bch || rc != 1) return SurveyVerdict::unreadable;
  return map.blocks_failed > kSoftLevelMaxBlocks ? SurveyVerdict::needs_l4
                                                 : SurveyVerdict::needs_soft_repair;
}

}  // namespace

int repair_survey(const ByteSource& stored, const StoredEntry& entry, DamageMap& map,
                  ByteSink* l0) {
  map = DamageMap{};
  if (entry.rs_level > 4) return 0;  // unreadable, layout refused
  const int has_bch = entry.has_bch ? 1 : 0;

  EngineState e;
  RsTally tally;
  e.pass_reader.tally = &tally;
  e.l0_sink = l0;
  ByteSink drop;  // the file data is hashed, not kept
  uint64_t data_len = 0;
  engine_setup(e, map.stats, entry, 0, kDefaultBudgetSeconds, drop, &data_len);
  const int rc = engine_run_l0(e, stored, entry);
  if (rc == kRepairReadFailed) return rc;

  RepairStats& st = map.stats;
  map.layout_ok = e.layout_ok;
  if (!e.layout_ok) return 0;
  map.rs_codewords = tally.codewords;
  map.rs_corrected = tally.corrected;
  map.rs_failed = tally.failed;
  map.rs_symbols = st.rs_corrected;
  if (tally.failed > 0) {
    // The engine stops at such a codeword; the tally only went on counting.
    repair_stats_set_stage(st, "rs");
    return 0;
  }
  if (has_bch) {
    map.blocks_total = e.block_count;
    map.blocks_failed = e.failed_blocks.size();
    map.bch_corrected = e.l0_corrected;
    map.failed_ranges = failed_ranges(e);
  }
  read_checks(st, rc, map);
  map.verdict = judge(rc, has_bch, data_len == entry.file_size, map);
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
    case SurveyVerdict::needs_l4: return "needs-L4";
    case SurveyVerdict::unreadable: break;
  }
  return "unreadable";
}
