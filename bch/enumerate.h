// Complete enumeration of the codewords near one block: every codeword of the
// block's code whose error pattern against the stored block has weight
// exactly t + 1, t + 2 or t + 3 and lies inside the block, given as that
// pattern (code positions, ascending). Built on the flip maps of the Chase
// sweeps: the map of a word lists every codeword at distance t + 1 from it,
// so the block's own map gives the t + 1 words, the map of the block with
// one anchor flipped gives the t + 2 words through that anchor, and with two
// anchors flipped the t + 3 words. Where a map cannot decide, the anchor's
// partners are tried one by one with the trial core instead.
#pragma once

#include <cstdint>
#include <vector>

#include "bch/bch.h"

// Error patterns of the words found, each ascending; word k is
// positions[ends[k - 1] .. ends[k]) (from 0 for k = 0).
struct BchWordList {
  std::vector<uint32_t> positions;
  std::vector<uint32_t> ends;
  size_t size() const { return ends.size(); }
  uint32_t begin_of(size_t k) const { return k == 0 ? 0 : ends[k - 1]; }
};

// What one enumeration did.
struct BchEnumStats {
  uint64_t anchors_done = 0;  // anchors (t + 2) or pairs (t + 3) whose partners were all examined
  uint64_t maps = 0;          // flip maps built
  uint64_t trials = 0;        // partner trials run where a map could not decide
  bool complete = false;      // every anchor asked for was examined
};

// Appends to out every codeword at distance exactly t + extra (extra 1, 2 or
// 3) from the block whose pattern lies inside the block and which is found:
//  - extra 1: every such codeword (anchors ignored);
//  - extra 2: those through at least one of the anchor positions given
//    (anchors null: every code position, so every such codeword);
//  - extra 3: those through at least two of the anchors (null: every pair).
// Words already in out are not added again. The clock is read every 16
// anchors; past the deadline (a now_seconds() reading, negative: none) the
// search stops with complete false. Returns 1 when every anchor was
// examined, 0 when the deadline or max_words (words in out) stopped it, -1
// for a size mismatch, an extra outside 1..3 or no memory. Uses the codec's
// field and soft buffers (one user at a time, as for the Chase decoders).
int bch_words_at(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec, int extra,
                 const uint64_t* anchors, uint64_t anchor_count, double deadline,
                 size_t max_words, BchWordList& out, BchEnumStats* stats);
// The complete extra 2 search cut by the words' lowest position: every
// codeword at distance exactly t + 2 whose lowest position lies in
// [from, to), so that consecutive ranges covering 0..N give what
// bch_words_at gives with every position an anchor. Returns as it does.
int bch_words_t2_lowest(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                        uint64_t from, uint64_t to, double deadline, size_t max_words,
                        BchWordList& out, BchEnumStats* stats);

// The pattern of the codeword whose data bytes are data against the block
// (size = len + parity bytes): every differing code position, ascending.
// -1 on a size mismatch or no memory, else the pattern's weight.
int bch_pattern_of_data(const uint8_t* block, uint64_t size, uint64_t len, const BchCodec& codec,
                        const uint8_t* data, std::vector<uint32_t>& pattern);
