// Suspect-bit search: positions of a failed block that are likely in error,
// for the Chase decoders to flip first. They come from the hard decoder's own
// (failed) answer P1, from a second answer P2 on the block with P1 flipped,
// and from the neighbours of P1, each position listed once.
#include <algorithm>
#include <cstring>
#include <memory>

#include "bch/bch.h"
#include "bch/chase_common.h"

namespace {

// Room for the largest answer of bch_error_positions: it writes at most
// kBchMaxT positions.
constexpr int kAnswerRoom = kBchMaxT;

struct SuspectList {
  uint64_t* entries;
  int cap;
  int count;
};

void append(SuspectList& list, uint64_t p) {
  if (list.count < list.cap && !bch_soft::listed(list.entries, list.count, p))
    list.entries[list.count++] = p;
}

}  // namespace

int bch_soft::second_answer(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                            const uint64_t* p1, int n1, uint64_t* p2) {
  std::unique_ptr<uint8_t[]> copy(try_alloc<uint8_t>(size));
  if (!copy) return -1;
  std::memcpy(copy.get(), block, size);
  for (int i = 0; i < n1; ++i) bch_soft::flip_bit(copy.get(), p1[i]);
  return bch_error_positions(copy.get(), size, len, codec, p2);
}

/**
 * bch_suspect_search - likely error positions of a failed block
 * @block, @size, @len: the block (read only)
 * @codec: the context of its code (or @code: the row, whose tables are
 *         built for this call)
 * @suspects, @cap: the list and its capacity
 *
 * Returns the number of distinct positions (below N) written: the hard
 * answer P1, then P2, then the neighbours q - 1, q + 1 of P1. 0 for a
 * codeword, a block without any answer, or missing arguments.
 */
int bch_suspect_search(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                       uint64_t* suspects, int cap) {
  if (suspects == nullptr || block == nullptr || cap <= 0) return 0;
  uint64_t p1[kAnswerRoom];
  uint64_t p2[kAnswerRoom];
  const int n1 = bch_error_positions(block, size, len, codec, p1);
  if (n1 <= 0) return 0;
  // A codeword, no answer or no memory for the copy: no P2.
  const int n2 = std::max(0, bch_soft::second_answer(block, size, len, codec, p1, n1, p2));

  const uint64_t N = bch_soft::code_bits(len, codec.code);
  SuspectList list{suspects, cap, 0};
  for (int i = 0; i < n1; ++i) append(list, p1[i]);
  for (int i = 0; i < n2; ++i) append(list, p2[i]);
  for (int i = 0; i < n1; ++i) {
    if (p1[i] > 0) append(list, p1[i] - 1);
    if (p1[i] + 1 < N) append(list, p1[i] + 1);
  }
  return list.count;
}

int bch_suspect_search(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                       uint64_t* suspects, int cap) {
  std::unique_ptr<BchCodec> codec = bch_codec_new(code);
  return codec ? bch_suspect_search(block, size, len, *codec, suspects, cap) : 0;
}
