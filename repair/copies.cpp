// BCH blocks from several copies of the stored bytes, or from one copy with
// erased ranges (the engine's part of payload/copies.h). Without an outer
// layer the inner bytes are the stored bytes, so a block's bytes sit at the
// same offset in every copy. With one, a codeword that decoded gave exact
// bytes, the same for every copy; only the bytes of the codewords that
// decoded from no copy differ, each copy holding its own stored data bytes
// there. For a block with such bytes (every block without an outer layer):
//   1. the combined bytes (each byte from the first copy holding it), the
//      bits of the bytes no copy holds decoded as erasures; a decoding with
//      at most t / 2 corrections is taken at once;
//   2. each further copy's own bytes, its missing ones from the combined;
//   3. the bitwise vote over the copies holding each byte: the majority of
//      three or more; a tie, and with two copies every disagreement, is an
//      erased bit (then again with zero bytes beside nonzero ones counted
//      as missing);
// and of the decodings, the one whose data bits differ least from the
// copies. The soft levels work on the vote's block with its erased bits as
// first suspects. Every other block is decoded as it comes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "bch/bch.h"
#include "payload/copies.h"
#include "repair/engine.h"

namespace {

// The code positions of the given byte indices, below N.
std::vector<uint64_t> bits_of(const std::vector<uint32_t>& bytes, uint64_t n_bits) {
  std::vector<uint64_t> out;
  for (uint32_t i : bytes)
    for (uint64_t p = 8 * uint64_t{i}; p < 8 * uint64_t{i} + 8 && p < n_bits; ++p) out.push_back(p);
  return out;
}

// With the erased bits, then without them: a map may mark bits that were
// read right, and the plain bound differs from the erasure one.
bool decode(BchCodec& codec, const uint8_t* block, const BlockSpan& b,
            const std::vector<uint64_t>& erased, uint8_t* out, int* corrected) {
  if (!erased.empty() && erased.size() <= 2u * codec.code.t &&
      bch_decode_block_erasures(block, b.stored_length, b.data_length, codec, erased, out,
                                corrected) == 0)
    return true;
  return bch_decode_block(block, b.stored_length, b.data_length, codec, out, corrected) == 0;
}

// Step 3 into block (b.stored_length bytes, the combined bytes on entry)
// from the gathered bytes of every copy: the erased bits come back in
// *erased. Byte by byte; only bytes on which the holders disagree are
// counted bit by bit.
void bit_vote(const CopyBytes& g, uint64_t n_bits, uint8_t* block, std::vector<uint64_t>* erased) {
  const uint64_t len = g.len;
  erased->clear();
  const uint8_t* bytes = g.bytes.data();
  const uint8_t* held = g.held.data();
  const uint64_t n = std::min(len, (n_bits + 7) / 8);
  // The OR, the AND and the count of the holders' bytes, copy after copy
  // over the whole block (loops the compiler vectorises).
  std::vector<uint8_t> acc(2 * n);
  uint8_t* any_one = acc.data();
  uint8_t* all_one = any_one + n;
  std::fill_n(all_one, n, uint8_t{0xFF});
  std::vector<uint32_t> count(n);
  for (size_t c = 0; c < g.copies; ++c) {
    const uint8_t* v = bytes + c * len;
    const uint8_t* h = held + c * len;
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t m = static_cast<uint8_t>(-(h[i] != 0));
      any_one[i] |= v[i] & m;
      all_one[i] &= v[i] | static_cast<uint8_t>(~m);
      count[i] += h[i] != 0;
    }
  }
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t holders = count[i];
    const uint8_t all_or = any_one[i], all_and = all_one[i];
    if (holders == 0) {  // every bit erased, the combined ones kept
      for (uint64_t p = 8 * i; p < 8 * i + 8 && p < n_bits; ++p) erased->push_back(p);
      continue;
    }
    const uint8_t differ = static_cast<uint8_t>(all_or ^ all_and);
    if (differ == 0) {
      block[i] = all_and;
      continue;
    }
    // Only the bits the holders disagree on are counted, in a register; the
    // combined bit stays where the vote ties.
    uint8_t out = static_cast<uint8_t>((block[i] & differ) | all_and);
    for (unsigned k = 0; k < 8 && 8 * i + k < n_bits; ++k) {
      const uint8_t mask = static_cast<uint8_t>(0x80u >> k);
      if (!(differ & mask)) continue;
      uint32_t ones = 0;
      for (size_t c = 0; c < g.copies; ++c)
        ones += held[c * len + i] && (bytes[c * len + i] & mask);
      if (2 * ones == holders) {
        erased->push_back(8 * i + k);
        continue;
      }
      out = static_cast<uint8_t>(2 * ones > holders ? out | mask : out & ~mask);
    }
    block[i] = out;
  }
}

// Bits set in each byte value.
constexpr std::array<uint8_t, 256> kBitCount = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) t[v] = static_cast<uint8_t>(std::popcount(v));
  return t;
}();

// The zero block is a codeword, and what a zero-filled unreadable sector
// leaves; a mostly zero block decodes to it. With other copies at hand a
// decoding to zeros is the last choice.
bool all_zero(const uint8_t* b, uint64_t len) {
  return std::all_of(b, b + len, [](uint8_t v) { return v == 0; });
}

uint64_t code_bits(const EngineState& e, const BlockSpan& b) {
  return 8 * b.data_length + e.code->parity_bits;
}

// A run of a block's inner bytes inside one codeword: its index in the
// block, its stored position, its length, and whether the copies' bytes
// count there (no outer layer, or a codeword that decoded from no copy).
struct Stretch {
  uint64_t at, stored, len;
  bool open;
};

std::vector<Stretch> stretches(const EngineState& e, const BlockSpan& b) {
  if (e.p == 0) return {{0, b.stored_offset, b.stored_length, true}};
  const uint64_t k = kRsCodewordBytes - static_cast<uint64_t>(e.p);
  std::vector<Stretch> out;
  for (uint64_t i = b.stored_offset, end = i + b.stored_length; i < end;) {
    const uint64_t c = i / k, stop = std::min(end, (c + 1) * k);
    out.push_back({i - b.stored_offset, c * kRsCodewordBytes + i % k, stop - i,
                   std::binary_search(e.rs_failed.begin(), e.rs_failed.end(), c)});
    i = stop;
  }
  return out;
}

// Indices in the block of the bytes no copy holds.
std::vector<uint32_t> block_holes(const EngineState& e, const BlockSpan& b) {
  std::vector<uint32_t> out;
  for (const Stretch& s : stretches(e, b)) {
    if (!s.open) continue;
    for (uint32_t i : erased_indices(copies_holes(*e.stored.copies, s.stored, s.len), s.stored,
                                     s.len))
      out.push_back(static_cast<uint32_t>(s.at + i));
  }
  return out;
}

// copies_gather for a block's inner bytes: each copy's own stored bytes
// where they count, the exact inner bytes elsewhere.
int block_gather(const EngineState& e, const BlockSpan& b, const uint8_t* inner, CopyBytes& g) {
  const CopySet& set = *e.stored.copies;
  const uint64_t len = b.stored_length;
  g.copies = set.copies.size();
  g.len = len;
  g.bytes.assign(g.copies * len, 0);
  g.held.assign(g.copies * len, 1);
  const std::vector<Stretch> runs = stretches(e, b);
  std::vector<ErasedRange> missing;
  for (size_t c = 0; c < g.copies; ++c) {
    uint8_t* bytes = g.bytes.data() + c * len;
    for (const Stretch& s : runs) {
      if (!s.open) {
        std::memcpy(bytes + s.at, inner + s.at, s.len);
        continue;
      }
      missing.clear();
      if (copy_read(set.copies[c], s.stored, {bytes + s.at, s.len}, &missing) != 0) return -1;
      for (uint32_t i : erased_indices(missing, s.stored, s.len)) g.held[c * len + s.at + i] = 0;
    }
  }
  return 0;
}

}  // namespace

bool copies_cover_block(const EngineState& e, const BlockSpan& b) {
  if (e.stored.copies == nullptr) return false;
  if (e.p == 0) return true;
  const uint64_t k = kRsCodewordBytes - static_cast<uint64_t>(e.p);
  const uint64_t first = b.stored_offset / k;
  const uint64_t last = (b.stored_offset + std::max<uint64_t>(b.stored_length, 1) - 1) / k;
  const auto it = std::lower_bound(e.rs_failed.begin(), e.rs_failed.end(), first);
  return it != e.rs_failed.end() && *it <= last;
}

bool copies_block_data(const EngineState& e, const uint8_t* inner, const BlockSpan& b,
                       uint8_t* out, int* corrected) {
  const CopySet& set = *e.stored.copies;
  BchCodec& codec = *e.codec;
  const BchCode& code = codec.code;
  const uint64_t n_bits = code_bits(e, b);
  const uint64_t len = b.stored_length, dlen = b.data_length;
  const std::vector<uint64_t> holes = bits_of(block_holes(e, b), n_bits);
  const bool several = set.copies.size() >= 2;
  struct Candidate {
    std::vector<uint8_t> data;
    int fixed = 0;
  };
  std::vector<Candidate> found, zeros;
  auto attempt = [&](const uint8_t* block, const std::vector<uint64_t>& erased) {
    Candidate c;
    c.data.resize(std::max<uint64_t>(dlen, 1));
    if (!decode(codec, block, b, erased, c.data.data(), &c.fixed)) return false;
    (several && all_zero(c.data.data(), dlen) ? zeros : found).push_back(std::move(c));
    return true;
  };
  auto hand_out = [&](const Candidate& c) {
    if (dlen != 0) std::memcpy(out, c.data.data(), dlen);
    if (corrected) *corrected = c.fixed;
    return true;
  };
  // A decoding with few corrections is taken at once: a block beyond t that
  // lands on a wrong codeword almost always takes nearly t of them.
  if (attempt(inner, holes) && !found.empty() && (!several || 2 * found[0].fixed <= code.t))
    return hand_out(found[0]);
  if (several) {
    // Every copy read once: each further copy on its own, its missing bytes
    // taken from the combined ones, and the two votes. With three or more
    // copies the vote is nearly always the block: it comes first and is
    // taken at once with few corrections, sparing the copies' own tries.
    CopyBytes g;
    if (block_gather(e, b, inner, g) == 0) {
      std::vector<uint8_t> word(len);
      std::vector<uint64_t> erased;
      auto vote = [&] {
        std::memcpy(word.data(), inner, len);
        bit_vote(g, n_bits, word.data(), &erased);
        const size_t before = found.size();
        return attempt(word.data(), erased) && found.size() > before &&
               2 * found.back().fixed <= code.t;
      };
      const bool majority = g.copies >= 3;
      if (majority && vote()) return hand_out(found.back());
      for (size_t c = 1; c < g.copies; ++c) {
        for (uint64_t i = 0; i < len; ++i)
          word[i] = g.held[c * len + i] ? g.bytes[c * len + i] : inner[i];
        if (std::memcmp(word.data(), inner, len) != 0) attempt(word.data(), holes);
      }
      const CopyBytes raw = g;
      if (!majority) vote();
      if (copies_zeros_missing(g)) vote();
      // Of the decodings, the one closest to all copies in its data bits.
      const Candidate* best = nullptr;
      uint64_t best_score = UINT64_MAX;
      for (const Candidate& c : found) {
        uint64_t score = 0;
        for (size_t k = 0; k < raw.copies; ++k)
          for (uint64_t i = 0; i < dlen; ++i)
            if (raw.held[k * len + i]) score += kBitCount[raw.bytes[k * len + i] ^ c.data[i]];
        if (score < best_score) best = &c, best_score = score;
      }
      if (best) return hand_out(*best);
    }
  }
  if (!found.empty()) return hand_out(found[0]);
  if (!zeros.empty()) return hand_out(zeros[0]);
  if (dlen != 0) std::memcpy(out, inner, dlen);
  return false;
}

const uint8_t* copies_soft_view(EngineState& e, const BlockSpan& b, const uint8_t* inner) {
  const CopySet& set = *e.stored.copies;
  e.copy_block.assign(inner, inner + b.stored_length);
  CopyBytes g;
  if (set.copies.size() >= 2 && block_gather(e, b, inner, g) == 0) {
    bit_vote(g, code_bits(e, b), e.copy_block.data(), &e.copy_erased);
    return e.copy_block.data();
  }
  e.copy_erased = bits_of(block_holes(e, b), code_bits(e, b));
  return e.copy_block.data();
}

int soft_suspects(const EngineState& e, const uint8_t* block, const BlockSpan& b,
                  uint64_t* suspects, int cap) {
  if (copies_cover_block(e, b))
    return bch_erasure_suspects(block, b.stored_length, b.data_length, *e.codec, e.copy_erased,
                                suspects, cap);
  return bch_suspect_search(block, b.stored_length, b.data_length, *e.codec, suspects, cap);
}

int block_suspects(EngineState& e, const BlockSpan& b, const uint8_t* inner, uint64_t* suspects,
                   int cap) {
  if (!copies_cover_block(e, b))
    return bch_suspect_search(inner, b.stored_length, b.data_length, *e.codec, suspects, cap);
  copies_soft_view(e, b, inner);  // fills copy_erased
  return soft_suspects(e, inner, b, suspects, cap);
}
