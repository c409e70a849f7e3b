// A block longer than the code: with 8 len + r > n = 2^m - 1 two positions
// n apart share a locator root, so a decode can "succeed" with the wrong
// bit flipped. Every decoding operation refuses len > k, as for a size
// mismatch, and still takes a full block of k bytes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bch/bch.h"
#include "bch/test_tables.h"
#include "reference.h"

namespace {

struct Outcomes {
  int syndromes, positions, decode, context, chase1, chase2, list;
};

// Every block operation on one stored block of len data bytes.
Outcomes run_all(const BchCode& c, std::vector<uint8_t> block, uint64_t len) {
  auto enc = bch_encoder_new(c);
  const GfTables* gf = test_field(c.m);
  EXPECT_TRUE(enc && gf);
  const uint64_t size = block.size();
  std::vector<uint32_t> S(2 * c.t);
  uint64_t positions[kBchMaxT];
  std::vector<uint8_t> out(len * kChaseMaxCandidates + 1);
  BchChaseContext ctx;
  const uint64_t suspects[2] = {0, 1};
  Outcomes o{};
  o.syndromes = bch_syndromes(block.data(), size, len, c.m, c.t, c.parity_bits, *enc, *gf, S.data());
  o.positions = bch_error_positions(block.data(), size, len, c, positions);
  o.decode = bch_decode_block(block.data(), size, len, c, out.data(), nullptr);
  o.context = bch_chase_context(block.data(), size, len, test_codec(c), ctx);
  o.chase1 = bch_chase1(block.data(), size, len, c, out.data(), kChaseMaxCandidates, suspects, 2,
                        nullptr, -1);
  o.chase2 = bch_chase2(block.data(), size, len, c, out.data(), kChaseMaxCandidates, suspects, 2,
                        nullptr, -1);
  o.list = bch_list_decode(block.data(), size, len, c, out.data(), kListMaxCandidates);
  return o;
}

TEST(BlockLength, LongerThanTheCodeIsRefusedByEveryBlockOperation) {
  std::mt19937_64 rng(18);
  for (int id : {1, 20, 46}) {
    const BchCode& c = *bch_code_find(static_cast<uint16_t>(id));
    const uint64_t k = bch_block_data_bytes(c);
    SCOPED_TRACE(id);
    // A codeword of the generator one byte too long, clean and with one error.
    std::vector<uint8_t> block = ref::encode(ref::random_bytes(k + 1, rng), c);
    for (int errors : {0, 1}) {
      SCOPED_TRACE(errors);
      if (errors == 1) ref::flip(block, 3);
      const Outcomes o = run_all(c, block, k + 1);
      EXPECT_EQ(o.syndromes, -1);
      EXPECT_EQ(o.positions, -1);
      EXPECT_EQ(o.decode, -1);
      EXPECT_EQ(o.context, -1);
      EXPECT_EQ(o.chase1, -1);
      EXPECT_EQ(o.chase2, -1);
      EXPECT_EQ(o.list, -1);
    }
  }
}

TEST(BlockLength, FullBlockOfKBytesIsTaken) {
  std::mt19937_64 rng(19);
  for (int id : {1, 20, 46}) {
    const BchCode& c = *bch_code_find(static_cast<uint16_t>(id));
    const uint64_t k = bch_block_data_bytes(c);
    SCOPED_TRACE(id);
    std::vector<uint8_t> data = ref::random_bytes(k, rng);
    std::vector<uint8_t> block = ref::encode(data, c);
    ref::flip(block, 8 * k - 1);  // the last data bit
    std::vector<uint8_t> out(k);
    int corrected = 0;
    ASSERT_EQ(bch_decode_block(block.data(), block.size(), k, c, out.data(), &corrected), 0);
    EXPECT_EQ(corrected, 1);
    EXPECT_EQ(out, data);
    std::vector<uint8_t> encoded(block.size());
    ASSERT_EQ(bch_encode_block(data.data(), k, c, encoded.data()), 0);
    EXPECT_EQ(encoded, ref::encode(data, c));
  }
}

}  // namespace
