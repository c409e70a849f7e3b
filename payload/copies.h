// Several copies of one entry's stored bytes, each with the ranges it could
// not supply (erased by a rescue map, or past its end when it is cut short),
// read as one: a byte comes from the first copy that holds it, and the bytes
// no copy holds are holes, erasures for the decoders. Where a codeword or a
// block fails from the combined bytes, or needs many corrections, each copy
// is tried on its own and then a vote over the copies (the majority of three
// or more; with two, the positions where they disagree as erasures), and the
// decoding closest to all copies is kept.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "payload/mapfile.h"

struct StoredCopy {
  int fd = -1;
  uint64_t offset = 0;  // file position of the entry's stored byte 0 in this copy
  uint64_t size = 0;    // stored bytes present in the file (fewer when it is cut short)
  std::vector<ErasedRange> erased;  // entry-relative, ascending, disjoint
};

// Copy 0 is the archive operand; a set of one copy carries only its erasures.
struct CopySet {
  std::vector<StoredCopy> copies;
};

// [pos, pos + dst.size()) of one copy: the bytes it holds are copied, the
// others are left as they are and listed in *missing (absolute, ascending).
// 0, or -1 when a read fails (errno set; EIO when the file ends early).
int copy_read(const StoredCopy& c, uint64_t pos, std::span<uint8_t> dst,
              std::vector<ErasedRange>* missing);
// The combined bytes of [pos, pos + dst.size()): each byte from the first
// copy that holds it; where none does (the holes, listed in *holes) the
// bytes of copy 0 as stored, or zero past its end.
int copies_read(const CopySet& set, uint64_t pos, std::span<uint8_t> dst,
                std::vector<ErasedRange>* holes);
// The holes of [pos, pos + len) without reading: the bytes no copy holds.
std::vector<ErasedRange> copies_holes(const CopySet& set, uint64_t pos, uint64_t len);
// Indices (relative to begin) of the bytes of [begin, begin + len) inside
// the ranges; ranges ascending.
std::vector<uint32_t> erased_indices(const std::vector<ErasedRange>& ranges, uint64_t begin,
                                     uint64_t len);

// The per-position vote over the copies' bytes of [pos, pos + len): into
// out, with the undecided positions (no copy holds the byte; two holders or
// no strict majority disagree) in *undecided as indices. With one copy the
// combined bytes and the holes.
// With zeros_missing a zero byte counts as not held wherever another copy
// holds a nonzero one: the vote for zero-filled sectors, which otherwise
// outvote or tie with the copy that still has the bytes.
int copies_vote(const CopySet& set, uint64_t pos, uint64_t len, uint8_t* out,
                std::vector<uint32_t>* undecided, bool zeros_missing = false);
// The bytes of [pos, pos + len) of every copy, read once for every use a
// failed codeword or block makes of them: copy c's bytes at bytes[c * len],
// held[c * len + i] whether it holds byte i.
struct CopyBytes {
  size_t copies = 0;
  uint64_t len = 0;
  std::vector<uint8_t> bytes, held;
};
int copies_gather(const CopySet& set, uint64_t pos, uint64_t len, CopyBytes& g);
// Counts a zero byte as not held wherever another copy holds a nonzero one;
// false when that changes nothing.
bool copies_zeros_missing(CopyBytes& g);
// The bytewise vote of copies_vote over gathered bytes.
void copies_vote_bytes(const CopyBytes& g, uint8_t* out, std::vector<uint32_t>* undecided);

// The tries for a word that failed from the combined bytes, or needed many
// corrections, over g, every copy's bytes of it (g.len each): with three or
// more copies the vote first, taken at once when few(decoding); then each
// further copy on its own, its missing bytes from combined, where it differs
// from them; then the vote (with two copies) and the vote with zero bytes
// counted as missing. own(word) and vote(g, word) try a word, adding any
// decoding to found. Returns the decoding in found with the lowest
// score(copies as read, decoding), the first of equals; nullptr when found
// is empty. word holds g.len bytes.
template <class Candidate, class Own, class Vote, class Few, class Score>
const Candidate* copies_closest(CopyBytes& g, const uint8_t* combined, uint8_t* word,
                                std::vector<Candidate>& found, Own own, Vote vote, Few few,
                                Score score) {
  const uint64_t len = g.len;
  auto voted = [&] {
    const size_t before = found.size();
    vote(static_cast<const CopyBytes&>(g), word);
    return found.size() > before && few(found.back());
  };
  const bool majority = g.copies >= 3;
  if (majority && voted()) return &found.back();
  for (size_t c = 1; c < g.copies; ++c) {
    for (uint64_t i = 0; i < len; ++i)
      word[i] = g.held[c * len + i] ? g.bytes[c * len + i] : combined[i];
    if (std::memcmp(word, combined, len) != 0) own(static_cast<const uint8_t*>(word));
  }
  const CopyBytes raw = g;
  if (!majority) voted();
  if (copies_zeros_missing(g)) voted();
  const Candidate* best = nullptr;
  uint64_t best_score = UINT64_MAX;
  for (const Candidate& c : found) {
    const uint64_t s = score(static_cast<const CopyBytes&>(raw), c);
    if (s < best_score) best = &c, best_score = s;
  }
  return best;
}

// One Reed-Solomon codeword of the stored bytes at pos (n data bytes, p
// parity), whose combined bytes and holes are given: decoded from the
// combined bytes with the holes as erasures, taken at once with at most p / 4
// corrections; otherwise also from each further copy on its own and from
// the votes (undecided positions as erasures), keeping the decoding whose
// data bytes differ least from the copies. A decoding to zeros only when no
// other exists. 0 with dst and *corrected filled; -1 when none decodes; -2
// on a read error.
int copies_decode_codeword(const CopySet& set, uint64_t pos, const uint8_t* combined,
                           const std::vector<ErasedRange>& holes, uint64_t n, unsigned p,
                           uint8_t* dst, int* corrected);
