// The L0 survey of one entry: the engine's own size and outer-layer stage,
// L0 block pass and whole-payload check, run alone and reported as a damage
// map instead of a repair. Nothing is written and no soft level runs.
#pragma once

#include <cstdint>
#include <vector>

#include "payload/payload.h"
#include "repair/repair.h"

// A half-open range [begin, end) of payload bytes.
struct ByteRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

enum class CheckVerdict { unchecked, ok, mismatch };

// The most failed blocks the repair tool's levels can replace in one
// candidate payload: L1 and L2 replace one block, L3 a pair. Beyond it only
// L4 of quarn_inspect --salvage (assembly across failed blocks) can help.
inline constexpr uint64_t kSoftLevelMaxBlocks = 2;

// What a later repair run could make of the entry, judged from L0 alone.
enum class SurveyVerdict {
  clean,              // both checks pass on the stored bytes as they are
  repaired_at_l0,     // both checks pass after outer-layer or BCH corrections
  needs_soft_repair,  // L0 falls short, and L1..L3 can replace every failed block
  needs_l4,           // more failed blocks than L1..L3 replace at once
  unreadable,         // no level can help: sizes disagree (the stored length
                      // with the layers, or the data with file_size), the
                      // outer layer or the only check of an entry without
                      // BCH layer failed
};

struct DamageMap {
  bool layout_ok = false;  // the stored length agrees with the layers
  uint64_t rs_codewords = 0;
  uint64_t rs_corrected = 0;  // codewords with corrected symbols
  uint64_t rs_failed = 0;     // codewords beyond repair
  int rs_symbols = 0;         // corrected symbols, as the repair report counts them
  uint64_t blocks_total = 0;
  uint64_t blocks_failed = 0;
  int bch_corrected = 0;                // bits corrected in the blocks that decoded
  std::vector<ByteRange> failed_ranges; // payload bytes of failed blocks, merged
  CheckVerdict crc16 = CheckVerdict::unchecked;
  CheckVerdict sha256 = CheckVerdict::unchecked;
  SurveyVerdict verdict = SurveyVerdict::unreadable;
  RepairStats stats;  // the engine's record of the L0 pass
};

// Surveys one entry from its stored bytes, as repair_entry_stream would
// read them, without levels, budget or outputs. entry.file_size bounds what
// decompression may produce, and data that passes both checks at another
// length makes the entry unreadable, as the repair then fails it with a size
// mismatch. When l0 is given it receives the L0 result as the pass makes it:
// for a BCH entry the decoded blocks as decoded and the failed ones as
// stored, without a BCH layer the inner bytes; it receives nothing when the
// sizes disagree. 0, or kRepairReadFailed when the stored bytes could not be
// read.
int repair_survey(const ByteSource& stored, const StoredEntry& entry, DamageMap& map,
                  ByteSink* l0 = nullptr);

const char* check_verdict_name(CheckVerdict v);    // "unchecked", "ok", "mismatch"
// "clean", "repaired-at-L0", "needs-soft-repair", "needs-L4", "unreadable"
const char* survey_verdict_name(SurveyVerdict v);
