// The repair engine: one entry's stored payload in, the verified file data
// out. It strips the Reed-Solomon layer, hard-decodes every BCH block (L0) and
// escalates through Chase-1 (L1), Chase-2 (L2) and cross-block list decoding
// (L3) under a wall-clock budget, accepting only a candidate whose CRC-16 and
// SHA-256 both match.
#pragma once

#include <cstdint>
#include <vector>

#include "payload/payload.h"
#include "payload/stored_entry.h"

// What L4, the assembly across every failed block, did (quarn_inspect's
// salvage with -l 4 only; the repair tool never runs it).
struct Level4Stats {
  int ran = 0;             // 1 when the highest level was 4 and L4 was reached
  double seconds = 0;
  int failed_blocks = 0;   // blocks that failed at L0 and entered the search
  int alternatives = 0;    // blocks decoded with exactly t corrections that joined
  int cands_t1 = 0;        // candidates at distance t + 1, t + 2, t + 3 and beyond
  int cands_t2 = 0;
  int cands_t3 = 0;
  int cands_far = 0;       // list decoder and stored data farther than t + 3
  int capped = 0;          // 1 when candidate or search storage reached its cap
  long combinations = 0;   // L4 choices examined (repair/assembly.h)
  int crc_survivors = 0;
  int sha_rejects = 0;
};

// Per-entry outcome and statistics; no pointers, so it can be reset and
// copied freely. repair_entry resets it before anything else.
struct RepairStats {
  int level = -1;          // accepted level 0..4; -1 on failure
  int rs_corrected = 0;    // symbols fixed by the outer layer
  int bch_corrected = -1;  // bits fixed in the BCH layer; set on success only
  int cands = 0;           // candidates whose CRC-16 was computed
  int crc_rejects = 0;
  int sha_rejects = 0;
  int trials[4] = {};
  int split[4] = {};
  int codewords[4] = {};
  double level_seconds[4] = {};
  double total_seconds = 0;
  int blocks_total = 0;
  int blocks_failed = 0;
  int budget_hit = 0;
  int accelerated = 0;
  char stage[16] = "sha";
  Level4Stats l4;
};

// Every field 0, then level and bch_corrected -1 and stage "sha".
void repair_stats_reset(RepairStats& stats);
void repair_stats_set_stage(RepairStats& stats, const char* stage);

inline constexpr double kDefaultBudgetSeconds = 120.0;

// How a candidate trial takes the CRC-16 of its payload. derived: from the
// changed regions, by the linearity of the register (what both programs use).
// full_payload: the whole payload is rebuilt from the stored bytes and its
// CRC taken in full, and the recount re-encodes every block. Results are the
// same either way, only the cost differs: full_payload is the reference the
// tests and benchmarks hold the shortcut against.
enum class TrialCrc { derived, full_payload };

// The streamed engine on one entry. The stored bytes come from `stored`
// (memory, or an open file read in bounded chunks; its size is what the layers
// are checked against) and the file data of the candidate being verified goes
// to `sink`, which is reset before each verification; neither the stored
// bytes nor the payload nor the file data is ever held whole. 0 when the
// entry was recovered (the sink holds the file data, *data_len its size; a
// failed sink write leaves sink.error set), -1 otherwise (*data_len 0, the
// sink holds nothing of use), kRepairReadFailed when the stored bytes could
// not be read (a file that ended early or a read error). stats may be null.
// entry.file_size bounds what decompressing a candidate may produce: a
// compressed candidate that would expand beyond it cannot be the file and is
// rejected like a digest mismatch.
inline constexpr int kRepairReadFailed = -2;
int repair_entry_stream(const ByteSource& stored, const StoredEntry& entry, int max_level,
                        double budget, ByteSink& sink, uint64_t* data_len, RepairStats* stats,
                        TrialCrc trials = TrialCrc::derived);

// The same engine on stored bytes in memory, with the file data collected in
// *data: 0 when recovered, -1 otherwise (*data empty, *data_len 0).
int repair_entry(const uint8_t* stored, uint64_t stored_len, const StoredEntry& entry,
                 int max_level, double budget, std::vector<uint8_t>* data, uint64_t* data_len,
                 RepairStats* stats, TrialCrc trials = TrialCrc::derived);

// Distinct rejected candidates of one block, kept for L3.
struct CandidateList {
  std::vector<uint8_t> entries;  // count * entry_size bytes, in append order
  int count = 0;
  uint64_t entry_size = 0;
  bool lost = false;  // a new candidate was refused by the byte cap or storage
  bool chase2_complete = false;  // Chase-2 swept the block to its end, below its cap
};
inline constexpr int kCandidateListMax = 64;
inline constexpr uint64_t kCandidateBytesMax = 134217728;  // 128 MiB over all lists

// Appends unless the list is full, the byte cap would be passed, the candidate
// is already listed or storage cannot grow; refusals are silent, those of the
// last two kinds set lost.
void candidate_list_append(CandidateList& list, uint64_t entry_size, const uint8_t* candidate,
                           uint64_t& candidate_bytes);
void candidate_list_clear(CandidateList& list, uint64_t& candidate_bytes);
