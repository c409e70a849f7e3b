// Erasure decoding of BCH blocks, twinned with a brute-force reference of
// the same contract: every filling of the erased bits is hard-decoded by the
// reference decoder, and a codeword within (2t - f) / 2 bits of the block off
// the erasures is the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bch/bch.h"
#include "reference.h"

namespace {

const BchCode& code(int id) { return *bch_code_find(static_cast<uint16_t>(id)); }

using Bytes = std::vector<uint8_t>;

int brute_decode(const Bytes& block, uint64_t len, const BchCode& c,
                 const std::vector<uint64_t>& erased, Bytes& out) {
  const uint64_t f = erased.size();
  const uint64_t n_bits = ref::codeword_bits(c, len);
  for (uint64_t fill = 0; fill < (uint64_t{1} << f); ++fill) {
    Bytes word = block;
    for (uint64_t i = 0; i < f; ++i)
      if (ref::bit_at(word, erased[i]) != static_cast<int>((fill >> i) & 1)) ref::flip(word, erased[i]);
    Bytes data;
    int corrected = 0;
    if (ref::decode(word, len, c, data, corrected) != 0) continue;
    const Bytes cw = ref::encode(data, c);
    uint64_t off = 0;
    for (uint64_t p = 0; p < n_bits; ++p)
      if (std::find(erased.begin(), erased.end(), p) == erased.end() &&
          ref::bit_at(cw, p) != ref::bit_at(block, p))
        ++off;
    if (2 * off + f <= 2u * c.t) {
      out = data;
      return 0;
    }
  }
  return -1;
}

struct Damaged {
  Bytes data, block;
  std::vector<uint64_t> erased;
  uint64_t changed = 0;  // bits of the block that differ from the codeword
};

// f erased positions, each flipped with probability one half, and e errors
// elsewhere.
Damaged damage(const BchCode& c, uint64_t len, int f, int e, std::mt19937_64& rng) {
  Damaged d;
  d.data = ref::random_bytes(len, rng);
  d.block = ref::encode(d.data, c);
  const std::vector<uint64_t> pos = ref::random_positions(ref::codeword_bits(c, len), f + e, rng);
  for (int i = 0; i < f + e; ++i) {
    if (i < f) d.erased.push_back(pos[static_cast<size_t>(i)]);
    if (i >= f || rng() % 2 == 0) {
      ref::flip(d.block, pos[static_cast<size_t>(i)]);
      ++d.changed;
    }
  }
  return d;
}

TEST(BchErasures, MatchesTheBruteForceReference) {
  std::mt19937_64 rng(1717);
  int within = 0, beyond_failed = 0;
  for (int id : {2, 7, 11, 15}) {  // t 2, 4, 8, 8 in fields 7, 9, 10, 11
    const BchCode& c = code(id);
    const uint64_t k = bch_block_data_bytes(c);
    for (int trial = 0; trial < 40; ++trial) {
      const uint64_t len = trial % 2 ? k : 1 + rng() % k;
      const int two_t = 2 * c.t;
      const int f = static_cast<int>(rng() % static_cast<uint64_t>(std::min(two_t, 8) + 1));
      const int cap = (two_t - f) / 2;
      const int e = trial % 4 == 3 ? cap + 1 : static_cast<int>(rng() % static_cast<uint64_t>(cap + 1));
      const Damaged d = damage(c, len, f, e, rng);
      Bytes out(len, 0xA5), ref_out;
      int corrected = -1;
      const int rc = bch_decode_block_erasures(d.block.data(), d.block.size(), len, c, d.erased,
                                               out.data(), &corrected);
      const int ref_rc = brute_decode(d.block, len, c, d.erased, ref_out);
      ASSERT_EQ(rc, ref_rc) << "code " << id << " f " << f << " e " << e;
      if (rc == 0) {
        EXPECT_EQ(out, ref_out);
      }
      if (2 * e + f <= two_t) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(out, d.data);
        EXPECT_EQ(corrected, static_cast<int>(d.changed));
        ++within;
      } else if (rc != 0) {
        ++beyond_failed;
      }
    }
  }
  EXPECT_GT(within, 100);
  EXPECT_GT(beyond_failed, 10);
}

// 2t erased bits, all of them wrong, decode with the positions; the hard
// decoder alone sees 2t errors and cannot. Also the extremes of the bound
// with errors, erasures in the parity bits, and positions past N ignored.
TEST(BchErasures, TwiceTErasedBitsDecodeWhereTheHardDecoderFails) {
  struct Case {
    int id, f, e;
  };
  const Case cases[] = {{20, 16, 0}, {20, 14, 1}, {20, 2, 7}, {22, 64, 0}, {46, 64, 0}, {1, 2, 0}};
  std::mt19937_64 rng(99);
  for (const Case& cs : cases) {
    const BchCode& c = code(cs.id);
    const uint64_t len = bch_block_data_bytes(c);
    Damaged d = damage(c, len, 0, 0, rng);
    const std::vector<uint64_t> pos =
        ref::random_positions(ref::codeword_bits(c, len), cs.f + cs.e, rng);
    for (uint64_t p : pos) ref::flip(d.block, p);  // erased bits and errors all wrong
    d.erased.assign(pos.begin(), pos.begin() + cs.f);
    d.erased.push_back(ref::codeword_bits(c, len) + 3);  // past N: ignored
    Bytes out(len);
    int corrected = 0;
    ASSERT_EQ(bch_decode_block_erasures(d.block.data(), d.block.size(), len, c, d.erased,
                                        out.data(), &corrected), 0)
        << "code " << cs.id << " f " << cs.f << " e " << cs.e;
    EXPECT_EQ(out, d.data);
    EXPECT_EQ(corrected, cs.f + cs.e);
    // Code 1 is perfect: every word is within one bit of some codeword, so
    // the hard decoder lands on a wrong one instead of failing.
    Bytes hard(len);
    const int hard_rc = bch_decode_block(d.block.data(), d.block.size(), len, c, hard.data(), nullptr);
    EXPECT_TRUE(hard_rc != 0 || hard != d.data) << "code " << cs.id;
  }
}

TEST(BchErasures, RefusesMoreThanTwiceTErasuresAndWrongSizes) {
  const BchCode& c = code(20);
  std::mt19937_64 rng(5);
  const uint64_t len = 100;
  const Damaged d = damage(c, len, 17, 0, rng);
  Bytes out(len, 0x11);
  EXPECT_EQ(bch_decode_block_erasures(d.block.data(), d.block.size(), len, c, d.erased,
                                      out.data(), nullptr), -1);
  EXPECT_EQ(bch_decode_block_erasures(d.block.data(), d.block.size() - 1, len, c, {},
                                      out.data(), nullptr), -1);
  EXPECT_EQ(out, Bytes(len, 0x11));
  // Repeats count once: 16 distinct positions listed twice still decode.
  std::vector<uint64_t> twice;
  Damaged e = damage(c, len, 16, 0, rng);
  twice.assign(e.erased.begin(), e.erased.end());
  twice.insert(twice.end(), e.erased.begin(), e.erased.end());
  ASSERT_EQ(bch_decode_block_erasures(e.block.data(), e.block.size(), len, c, twice, out.data(),
                                      nullptr), 0);
  EXPECT_EQ(out, e.data);
}

TEST(BchErasures, ErasedBitsLeadTheSuspectList) {
  const BchCode& c = code(20);
  std::mt19937_64 rng(21);
  const uint64_t len = bch_block_data_bytes(c);
  Damaged d = damage(c, len, 0, 12, rng);  // beyond t: the search finds something or nothing
  const uint64_t n_bits = ref::codeword_bits(c, len);
  const std::vector<uint64_t> erased = {n_bits - 1, 40, 7, 40, n_bits + 5};
  std::vector<uint64_t> found(kSuspectCap), got(kSuspectCap);
  const int nf = bch_suspect_search(d.block.data(), d.block.size(), len, c, found.data(), kSuspectCap);
  const int ng = bch_erasure_suspects(d.block.data(), d.block.size(), len, c, erased, got.data(),
                                      kSuspectCap);
  got.resize(static_cast<size_t>(ng));
  std::vector<uint64_t> want = {7, 40, n_bits - 1};
  for (int i = 0; i < nf && want.size() < kSuspectCap; ++i)
    if (std::find(want.begin(), want.begin() + 3, found[static_cast<size_t>(i)]) == want.begin() + 3)
      want.push_back(found[static_cast<size_t>(i)]);
  EXPECT_EQ(got, want);
  // The cap holds even inside the erased part.
  EXPECT_EQ(bch_erasure_suspects(d.block.data(), d.block.size(), len, c, erased, got.data(), 2), 2);
  EXPECT_EQ(got[0], 7u);
  EXPECT_EQ(got[1], 40u);
}

}  // namespace
