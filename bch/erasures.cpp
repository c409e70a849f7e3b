// Erasure decoding of binary BCH blocks, on top of the hard decoder.
//
// Erased bits are positions whose stored value is unknown (a rescue run
// could not read them, or copies of the archive disagree there). The
// classic binary method: decode once with every erased bit set to 0 and
// once with every erased bit set to 1. With e errors among the other bits
// and f erasures, one of the two fillings is wrong in at most f / 2 erased
// bits, so it holds at most e + f / 2 <= t errors whenever 2e + f <= 2t and
// the hard decoder reaches the transmitted codeword from it. A result is
// kept only when it lies within (2t - f) / 2 bits of the block on the
// unerased positions: two codewords are at least 2t + 1 bits apart, so at
// most one codeword passes that test, and it is the transmitted one whenever
// the bound holds.
//
// Erased bits also lead the suspect list of the Chase decoders: a flip at a
// position known to be unreliable is the likeliest to help.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bch/bch.h"

namespace {

int bit_at(const uint8_t* b, uint64_t p) { return (b[p / 8] >> (7 - p % 8)) & 1; }

void set_bit(uint8_t* b, uint64_t p, int v) {
  const uint8_t mask = static_cast<uint8_t>(0x80u >> (p % 8));
  b[p / 8] = static_cast<uint8_t>(v ? b[p / 8] | mask : b[p / 8] & ~mask);
}

struct Trial {
  bool ok = false;
  uint64_t unerased_diff = 0;  // bits that differ from the block off the erasures
  uint64_t diff = 0;           // every bit that differs
  std::vector<uint8_t> data;
};

// Decodes the block with every erased bit set to `fill` and measures how far
// the codeword reached is from the block as stored.
Trial decode_filled(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                    const std::vector<uint64_t>& erased, const std::vector<bool>& is_erased,
                    int fill) {
  Trial t;
  std::vector<uint8_t> word(block, block + size), codeword(size);
  for (uint64_t p : erased) set_bit(word.data(), p, fill);
  t.data.resize(std::max<uint64_t>(len, 1));
  int corrected = 0;
  if (bch_decode_block(word.data(), size, len, codec, t.data.data(), &corrected) != 0) return t;
  bch_encode_block(t.data.data(), len, *codec.encoder, codeword.data());
  const uint64_t n_bits = 8 * len + codec.code.parity_bits;
  for (uint64_t p = 0; p < n_bits; ++p) {
    if (bit_at(codeword.data(), p) == bit_at(block, p)) continue;
    ++t.diff;
    if (!is_erased[p]) ++t.unerased_diff;
  }
  t.ok = true;
  return t;
}

// The distinct erased positions below N, ascending.
std::vector<uint64_t> usable_erasures(std::span<const uint64_t> erased, uint64_t n_bits) {
  std::vector<uint64_t> v;
  for (uint64_t p : erased)
    if (p < n_bits) v.push_back(p);
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

/**
 * bch_decode_block_erasures - hard decoding with known erased bits
 * @block, @size, @len, @codec: the block and its code's codec, as for
 *                             bch_decode_block
 * @erased: erased code positions; positions at or above N (pad bits, past
 *          the block) are ignored, repeats count once
 * @out: len bytes for the decoded data
 * @corrected: bits changed, erased ones included; may be null
 *
 * Returns 0 when a codeword lies within (2t - f) / 2 bits of the block on
 * its unerased positions (f erased bits), with its data in @out; -1
 * otherwise (also for f > 2t, a size mismatch or no memory), @out then
 * untouched. Without erasures this is bch_decode_block.
 */
int bch_decode_block_erasures(const uint8_t* block, uint64_t size, uint64_t len,
                              BchCodec& codec, std::span<const uint64_t> erased, uint8_t* out,
                              int* corrected) {
  const BchCode& code = codec.code;
  const uint64_t n_bits = 8 * len + code.parity_bits;
  if (size != bch_block_stored_size(len, code)) return -1;
  const std::vector<uint64_t> er = usable_erasures(erased, n_bits);
  if (er.empty()) return bch_decode_block(block, size, len, codec, out, corrected);
  const uint64_t f = er.size(), two_t = 2u * code.t;
  if (f > two_t) return -1;
  std::vector<bool> is_erased(n_bits, false);
  for (uint64_t p : er) is_erased[p] = true;
  const Trial zeros = decode_filled(block, size, len, codec, er, is_erased, 0);
  const Trial ones = decode_filled(block, size, len, codec, er, is_erased, 1);
  const Trial* best = nullptr;
  for (const Trial* t : {&zeros, &ones})
    if (t->ok && 2 * t->unerased_diff + f <= two_t &&
        (best == nullptr || t->unerased_diff < best->unerased_diff))
      best = t;
  if (best == nullptr) return -1;
  if (len != 0) std::memcpy(out, best->data.data(), len);
  if (corrected != nullptr) *corrected = static_cast<int>(best->diff);
  return 0;
}

/**
 * bch_erasure_suspects - a Chase suspect list led by the erased bits
 * @block, @size, @len, @codec: the block and its code's codec
 * @erased: erased code positions (those at or above N are left out)
 * @suspects: room for @cap positions
 *
 * Returns the number written: the distinct erased positions in ascending
 * order, then the positions of bch_suspect_search not already listed.
 */
int bch_erasure_suspects(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                         std::span<const uint64_t> erased, uint64_t* suspects, int cap) {
  if (suspects == nullptr || cap <= 0) return 0;
  const std::vector<uint64_t> er = usable_erasures(erased, 8 * len + codec.code.parity_bits);
  int count = 0;
  for (uint64_t p : er) {
    if (count == cap) return count;
    suspects[count++] = p;
  }
  std::vector<uint64_t> found(static_cast<size_t>(cap));
  const int nf = bch_suspect_search(block, size, len, codec, found.data(), cap);
  for (int i = 0; i < nf && count < cap; ++i)
    if (!std::binary_search(er.begin(), er.end(), found[i])) suspects[count++] = found[i];
  return count;
}

int bch_decode_block_erasures(const uint8_t* block, uint64_t size, uint64_t len,
                              const BchCode& code, std::span<const uint64_t> erased, uint8_t* out,
                              int* corrected) {
  std::unique_ptr<BchCodec> codec = bch_codec_new(code);
  return codec ? bch_decode_block_erasures(block, size, len, *codec, erased, out, corrected) : -1;
}

int bch_erasure_suspects(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                         std::span<const uint64_t> erased, uint64_t* suspects, int cap) {
  std::unique_ptr<BchCodec> codec = bch_codec_new(code);
  return codec ? bch_erasure_suspects(block, size, len, *codec, erased, suspects, cap) : 0;
}
