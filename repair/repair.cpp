// repair_entry: strips the layers of one stored payload and searches for the
// payload that passes both integrity checks, escalating from L0 (hard decoding
// of every BCH block) through L1 (list decoder and Chase-1), L2 (Chase-2) to
// L3 (pairs of kept candidates across two failed blocks), under the entry's
// wall-clock budget and the caller's highest level.
//
// The engine streams. The L0 pass reads the stored bytes in chunks, removes
// the Reed-Solomon layer codeword by codeword, hard-decodes each block and
// feeds the payload to the CRC-16 and, while every block so far decoded, to
// the running verification (decompression, SHA-256, the sink). The whole-
// payload check of L0 is therefore settled when the pass ends: its CRC and
// its verification are those of the assembled L0 result, taken on the fly.
//
// Candidate trials never assemble a payload just to reject it: the CRC-16 is
// affine over GF(2), so the CRC of the L0 result with one or two block regions
// replaced follows from the CRC of the L0 result and the CRC registers of the
// old and new regions advanced over the bytes after each region. Only a
// candidate whose CRC matches costs a pass over the stored bytes, which
// rebuilds the payload block by block and verifies it. The counters, stages
// and the accepted candidate are those of checking every assembled payload in
// full.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "base/clock.h"
#include "base/progress.h"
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

// Payload bytes gathered before one CRC and hashing step.
constexpr uint64_t kPassBuffer = uint64_t{256} << 10;
// Blocks decoded one by one, untested, after a run in which fewer than half
// of the blocks were codewords.
constexpr uint64_t kRunTestPause = 256;

int clamp_int(uint64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// A reader failure: an undecodable codeword ends the entry with stage "rs";
// anything else means the stored bytes could not be read.
int stored_failure(EngineState& e, const InnerReader& r) {
  if (r.failure == kInnerRsFailed) {
    repair_stats_set_stage(*e.stats, "rs");
    e.stats->total_seconds = now_seconds() - e.t0;
    return -1;
  }
  return kRepairReadFailed;
}

void rs_stage_done(EngineState& e, const InnerReader& r) {
  if (e.p != 0) e.stats->rs_corrected = clamp_int(r.corrected);
}

void hand_out(EngineState& e) { *e.out_len = e.check.data_len; }

// Path without a BCH layer: the inner bytes are the payload; one candidate.
int repair_plain(EngineState& e) {
  RepairStats& st = *e.stats;
  const double start = now_seconds();
  InnerReader& r = e.pass_reader;
  inner_reader_init(r, e.stored, e.inner_size, e.p, std::min(kStreamChunk, e.payload_size));
  payload_check_start(e.check, e.compression, e.sha256, e.max_data_len, e.sink);
  uint16_t crc = 0xFFFF;
  for (uint64_t pos = 0; pos < e.payload_size;) {
    const uint64_t n = std::min(kStreamChunk, e.payload_size - pos);
    const uint8_t* bytes = inner_reader_take(r, n);
    if (bytes == nullptr) return stored_failure(e, r);
    crc = crc16_update(crc, {bytes, n});
    payload_check_feed(e.check, {bytes, n});
    if (e.l0_sink) sink_write(*e.l0_sink, {bytes, n});
    pos += n;
    progress_data(e.check.data_len);
    progress_payload(pos);
  }
  rs_stage_done(e, r);
  st.cands += 1;
  if (crc != e.crc16) {
    st.crc_rejects += 1;
    repair_stats_set_stage(st, "crc");
    st.level_seconds[0] = now_seconds() - start;
    st.total_seconds = now_seconds() - e.t0;
    return -1;
  }
  const bool verified = payload_check_finish(e.check);
  st.level_seconds[0] = now_seconds() - start;
  if (!verified) {
    st.sha_rejects += 1;
    repair_stats_set_stage(st, "sha");
    st.total_seconds = now_seconds() - e.t0;
    return -1;
  }
  hand_out(e);
  st.level = 0;
  st.bch_corrected = 0;
  repair_stats_set_stage(st, "ok");
  st.total_seconds = now_seconds() - e.t0;
  return 0;
}

// Flips the listed bits of a block's data region (bit 0 is the first byte's
// high bit).
void apply_flips(uint8_t* region, const uint32_t* flips, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k)
    region[flips[k] / 8] ^= static_cast<uint8_t>(0x80u >> (flips[k] % 8));
}

// Block i's L0 decoding from the log (i < e.l0_logged), the log's read
// position at `at`, which moves past block i's record.
bool logged_block_data(const EngineState& e, uint64_t i, const uint8_t* inner,
                       const BlockSpan& b, uint8_t* region, int* corrected, size_t& at) {
  if (b.data_length != 0) std::memcpy(region, inner, b.data_length);
  const std::vector<uint32_t>& log = e.l0_log;
  if (at >= log.size() || log[at] != i) return true;  // a codeword
  const uint32_t fixed = log[at + 1], n = log[at + 2];
  apply_flips(region, log.data() + at + 3, n);
  at += 3 + n;
  if (fixed == kL0LogFailed) return false;
  *corrected = static_cast<int>(fixed);
  return true;
}

// Hard-decodes block i into region as l0_block_data does and appends its
// decoding to the log from the decoder's own error positions (no compare of
// the bytes), or ends the log there when it is full.
bool l0_block_logged(EngineState& e, uint64_t i, const uint8_t* inner, const BlockSpan& b,
                     uint8_t* region, int* corrected) {
  if (copies_cover_block(e, b)) {
    e.keep_l0_log = false;
    return l0_block_data(e, inner, b, region, corrected);
  }
  uint64_t pos[kBchMaxT];
  int fixed = 0;
  const bool decoded = bch_decode_block_positions(inner, b.stored_length, b.data_length,
                                                  *e.codec, region, &fixed, pos) == 0;
  if (!decoded && b.data_length != 0) std::memcpy(region, inner, b.data_length);
  if (decoded) *corrected = fixed;
  if (decoded && fixed == 0) {
    e.l0_logged = i + 1;
    return decoded;
  }
  // Ascending, so the data positions are a prefix.
  const uint64_t data_bits = 8 * b.data_length;
  const int nd = decoded ? static_cast<int>(std::lower_bound(pos, pos + fixed, data_bits) - pos) : 0;
  std::vector<uint32_t>& log = e.l0_log;
  if (log.size() + 3 + static_cast<size_t>(nd) > kL0LogWords) {
    e.keep_l0_log = false;
    return decoded;
  }
  log.push_back(static_cast<uint32_t>(i));
  log.push_back(decoded ? static_cast<uint32_t>(fixed) : kL0LogFailed);
  log.push_back(static_cast<uint32_t>(nd));
  for (int k = 0; k < nd; ++k) log.push_back(static_cast<uint32_t>(pos[k]));
  e.l0_logged = i + 1;
  return decoded;
}

// The first of the assignments (in ascending block order) at block i or
// after it.
const Assignment* first_assignment_from(const Assignment* as, int count, uint64_t i) {
  return std::lower_bound(as, as + count, i,
                          [](const Assignment& x, uint64_t blk) { return x.block < blk; });
}

// The data bytes a pass puts in block i's region: an assigned candidate
// (found by bisection: the assignments are in ascending block order; one
// given as flips is written into the region), or the L0 result (decoded, or
// the stored data bytes of a failed block; from the log where it covers the
// block), which is written straight into the region.
const uint8_t* pass_block_data(EngineState& e, const Assignment* as, int count, uint64_t i,
                               const uint8_t* inner, const BlockSpan& b, uint8_t* region,
                               int* corrected, bool* decoded, bool* assigned, size_t& log_at,
                               bool logging, bool codeword) {
  const Assignment* a = first_assignment_from(as, count, i);
  const bool logged = i < e.l0_logged;
  if (a != as + count && a->block == i) {
    *assigned = true;
    if (logged && log_at < e.l0_log.size() && e.l0_log[log_at] == i)
      log_at += 3 + e.l0_log[log_at + 2];
    if (a->data != nullptr) return a->data;
    if (b.data_length != 0) std::memcpy(region, inner, b.data_length);
    apply_flips(region, a->flips, a->flip_count);
    return region;
  }
  if (logged) {
    *decoded = logged_block_data(e, i, inner, b, region, corrected, log_at);
    return region;
  }
  if (codeword) {  // known from the pass's test of a run of blocks: nothing to decode
    if (logging && e.keep_l0_log) e.l0_logged = i + 1;
    *decoded = true;
    *corrected = 0;
    return inner;
  }
  if (logging && e.keep_l0_log)
    *decoded = l0_block_logged(e, i, inner, b, region, corrected);
  else
    *decoded = l0_block_data(e, inner, b, region, corrected);
  return region;
}

// Population count of one word without a popcount instruction (the build
// targets plain x86-64, where std::popcount becomes a library call).
inline uint64_t word_bits(uint64_t v) {
  v -= (v >> 1) & 0x5555555555555555u;
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return (v * 0x0101010101010101u) >> 56;
}

// The number of bits in which two byte strings of length n differ.
uint64_t differing_bits(const uint8_t* a, const uint8_t* b, uint64_t n) {
  uint64_t bits = 0, k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    bits += word_bits(x ^ y);
  }
  for (; k < n; ++k) bits += word_bits(static_cast<uint64_t>(a[k] ^ b[k]));
  return bits;
}

// bch_corrected of one block: the bits in which the BCH encoding of its new
// data differs from its inner bytes. False when the encoding cannot be
// produced or has another length.
bool recount_block(EngineState& e, const uint8_t* data, const uint8_t* inner, const BlockSpan& b,
                   uint64_t& bits) {
  uint8_t* enc = e.encode_buf.data();
  if (bch_encode_payload(data, b.data_length, *e.codec, enc) != b.stored_length) return false;
  bits += differing_bits(enc, inner, b.stored_length);
  return true;
}

// The same count for a block that kept its hard decoding: the encoding of
// the decoded data is the corrected codeword with zero pad bits, so it
// differs from the inner bytes in the corrected bits and in the stored pad
// bits of the last parity byte.
uint64_t decoded_block_bits(const EngineState& e, const uint8_t* inner, const BlockSpan& b,
                            int corrected) {
  const unsigned pad = static_cast<unsigned>(8 * e.parity_bytes - e.code->parity_bits);
  const unsigned last = inner[b.stored_length - 1];
  return static_cast<uint64_t>(corrected) + word_bits(last & ((1u << pad) - 1));
}

// The L0 block pass and, when every block decoded, the whole-payload check:
// 0 recovered, 1 work left for the soft levels (the deadline is set), -1
// failed, kRepairReadFailed.
int repair_bch_l0(EngineState& e) {
  RepairStats& st = *e.stats;
  const double level_start = now_seconds();
  PassResult l0;
  if (payload_pass(e, PassKind::l0, nullptr, 0, l0) != 0) return stored_failure(e, e.pass_reader);
  rs_stage_done(e, e.pass_reader);
  e.l0_crc = l0.crc;
  st.blocks_total = clamp_int(e.block_count);
  st.blocks_failed = clamp_int(e.failed);

  if (e.failed > 0) {
    e.all_blocks = false;
    e.work_count = e.failed;
    e.keep_lists = true;
    // No whole-payload check with a failed block: L0 was the block pass.
    st.level_seconds[0] = now_seconds() - level_start;
  } else {
    e.all_blocks = true;
    e.work_count = e.block_count;
    st.cands += 1;
    if (l0.crc == e.crc16) {
      if (payload_check_finish(e.check)) {
        hand_out(e);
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
    st.level_seconds[0] = now_seconds() - level_start;
  }
  e.deadline = e.t0 + e.budget;
  return 1;
}

}  // namespace

BlockSpan block_span(const EngineState& e, uint64_t i) {
  BlockSpan b;
  b.data_offset = i * e.data_bytes;
  b.data_length = std::min(e.data_bytes, e.payload_size - b.data_offset);
  b.stored_offset = i * (e.data_bytes + e.parity_bytes);
  b.stored_length = b.data_length + e.parity_bytes;
  return b;
}

bool l0_block_data(const EngineState& e, const uint8_t* inner, const BlockSpan& b, uint8_t* out,
                   int* corrected) {
  if (copies_cover_block(e, b)) return copies_block_data(e, inner, b, out, corrected);
  int fixed = 0;
  if (bch_decode_block(inner, b.stored_length, b.data_length, *e.codec, out, &fixed) == 0) {
    if (corrected) *corrected = fixed;
    return true;
  }
  if (b.data_length != 0) std::memcpy(out, inner, b.data_length);
  return false;
}

int payload_pass(EngineState& e, PassKind kind, const Assignment* as, int count,
                 PassResult& out) {
  InnerReader& r = e.pass_reader;
  inner_reader_init(r, e.stored, e.inner_size, e.p, e.data_bytes + e.parity_bytes);
  if (kind == PassKind::l0) {
    e.failed = 0;
    e.failed_blocks.clear();
    e.l0_corrected = 0;
    e.l0_log.clear();
    e.l0_logged = 0;
  }
  size_t log_at = 0;
  bool feeding = kind != PassKind::crc;
  const bool recount = kind == PassKind::verify;
  uint64_t corrected_total = 0;
  uint64_t blocks = 0, gathered = 0, passed = 0;
  out = PassResult{};
  // A marked verification pass may start at a mark of an earlier one (the
  // check was put back there by the caller); it records a mark at each
  // assigned block from there on.
  const bool marking = kind == PassKind::verify && e.marking;
  uint64_t first = 0;
  size_t next_mark = 0;
  bool mark_more = true;
  if (marking && e.resume_mark < e.marks.size()) {
    const EngineState::PassMark& m = e.marks[e.resume_mark];
    first = m.block;
    log_at = m.log_at;
    out.recount = m.recount;
    out.recount_ok = m.recount_ok;
    inner_reader_seek(r, block_span(e, first).stored_offset);
    e.marks.resize(e.resume_mark);
  } else if (marking) {
    e.marks.clear();
  }
  if (marking) next_mark = static_cast<size_t>(first_assignment_from(as, count, first) - as);
  // Blocks the pass would decode from their inner bytes alone are first
  // tested as codewords in runs of up to 32 of those already buffered: bit
  // j - run_at of run_mask for block j in [run_at, run_end). The test of
  // several blocks side by side costs a fraction of one decode's start each.
  // Where most blocks of a run fail the test (a badly damaged stretch), it
  // only adds to their decodes, so testing pauses for kRunTestPause blocks.
  const bool run_tests = e.stored.copies == nullptr;
  const uint64_t full_stored = e.data_bytes + e.parity_bytes;
  uint64_t run_at = 0, run_end = 0, tests_from = 0;
  uint32_t run_mask = 0;
  // Payload offset of pass_buf[0]. The bytes go on in pieces that end at
  // multiples of kPassBuffer in the payload: a file sink then gets whole
  // aligned chunks, which the page cache takes in large folios (a third
  // cheaper to write than chunks of whole blocks); the part of the last
  // block past the boundary waits at the front of the buffer.
  uint64_t buf_at = block_span(e, first).data_offset;
  auto flush = [&](bool all) {
    uint64_t n = gathered;
    if (!all) {
      const uint64_t end = buf_at + gathered;
      n = end - end % kPassBuffer - buf_at;
    }
    passed += n;
    // A verification pass follows a CRC-16 already known to match (by
    // linearity, or from a crc pass): only the SHA-256 decides there.
    if (kind != PassKind::verify) out.crc = crc16_update(out.crc, {e.pass_buf.data(), n});
    if (feeding) payload_check_feed(e.check, {e.pass_buf.data(), n});
    if (kind == PassKind::l0) {
      progress_data(e.check.data_len);
      progress_payload(passed);
    } else {
      progress_tick();
    }
    if (kind == PassKind::l0 && e.l0_sink) sink_write(*e.l0_sink, {e.pass_buf.data(), n});
    const uint64_t rest = gathered - n;
    if (rest != 0) std::memmove(e.pass_buf.data(), e.pass_buf.data() + n, rest);
    buf_at += n;
    gathered = rest;
    blocks = rest != 0 ? 1 : 0;
  };
  for (uint64_t i = first; i < e.block_count; ++i) {
    const BlockSpan b = block_span(e, i);
    if (marking && next_mark < static_cast<size_t>(count) && as[next_mark].block == i) {
      ++next_mark;
      if (blocks != 0) flush(true);
      // marks[k] stays the mark of as[k]: after one that cannot be taken
      // none follows.
      if (mark_more && e.marks.size() < kPassMarksMax) {
        e.marks.push_back({i, log_at, out.recount, out.recount_ok, {}});
        if (!payload_check_mark(e.check, e.marks.back().check)) {
          e.marks.pop_back();
          mark_more = false;
        }
      }
    }
    if (run_tests && i >= run_end && i >= tests_from && i >= e.l0_logged) {
      const std::span<const uint8_t> view = inner_reader_buffered(r);
      // Whole blocks only: the last one may be shorter.
      const uint64_t n = std::min({uint64_t{32}, view.size() / full_stored, e.block_count - 1 - i});
      run_at = i;
      run_end = i + std::max<uint64_t>(n, 1);
      run_mask = n >= 2 ? bch_codeword_mask(view.data(), full_stored, e.data_bytes,
                                            static_cast<int>(n), *e.codec)
                        : 0;
      if (n >= 2 && 2 * word_bits(run_mask) < n)
        tests_from = run_end + kRunTestPause;
    }
    const bool codeword = i < run_end && ((run_mask >> (i - run_at)) & 1) != 0;
    const uint8_t* inner = inner_reader_take(r, b.stored_length);
    if (inner == nullptr) {
      if (marking) e.marks.clear();
      return -1;
    }
    int corrected = 0;
    bool decoded = false, assigned = false;
    uint8_t* region = e.pass_buf.data() + gathered;
    const uint8_t* data =
        pass_block_data(e, as, count, i, inner, b, region, &corrected, &decoded, &assigned,
                        log_at, kind == PassKind::l0, codeword);
    if (kind == PassKind::l0) {
      if (decoded) {
        corrected_total += static_cast<uint64_t>(corrected);
      } else {
        e.failed += 1;
        e.failed_blocks.push_back(i);
        feeding = false;  // no whole-payload check with a failed block
      }
    } else if (recount && out.recount_ok) {
      if (decoded && !e.full_recount)
        out.recount += decoded_block_bits(e, inner, b, corrected);
      else
        out.recount_ok = recount_block(e, data, inner, b, out.recount);
    }
    if (data != region && b.data_length != 0) std::memcpy(region, data, b.data_length);
    gathered += b.data_length;
    ++blocks;
    if ((buf_at % kPassBuffer) + gathered >= kPassBuffer) flush(false);
  }
  if (blocks != 0) flush(true);
  if (kind == PassKind::l0) e.l0_corrected = clamp_int(corrected_total);
  return 0;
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
  for (CandidateList& list : e.lists) candidate_list_clear(list, e.candidate_bytes);
  return -1;
}

void engine_setup(EngineState& e, RepairStats& st, const StoredEntry& entry, int max_level,
                  double budget, ByteSink& sink, uint64_t* data_len) {
  e.stats = &st;
  e.compression = entry.compression;
  e.sha256 = entry.sha256;
  e.max_data_len = entry.file_size;
  e.payload_size = entry.payload_size;
  e.crc16 = entry.crc16;
  e.max_level = max_level;
  e.budget = budget;
  e.sink = &sink;
  e.out_len = data_len;
  e.t0 = now_seconds();
}

int engine_run_l0(EngineState& e, const ByteSource& stored, const StoredEntry& entry) {
  RepairStats& st = *e.stats;
  e.stored = stored;
  const bool has_bch = entry.has_bch;
  if (has_bch) {
    e.code = bch_code_find(entry.bch_code);
    if (e.code == nullptr) return -1;
  }
  // The layer sizes saturate at kSizeOverflow, which no stored length equals.
  const uint64_t inner_size = has_bch ? bch_encoded_size(e.payload_size, *e.code)
                                      : e.payload_size;
  if (entry.rs_level != 0) {
    e.p = rs_parity_symbols(entry.rs_level);
    const uint64_t rs_size = inner_size == kSizeOverflow ? kRsSizeOverflow
                                                         : rs_encoded_size(inner_size, e.p);
    if (rs_size == kRsSizeOverflow || rs_size != stored.size) {
      repair_stats_set_stage(st, "len");
      return -1;
    }
  } else if (inner_size == kSizeOverflow || stored.size != inner_size) {
    repair_stats_set_stage(st, "len");
    return -1;
  }
  e.inner_size = inner_size;
  e.layout_ok = true;
  // Compressed data is shown against the file size when it is known.
  progress_sizes(e.payload_size,
                 e.compression != 0 && e.max_data_len != UINT64_MAX ? e.max_data_len : 0);
  if (!has_bch) return repair_plain(e);
  // With copies or erasures a codeword that decodes from none of them still
  // hands its bytes to the blocks, which try each copy again.
  if (stored.copies != nullptr && e.p != 0)
    e.pass_reader.rs_failed = e.block_reader.rs_failed = &e.rs_failed;

  e.codec = bch_codec_new(*e.code);
  if (!e.codec) return -1;
  e.data_bytes = bch_block_data_bytes(*e.code);
  e.parity_bytes = bch_block_stored_size(0, *e.code);
  e.block_count = e.payload_size == 0 ? 1 : (e.payload_size - 1) / e.data_bytes + 1;
  e.block_buf.assign(std::max<uint64_t>(e.data_bytes, 1), 0);
  // Room for the bytes up to the next chunk boundary and one block past it.
  e.pass_buf.assign(std::min(kPassBuffer + e.data_bytes, e.block_count * e.data_bytes), 0);
  // L4 verifies a survivor by a whole pass; a block's decoding corrects at
  // most t bits, so one record takes 3 + 32 words at most.
  e.keep_l0_log = e.max_level >= 4 && stored.copies == nullptr && e.block_count < UINT32_MAX;
  if (e.keep_l0_log) e.l0_log.reserve(kL0LogWords + 3 + 32);
  payload_check_start(e.check, e.compression, e.sha256, e.max_data_len, e.sink);
  return repair_bch_l0(e);
}

int repair_entry_stream(const ByteSource& stored, const StoredEntry& entry, int max_level,
                        double budget, ByteSink& sink, uint64_t* data_len, RepairStats* stats,
                        TrialCrc trials) {
  RepairStats scratch;
  RepairStats& st = stats != nullptr ? *stats : scratch;
  repair_stats_reset(st);
  if (data_len == nullptr) return -1;
  *data_len = 0;
  if (!(budget > 0)) budget = kDefaultBudgetSeconds;
  if (entry.rs_level > 4) return -1;

  EngineState e;
  engine_setup(e, st, entry, max_level, budget, sink, data_len);
  e.reference_trials = trials == TrialCrc::full_payload;
  const int rc = engine_run_l0(e, stored, entry);
  if (rc != 1) return rc;
  if (e.max_level <= 0) return engine_failure_exit(e);
  return repair_soft_levels(e);
}

int repair_entry(const uint8_t* stored, uint64_t stored_len, const StoredEntry& entry,
                 int max_level, double budget, std::vector<uint8_t>* data, uint64_t* data_len,
                 RepairStats* stats, TrialCrc trials) {
  RepairStats scratch;
  RepairStats& st = stats != nullptr ? *stats : scratch;
  if (stored == nullptr || data == nullptr || data_len == nullptr) {
    repair_stats_reset(st);
    return -1;
  }
  data->clear();
  ByteSink sink;
  sink.memory = data;
  const int rc = repair_entry_stream(source_from_memory({stored, stored_len}), entry, max_level,
                                     budget, sink, data_len, &st, trials);
  if (rc != 0) {
    data->clear();
    *data_len = 0;
  }
  return rc == 0 ? 0 : -1;
}
