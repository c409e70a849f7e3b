// Engine state shared by the entry flow (repair.cpp) and the soft levels
// (levels.cpp). Internal to the repair subsystem.
//
// The engine never holds an entry's stored bytes, inner bytes or payload
// whole. The L0 pass streams the blocks once; every later need of the L0
// result is met again from the stored bytes: one block at a time for the
// soft decoders, and one sequential pass (payload_pass) for the whole-payload
// CRC of the reference trials and for the verification of a CRC survivor.
// What stays in memory is block-sized or bounded: the failed-block indices,
// the candidate lists with the CRC register of each visited block's L0
// region, the reading and hashing buffers, and for L4 a bounded log of the
// L0 decodings' changed bits, so that its passes need not decode again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/alloc.h"
#include "bch/bch.h"
#include "payload/payload.h"
#include "repair/repair.h"

struct BchCode;

// One BCH block of the entry: where its data sits in the payload and where
// its stored bytes (data then parity) sit in the inner bytes. Blocks are
// uniform except the last, so a span is computed, never stored.
struct BlockSpan {
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  uint64_t stored_offset = 0;
  uint64_t stored_length = 0;
};

// New data bytes for one block's region, with the CRC register (from 0) of
// the region as L0 left it, so the trial CRC follows from linearity. With
// data null, the region is the block's stored data bytes with the data bit
// positions flips[0..flip_count) flipped. A pass takes several assignments
// in ascending block order.
struct Assignment {
  uint64_t block;
  const uint8_t* data;
  uint16_t old_crc;
  const uint32_t* flips = nullptr;
  uint32_t flip_count = 0;
};

struct EngineState {
  RepairStats* stats = nullptr;
  // Inputs.
  ByteSource stored;
  int p = 0;  // Reed-Solomon parity symbols per codeword; 0: no outer layer
  uint64_t inner_size = 0;
  int compression = 0;
  const uint8_t* sha256 = nullptr;
  uint64_t max_data_len = UINT64_MAX;  // decompression bound of a candidate
  uint64_t payload_size = 0;
  uint16_t crc16 = 0;
  int max_level = 0;
  double budget = 0;
  const BchCode* code = nullptr;
  std::unique_ptr<BchCodec> codec;  // the tables of code, built once for the entry
  uint64_t data_bytes = 0;    // D
  uint64_t parity_bytes = 0;  // P
  uint64_t block_count = 0;
  // Outputs.
  ByteSink* sink = nullptr;
  uint64_t* out_len = nullptr;
  // L0 outcome.
  int l0_corrected = 0;
  uint16_t l0_crc = 0;  // CRC-16 of the L0 result (failed regions: stored data bytes)
  uint64_t failed = 0;
  std::vector<uint64_t> failed_blocks;  // ascending
  bool all_blocks = false;              // the work list is every block
  uint64_t work_count = 0;
  // Per work-list position visited so far (position 0 only when the lists
  // are not kept): the candidate list and the CRC register of the L0 region.
  std::vector<CandidateList> lists;
  std::vector<uint16_t> old_crc;
  uint64_t candidate_bytes = 0;
  bool keep_lists = false;
  // Streaming machinery, built once per call.
  InnerReader block_reader;       // single blocks for the soft levels
  InnerReader pass_reader;        // sequential passes
  PayloadCheck check;             // the running verification
  std::vector<uint8_t> pass_buf;    // payload bytes gathered per CRC and hashing step
  std::vector<uint8_t> encode_buf;  // one block's re-encoding (verification passes)
  bool reference_trials = false;    // TrialCrc::full_payload
  bool full_recount = false;        // re-encode every block, not only the changed ones
  std::vector<uint8_t> block_buf;   // one block's data bytes
  // Several copies (stored.copies): the soft levels' block and its erased
  // bits; with an outer layer, the codewords that decoded from no copy
  // (ascending), whose bytes the blocks take from each copy.
  std::vector<uint8_t> copy_block;
  std::vector<uint64_t> copy_erased;
  std::vector<uint64_t> rs_failed;
  bool read_failed = false;  // the stored bytes could not be read again
  bool layout_ok = false;    // the stored length agrees with the layers
  ByteSink* l0_sink = nullptr;  // when set, receives the L0 result as the L0 pass makes it
  // The L0 decodings of blocks 0..l0_logged-1, kept (for L4, whose survivors
  // each cost a pass) so that later passes copy them instead of decoding
  // again: for each such block that failed or corrected a bit, its index,
  // its corrected bits (kL0LogFailed: failed), its data flips n and the n
  // data bit positions; a block not listed was a codeword. Bounded by
  // kL0LogWords.
  bool keep_l0_log = false;
  std::vector<uint32_t> l0_log;
  uint64_t l0_logged = 0;
  // L4's verification passes over an uncompressed payload (marking set): the
  // pass's state at the start of each assigned block, so that a later pass
  // whose assignments agree up to some block starts at its mark
  // (resume_mark; SIZE_MAX: from the first block). At most kPassMarksMax.
  struct PassMark {
    uint64_t block;
    size_t log_at;
    uint64_t recount;
    bool recount_ok;
    PayloadCheckMark check;
  };
  bool marking = false;
  std::vector<PassMark> marks;
  size_t resume_mark = SIZE_MAX;
  // Times.
  double t0 = 0;
  double deadline = 0;
};

inline constexpr size_t kPassMarksMax = 4096;
// Words of l0_log at most (8 MiB): past them the later blocks decode again.
inline constexpr size_t kL0LogWords = size_t{1} << 21;
inline constexpr uint32_t kL0LogFailed = UINT32_MAX;

BlockSpan block_span(const EngineState& e, uint64_t i);
inline uint64_t work_block(const EngineState& e, uint64_t w) {
  return e.all_blocks ? w : e.failed_blocks[w];
}

// What one sequential pass over the blocks does besides taking the CRC-16:
// l0 hard-decodes every block and records failures, feeding the running
// check while no block has failed; crc only takes the CRC of the L0 result
// with the assignments; verify feeds that payload to the running check and
// recounts bch_corrected block by block (re-encoding the assigned and failed
// blocks; a decoded one counts its corrections and its stored pad bits).
enum class PassKind { l0, crc, verify };
struct PassResult {
  uint16_t crc = 0xFFFF;  // not taken by a verify pass
  uint64_t recount = 0;  // bits where the re-encoded blocks differ from the inner bytes
  bool recount_ok = true;
};
// 0, or -1 when the stored bytes failed (the reader's failure tells how).
int payload_pass(EngineState& e, PassKind kind, const Assignment* as, int count,
                 PassResult& out);
// Hard-decodes one block's inner bytes into out (its L0 region): true when it
// decoded, else out holds the stored data bytes. corrected may be null.
bool l0_block_data(const EngineState& e, const uint8_t* inner, const BlockSpan& b, uint8_t* out,
                   int* corrected);

// Blocks from several copies or with erased bytes (copies.cpp), used for
// the blocks copies_cover_block names: with stored.copies set, every block
// when there is no outer layer, else those with bytes in a codeword that
// decoded from no copy (the others hold exact bytes). The L0 decode of a
// block, the block the soft decoders work on (the copies' vote, its
// undecided bits kept in copy_erased), and the suspect list led by them.
bool copies_cover_block(const EngineState& e, const BlockSpan& b);
bool copies_block_data(const EngineState& e, const uint8_t* inner, const BlockSpan& b,
                       uint8_t* out, int* corrected);
const uint8_t* copies_soft_view(EngineState& e, const BlockSpan& b, const uint8_t* inner);
int soft_suspects(const EngineState& e, const uint8_t* block, const BlockSpan& b,
                  uint64_t* suspects, int cap);
// The suspects of a block's inner bytes as read (L4's anchors): with the
// copies, the bits where they disagree or that none holds come first.
int block_suspects(EngineState& e, const BlockSpan& b, const uint8_t* inner, uint64_t* suspects,
                   int cap);

// Fills the inputs and outputs of one call and takes its start time.
void engine_setup(EngineState& e, RepairStats& st, const StoredEntry& entry, int max_level,
                  double budget, ByteSink& sink, uint64_t* data_len);
// The size and outer-layer stage, then the streamed L0 pass and, when every
// block decoded, the whole-payload check (or the single check without a BCH
// layer). 0: recovered at L0, the file data in the sink; 1: the soft levels
// have work (the deadline is set); -1: failed, stage set; kRepairReadFailed.
int engine_run_l0(EngineState& e, const ByteSource& stored, const StoredEntry& entry);
// Runs L1, L2 and L3 as the highest level permits; returns 0 on success.
int repair_soft_levels(EngineState& e);
// L4 (repair/level4.cpp): one candidate for every failed block at once,
// chosen by the CRC-16. 0 recovered (level 4), 1 not recovered, -1 stopped
// on the deadline (budget_hit set), kRepairReadFailed.
int assembly_level(EngineState& e);
// Chooses the failure stage, records the total time, frees the lists; -1.
int engine_failure_exit(EngineState& e);
