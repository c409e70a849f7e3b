// The carry-less data remainder against the portable tables and the
// bit-serial reference: every code, lengths around the stride sizes (a first
// stride padded with zeros, exact strides, one byte over) and full blocks.
// The portable path runs on every machine; a fast path's twin runs where the
// CPU has it and is skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "accel/cpu.h"
#include "bch/bch.h"
#include "bch/remainder_fold.h"
#include "reference.h"

namespace {

using bch_fold::FoldPath;
using Words = std::vector<uint64_t>;

// The register after the data as bch_encode_block's parity, in word form:
// the reference encoder's parity bytes, left-aligned.
Words reference_words(const std::vector<uint8_t>& data, const BchCode& c) {
  const std::vector<uint8_t> block = ref::encode(data, c);
  Words w((c.parity_bits + 63) / 64, 0);
  for (int j = 0; j < ref::parity_bytes(c); j++)
    w[j / 8] |= static_cast<uint64_t>(block[data.size() + j]) << (56 - 8 * (j % 8));
  return w;
}

Words remainder_on(FoldPath path, const std::vector<uint8_t>& data, const BchEncoder& enc) {
  Words w((enc.parity_bits + 63) / 64, ~uint64_t{0});
  EXPECT_TRUE(bch_fold::data_remainder_on(path, data.data(), data.size(), enc, w.data()));
  return w;
}

// Lengths that put the fold's edges at every place: below a stride, exact
// strides of 64 and 128 bytes, one over and one under, and a long block.
std::vector<uint64_t> lengths_for(const BchCode& c) {
  std::vector<uint64_t> out;
  const uint64_t k = bch_block_data_bytes(c);
  for (uint64_t len : {0, 1, 63, 64, 65, 127, 128, 129, 255, 256, 257, 385, 1000, 4099})
    if (len <= k) out.push_back(len);
  out.push_back(k);
  return out;
}

TEST(DataRemainder, PortablePathMatchesTheBitSerialReference) {
  std::mt19937_64 rng(181);
  for (const BchCode& c : bch_code_table) {
    auto enc = bch_encoder_new(c);
    ASSERT_NE(enc, nullptr);
    for (uint64_t len : lengths_for(c)) {
      if (len > 20000) continue;  // the reference clocks one bit at a time
      const std::vector<uint8_t> data = ref::random_bytes(len, rng);
      EXPECT_EQ(remainder_on(FoldPath::kTables, data, *enc), reference_words(data, c))
          << "code " << c.id << " len " << len;
    }
  }
}

class FastRemainder : public testing::TestWithParam<FoldPath> {};

TEST_P(FastRemainder, MatchesThePortablePathForEveryCode) {
  if (!bch_fold::available(GetParam()))
    GTEST_SKIP() << "path not available (not on this CPU, or switched off): its twin did not run";
  std::mt19937_64 rng(182);
  for (const BchCode& c : bch_code_table) {
    auto enc = bch_encoder_new(c);
    ASSERT_NE(enc, nullptr);
    for (uint64_t len : lengths_for(c)) {
      const std::vector<uint8_t> data = ref::random_bytes(len, rng);
      EXPECT_EQ(remainder_on(GetParam(), data, *enc), remainder_on(FoldPath::kTables, data, *enc))
          << "code " << c.id << " len " << len;
    }
  }
}

// Runs of zeros and of ones: a fold that drops a carried word or a product
// of the top word shows on these first.
TEST_P(FastRemainder, MatchesOnZerosOnesAndOneBit) {
  if (!bch_fold::available(GetParam()))
    GTEST_SKIP() << "path not available (not on this CPU, or switched off): its twin did not run";
  for (int id : {1, 20, 33, 46, 60, 82}) {
    const BchCode& c = *bch_code_find(static_cast<uint16_t>(id));
    auto enc = bch_encoder_new(c);
    const uint64_t len = std::min<uint64_t>(bch_block_data_bytes(c), 3000);
    for (int fill : {0x00, 0xff}) {
      std::vector<uint8_t> data(len, static_cast<uint8_t>(fill));
      EXPECT_EQ(remainder_on(GetParam(), data, *enc), remainder_on(FoldPath::kTables, data, *enc))
          << "code " << id << " fill " << fill;
      for (uint64_t at : {uint64_t{0}, len / 2, len - 1}) {
        data.assign(len, 0);
        data[at] = 0x80;
        EXPECT_EQ(remainder_on(GetParam(), data, *enc),
                  remainder_on(FoldPath::kTables, data, *enc))
            << "code " << id << " one bit at byte " << at;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FastRemainder,
                         testing::Values(FoldPath::kClmul, FoldPath::kAvx512),
                         [](const testing::TestParamInfo<FoldPath>& p) {
                           return p.param == FoldPath::kClmul ? std::string("Pclmulqdq")
                                                                 : std::string("Avx512Vpclmulqdq");
                         });

// Allows a feature mask for the scope of a test.
struct AllowGuard {
  uint32_t previous;
  explicit AllowGuard(uint32_t mask) : previous(accel_cpu_allow(mask)) {}
  ~AllowGuard() { accel_cpu_allow(previous); }
};

// The switch that forces the portable path: no fast path is offered, and the
// public remainder and encoder give what they give with every path allowed.
TEST(DataRemainder, PortableSwitchTurnsEveryFastPathOff) {
  std::mt19937_64 rng(183);
  const BchCode& c = *bch_code_find(46);
  auto enc = bch_encoder_new(c);
  const std::vector<uint8_t> block = ref::random_bytes(4000 + ref::parity_bytes(c), rng);
  Words fast(enc->reg_words), portable(enc->reg_words);
  std::vector<uint8_t> encoded_fast(block.size()), encoded_portable(block.size());
  bch_remainder_words(block.data(), 4000, block.data() + 4000, *enc, fast.data());
  ASSERT_EQ(bch_encode_block(block.data(), 4000, c, encoded_fast.data()), 0);
  {
    AllowGuard portable_only(0);
    EXPECT_FALSE(bch_fold::available(FoldPath::kClmul));
    EXPECT_FALSE(bch_fold::available(FoldPath::kAvx512));
    EXPECT_TRUE(bch_fold::available(FoldPath::kTables));
    EXPECT_EQ(bch_fold::pick(*enc, 4000), FoldPath::kTables);
    bch_remainder_words(block.data(), 4000, block.data() + 4000, *enc, portable.data());
    ASSERT_EQ(bch_encode_block(block.data(), 4000, c, encoded_portable.data()), 0);
  }
  EXPECT_EQ(fast, portable);
  EXPECT_EQ(encoded_fast, encoded_portable);
}

// bch_codeword_mask against what is known of each block: runs of encoded
// blocks of every code, some with a flipped data or parity bit (not
// codewords), some with only pad bits set (still codewords), at lengths
// around the 64-byte strides and at k; nine blocks (two groups of four and
// one alone) and a full 32. Feature masks: the portable path, and all the
// CPU has where that includes the AVX-512 kernel.
class CodewordMask : public testing::TestWithParam<uint32_t> {};

TEST_P(CodewordMask, MarksExactlyTheCodewords) {
  if (GetParam() != 0 && !bch_fold::available(FoldPath::kAvx512))
    GTEST_SKIP() << "path not available (not on this CPU, or switched off): its twin did not run";
  const AllowGuard only(GetParam());
  std::mt19937_64 rng(184);
  for (const BchCode& c : bch_code_table) {
    auto codec = bch_codec_new(c);
    ASSERT_NE(codec, nullptr);
    const int P = ref::parity_bytes(c), pad = 8 * P - c.parity_bits;
    std::vector<uint64_t> lens = lengths_for(c);
    for (uint64_t len : {uint64_t{64} - P, uint64_t{128} - P, uint64_t{30}})
      if (len <= bch_block_data_bytes(c)) lens.push_back(len);
    for (uint64_t len : lens) {
      const uint64_t size = len + P;
      for (int count : {9, 32}) {
        if (count == 32 && size > 2000) continue;
        std::vector<uint8_t> run(size * count);
        uint32_t want = 0;
        for (int k = 0; k < count; k++) {
          uint8_t* b = run.data() + size * k;
          const std::vector<uint8_t> data = ref::random_bytes(len, rng);
          bch_encode_block(data.data(), len, *codec->encoder, b);
          const int kind = static_cast<int>(rng() % 4);  // 0 clean, 1 pad bits, 2 data, 3 parity
          if (kind == 1 && pad != 0) b[size - 1] |= static_cast<uint8_t>(rng() % (1u << pad));
          if (kind == 2 && len != 0) b[rng() % len] ^= static_cast<uint8_t>(1u << (rng() % 8));
          if (kind == 3) b[size - 1] ^= static_cast<uint8_t>(1u << pad);  // the last parity bit
          if (kind <= 1 || (kind == 2 && len == 0)) want |= uint32_t{1} << k;
        }
        EXPECT_EQ(bch_codeword_mask(run.data(), size, len, count, *codec), want)
            << "code " << c.id << " len " << len << " count " << count;
      }
    }
    // Sizes that do not fit the code test nothing.
    const uint64_t k = bch_block_data_bytes(c);
    std::vector<uint8_t> over(k + 1 + P, 0);
    EXPECT_EQ(bch_codeword_mask(over.data(), k + 1 + P, k + 1, 1, *codec), 0u) << c.id;
    EXPECT_EQ(bch_codeword_mask(over.data(), 10 + P, 11, 1, *codec), 0u) << c.id;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, CodewordMask, testing::Values(0u, uint32_t{kCpuAllFeatures}),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("Portable") : std::string("Fastest");
                         });

// A short block stays on the tables, a long one takes the widest path the
// CPU allows.
TEST(DataRemainder, PickTakesTheWidestAllowedPath) {
  const BchCode& c = *bch_code_find(20);
  auto enc = bch_encoder_new(c);
  EXPECT_EQ(bch_fold::pick(*enc, 16), FoldPath::kTables);
  const FoldPath want = bch_fold::available(FoldPath::kAvx512)  ? FoldPath::kAvx512
                        : bch_fold::available(FoldPath::kClmul) ? FoldPath::kClmul
                                                                : FoldPath::kTables;
  EXPECT_EQ(bch_fold::pick(*enc, 499), want);
  AllowGuard clmul_only(kCpuClmul);
  EXPECT_EQ(bch_fold::pick(*enc, 499),
            accel_cpu_detected() & kCpuClmul ? FoldPath::kClmul : FoldPath::kTables);
}

}  // namespace
