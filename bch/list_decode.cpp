// Block list decoder: a short list of plausible decodings of one failed block
// from the hard decoder alone. Candidate 0 combines two hard answers (P1 for
// the block, P2 for the block with P1 flipped); the others flip one position
// of a short trial list and hard-decode the result. At most 16 candidates.
// The cost is bounded by counts (two error-position runs, 2t + 2 decodes),
// so the call takes no deadline.
#include <algorithm>
#include <cstring>
#include <memory>

#include "bch/bch.h"
#include "bch/chase_common.h"

namespace {

using bch_soft::listed;

struct ListRun {
  const uint8_t* block;
  uint64_t size;
  uint64_t len;
  BchCodec& codec;
  uint8_t* out;
  int cap;
  int count;
};

// Candidate 0: flipping P1 and then P2 flips exactly the positions in one
// answer but not the other. Kept when the result is a codeword; running out
// of memory only means there is no candidate 0.
void combined_candidate(ListRun& run, const uint64_t* p1, int n1, const uint64_t* p2, int n2) {
  std::unique_ptr<uint64_t[]> F(try_alloc<uint64_t>(static_cast<uint64_t>(n1 + n2 + 1)));
  std::unique_ptr<uint8_t[]> word(try_alloc<uint8_t>(run.size));
  if (!F || !word) return;
  int nf = 0;
  for (int i = 0; i < n1; ++i)
    if (!listed(p2, n2, p1[i])) F[nf++] = p1[i];
  for (int i = 0; i < n2; ++i)
    if (!listed(p1, n1, p2[i])) F[nf++] = p2[i];

  std::memcpy(word.get(), run.block, run.size);
  for (int i = 0; i < nf; ++i) bch_soft::flip_bit(word.get(), F[i]);
  if (!bch_is_codeword(word.get(), run.len, *run.codec.encoder)) return;
  if (run.len > 0) std::memcpy(run.out, word.get(), run.len);
  run.count = 1;
}

// Single flips followed by a full hard decode; stops when memory runs out.
void single_flip_candidates(ListRun& run, const uint64_t* list, int count) {
  std::unique_ptr<uint8_t[]> word(try_alloc<uint8_t>(run.size));
  std::unique_ptr<uint8_t[]> data(try_alloc<uint8_t>(run.len));
  if (!word || !data) return;
  std::memcpy(word.get(), run.block, run.size);
  for (int i = 0; i < count && run.count < run.cap; ++i) {
    bch_soft::flip_bit(word.get(), list[i]);
    if (bch_decode_block(word.get(), run.size, run.len, run.codec, data.get(), nullptr) == 0)
      bch_soft::keep_candidate(run.out, &run.count, data.get(), run.len);
    bch_soft::flip_bit(word.get(), list[i]);
  }
}

}  // namespace

int bch_soft::list_trial_positions(const uint64_t* p1, int n1, const uint64_t* p2, int n2,
                                   uint64_t N, int t, uint64_t* list) {
  const int room = 2 * t + 2;
  if (n2 > 0) {
    const int k = std::min(n2, room);
    std::copy(p2, p2 + k, list);
    return k;
  }
  int k = 0;
  for (int i = 0; i < n1 && k < room; ++i) {
    if (p1[i] > 0) list[k++] = p1[i] - 1;
    if (p1[i] + 1 < N && k < room) list[k++] = p1[i] + 1;
  }
  return k;
}

// A later copy of entry k-1 is overwritten by the current last entry, which
// is then compared in its turn.
int bch_soft::remove_duplicate_positions(uint64_t* list, int count) {
  for (int k = 1; k < count; ++k) {
    const uint64_t v = list[k - 1];
    int j = k;
    while (j < count) {
      if (list[j] == v)
        list[j] = list[--count];
      else
        ++j;
    }
  }
  return count;
}

/**
 * bch_list_decode - short candidate list from repeated hard decoding
 * @block, @size, @len: the block (read only)
 * @codec: the context of its code (or @code: the row, whose tables are
 *         built for this call)
 * @out, @out_cap: out_cap slots of len bytes for the candidates
 *
 * Returns 0 when out_cap <= 0 (checked first), for a codeword, a block
 * without a hard answer, or no candidate; -1 when size != len + ceil(r / 8)
 * or len > k, or the answer arrays cannot be allocated; otherwise the number of
 * distinct candidates, at most min(out_cap, 16).
 */
int bch_list_decode(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                    uint8_t* out, int out_cap) {
  if (out_cap <= 0) return 0;
  const BchCode& code = codec.code;
  ListRun run{block, size, len, codec, out, std::min(out_cap, kListMaxCandidates), 0};
  if (size != bch_block_stored_size(len, code) || len > bch_block_data_bytes(code)) return -1;
  std::unique_ptr<uint64_t[]> p1(try_alloc<uint64_t>(kBchMaxT));
  std::unique_ptr<uint64_t[]> p2(try_alloc<uint64_t>(kBchMaxT));
  if (!p1 || !p2) return -1;

  const int n1 = bch_error_positions(block, size, len, codec, p1.get());
  if (n1 <= 0) return 0;
  const int n2 = bch_soft::second_answer(block, size, len, codec, p1.get(), n1, p2.get());
  if (n2 != -1 && n2 <= code.t) combined_candidate(run, p1.get(), n1, p2.get(), n2);

  std::unique_ptr<uint64_t[]> list(try_alloc<uint64_t>(2u * code.t + 2));
  if (!list) return run.count;
  int count = bch_soft::list_trial_positions(p1.get(), n1, p2.get(), n2,
                                             bch_soft::code_bits(len, code), code.t, list.get());
  if (count == 0) return run.count;
  count = bch_soft::remove_duplicate_positions(list.get(), count);
  if (run.count >= run.cap) return run.count;
  single_flip_candidates(run, list.get(), count);
  return run.count;
}

int bch_list_decode(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                    uint8_t* out, int out_cap) {
  if (out_cap <= 0) return 0;
  std::unique_ptr<BchCodec> codec = bch_codec_new(code);
  return codec ? bch_list_decode(block, size, len, *codec, out, out_cap) : -1;
}
