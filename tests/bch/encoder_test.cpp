// Block layer and encoder: geometry and sizes, the register steps, the
// remainder in both register forms against the bit-serial reference, block
// and payload encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bch/bch.h"
#include "bch/test_tables.h"
#include "reference.h"

namespace {

const BchCode& code(int id) { return *bch_code_find(static_cast<uint16_t>(id)); }

// Small and large fields, r a multiple of 8 and not (7, 14, 9, 36, 22, 44,
// 272, 608 are not).
const uint16_t kMixedCodes[] = {1, 2, 3, 5, 7, 11, 16, 20, 22, 27, 46, 51, 64, 77, 78, 82};

TEST(BlockGeometry, FullBlocks) {
  struct Row {
    uint16_t id;
    uint64_t P, k, stored, N, pad;
  };
  const Row rows[] = {
      {1, 1, 15, 16, 127, 1},          {2, 2, 14, 16, 126, 2},
      {5, 2, 62, 64, 505, 7},          {17, 2, 510, 512, 4092, 4},
      {22, 48, 463, 511, 4088, 0},     {46, 64, 8127, 8191, 65528, 0},
      {82, 88, 524199, 524287, 4194296, 0},
  };
  for (const Row& w : rows) {
    const BchCode& c = code(w.id);
    SCOPED_TRACE(w.id);
    EXPECT_EQ(bch_block_data_bytes(c), w.k);
    EXPECT_EQ(bch_block_stored_size(w.k, c), w.stored);
    EXPECT_EQ(bch_block_stored_size(0, c), w.P);
    EXPECT_EQ(ref::codeword_bits(c, w.k), w.N);
    EXPECT_EQ(8 * w.P - c.parity_bits, w.pad);
    EXPECT_LE(w.N, c.n);
  }
}

TEST(EncodedSize, Examples) {
  const BchCode& c4 = code(4);  // P 2, k 29
  EXPECT_EQ(bch_encoded_size(100, c4), 108u);
  EXPECT_EQ(bch_encoded_size(0, c4), 2u);
  EXPECT_EQ(bch_encoded_size(1000, c4), 1070u);
  EXPECT_EQ(bch_encoded_size(29, c4), 31u);  // L = k: one block
  EXPECT_EQ(bch_encoded_size(30, c4), 34u);  // L = k + 1: two blocks
  EXPECT_EQ(bch_encoded_size(1, code(82)), 89u);
}

// Near 2^64 the size must be exact when it fits and kSizeOverflow when not,
// never a wrapped value.
TEST(EncodedSize, NoWrapNearTheTop) {
  __extension__ typedef unsigned __int128 u128;
  for (int id : {4, 20, 82}) {
    const BchCode& c = code(id);
    const uint64_t k = bch_block_data_bytes(c);
    const u128 P = (c.parity_bits + 7) / 8, top = (static_cast<u128>(1) << 64) - 1;
    // the largest L that fits lies near top * k / (k + P)
    const uint64_t edge = static_cast<uint64_t>(top * k / (k + P));
    for (uint64_t L : {edge - 2 * k, edge - 1, edge, edge + 1, edge + k, UINT64_MAX - 1,
                       UINT64_MAX}) {
      const u128 exact = L + P * ((static_cast<u128>(L) + k - 1) / k);
      const uint64_t want = exact > top ? kSizeOverflow : static_cast<uint64_t>(exact);
      EXPECT_EQ(bch_encoded_size(L, c), want) << "id " << id << " L " << L;
    }
  }
}

// Registers with zero pad bits, as every step keeps them.
std::vector<uint8_t> random_register(const BchCode& c, std::mt19937_64& rng) {
  std::vector<uint8_t> reg = ref::random_bytes(ref::parity_bytes(c), rng);
  const int pad = 8 * ref::parity_bytes(c) - c.parity_bits;
  reg.back() = static_cast<uint8_t>(reg.back() & (0xff << pad));
  return reg;
}

TEST(Lfsr, GeneratorUnpackedMsbFirstWithoutLeadingTerm) {
  for (uint16_t id : kMixedCodes) {
    const BchCode& c = code(id);
    auto enc = bch_encoder_new(c);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->parity_bits, c.parity_bits);
    EXPECT_EQ(enc->reg_bytes, ref::parity_bytes(c));
    const std::vector<uint8_t> g = ref::generator(c);
    std::vector<uint8_t> gen(enc->gen, enc->gen + kBchMaxParityBytes);
    for (int j = 0; j < kBchMaxParityBytes * 8; j++) {
      const int want = j < c.parity_bits ? g[c.parity_bits - 1 - j] : 0;
      ASSERT_EQ(ref::bit_at(gen, static_cast<uint64_t>(j)), want) << "id " << id << " bit " << j;
    }
  }
}

TEST(Lfsr, ByteStepEqualsEightBitSteps) {
  std::mt19937_64 rng(11);
  for (uint16_t id : kMixedCodes) {
    const BchCode& c = code(id);
    auto enc = bch_encoder_new(c);
    ASSERT_NE(enc, nullptr);
    for (int i = 0; i < 50; i++) {
      std::vector<uint8_t> a = random_register(c, rng), b = a;
      const uint8_t byte = static_cast<uint8_t>(rng());
      bch_lfsr_byte(a.data(), byte, *enc);
      for (int bit = 7; bit >= 0; bit--)
        bch_lfsr_bit(b.data(), (byte >> bit) & 1, enc->gen, enc->reg_bytes);
      ASSERT_EQ(a, b) << "id " << id;
    }
  }
}

// Both register forms (word form with the chunk tables, byte form without)
// against the bit-serial reference, over lengths that end on and off 8-byte
// chunk boundaries.
TEST(Remainder, BothFormsMatchBitSerialReference) {
  std::mt19937_64 rng(5);
  for (uint16_t id : kMixedCodes) {
    const BchCode& c = code(id);
    auto fast = bch_encoder_new(c);
    auto bytewise = bch_encoder_new(c);
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(bytewise, nullptr);
    bytewise->fast.reset();
    for (uint64_t len : {0, 1, 7, 8, 9, 16, 23, 64, 100}) {
      const std::vector<uint8_t> block = ref::random_bytes(len + ref::parity_bytes(c), rng);
      const std::vector<uint8_t> want = ref::remainder(block, len, c);
      std::vector<uint8_t> got(want.size(), 0xee), got_bytes(want.size(), 0xee);
      bch_remainder(block.data(), len, block.data() + len, *fast, got.data());
      bch_remainder(block.data(), len, block.data() + len, *bytewise, got_bytes.data());
      EXPECT_EQ(got, want) << "id " << id << " len " << len;
      EXPECT_EQ(got_bytes, want) << "id " << id << " len " << len;
    }
  }
}

// A codeword's remainder is zero; any single codeword bit makes it nonzero;
// pad bits are never clocked.
TEST(Remainder, DetectsEverySingleBitAndIgnoresPadBits) {
  std::mt19937_64 rng(9);
  for (int id : {1, 2, 5, 20}) {
    const BchCode& c = code(id);
    const uint64_t k = bch_block_data_bytes(c), P = ref::parity_bytes(c);
    const std::vector<uint8_t> data = ref::random_bytes(k, rng);
    std::vector<uint8_t> block(k + P);
    ASSERT_EQ(bch_encode_block(data.data(), k, c, block.data()), 0);
    auto enc = bch_encoder_new(c);
    const std::vector<uint8_t> zero(P, 0);
    std::vector<uint8_t> rem(P);
    const uint64_t N = ref::codeword_bits(c, k);
    for (uint64_t p = 0; p < 8 * (k + P); p++) {
      ref::flip(block, p);
      bch_remainder(block.data(), k, block.data() + k, *enc, rem.data());
      if (p < N)
        ASSERT_NE(rem, zero) << "id " << id << " bit " << p;
      else
        ASSERT_EQ(rem, zero) << "id " << id << " pad bit " << p;
      ref::flip(block, p);
    }
  }
}

TEST(Remainder, Code1LowParityBitIsPad) {
  const BchCode& c = code(1);
  const uint8_t data[15] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5, 6, 7};
  uint8_t block[16];
  ASSERT_EQ(bch_encode_block(data, 15, c, block), 0);
  EXPECT_EQ(block[15] & 1, 0) << "pad bit written as 0";
  block[15] ^= 1;
  auto enc = bch_encoder_new(c);
  uint8_t rem = 0xff;
  bch_remainder(block, 15, block + 15, *enc, &rem);
  EXPECT_EQ(rem, 0);
}

// r = 14: all of parity byte 0, then bits 7..2 of byte 1.
TEST(Remainder, Code2ClocksSixBitsOfTheSecondParityByte) {
  const BchCode& c = code(2);
  auto enc = bch_encoder_new(c);
  std::mt19937_64 rng(2);
  const std::vector<uint8_t> data = ref::random_bytes(14, rng);
  std::vector<uint8_t> block(16);
  ASSERT_EQ(bch_encode_block(data.data(), 14, c, block.data()), 0);
  EXPECT_EQ(block[15] & 3, 0);
  for (int bit = 0; bit < 8; bit++) {
    std::vector<uint8_t> b = block;
    b[15] = static_cast<uint8_t>(b[15] ^ (1 << bit));
    uint8_t rem[2] = {0xff, 0xff};
    bch_remainder(b.data(), 14, b.data() + 14, *enc, rem);
    // the remainder of a single error at x^e is x^(e+r) mod g: nonzero
    const bool clocked = bit >= 2;
    EXPECT_EQ(rem[0] != 0 || rem[1] != 0, clocked) << "bit " << bit;
    EXPECT_EQ(rem[1] & 3, 0);
  }
  // One data bit against the reference, for the bit-step tail.
  std::vector<uint8_t> b = block;
  ref::flip(b, 3);
  uint8_t rem[2];
  bch_remainder(b.data(), 14, b.data() + 14, *enc, rem);
  EXPECT_EQ(std::vector<uint8_t>(rem, rem + 2), ref::remainder(b, 14, c));
}

TEST(EncodeBlock, MatchesReferenceEncoder) {
  std::mt19937_64 rng(4);
  for (uint16_t id : kMixedCodes) {
    const BchCode& c = code(id);
    for (uint64_t len : {0, 1, 5, 8, 13, 200}) {
      const std::vector<uint8_t> data = ref::random_bytes(len, rng);
      std::vector<uint8_t> out(len + ref::parity_bytes(c), 0x5a);
      ASSERT_EQ(bch_encode_block(data.data(), len, c, out.data()), 0);
      EXPECT_EQ(out, ref::encode(data, c)) << "id " << id << " len " << len;
    }
  }
}

// The payload encoder must produce the block-by-block layout exactly.
TEST(EncodePayload, EqualsSeparateBlocks) {
  std::mt19937_64 rng(8);
  for (int id : {1, 2, 11, 20, 22, 46, 77}) {
    const BchCode& c = code(id);
    const uint64_t k = bch_block_data_bytes(c), P = ref::parity_bytes(c);
    for (uint64_t L : {uint64_t{1}, k - 1, k, k + 1, 3 * k + 5}) {
      const std::vector<uint8_t> src = ref::random_bytes(L, rng);
      std::vector<uint8_t> dst(bch_encoded_size(L, c), 0x33), want;
      ASSERT_EQ(bch_encode_payload(src.data(), L, c, dst.data()), dst.size());
      for (uint64_t off = 0; off < L; off += k) {
        const uint64_t len = std::min(k, L - off);
        std::vector<uint8_t> block(len + P);
        ASSERT_EQ(bch_encode_block(src.data() + off, len, c, block.data()), 0);
        want.insert(want.end(), block.begin(), block.end());
      }
      EXPECT_EQ(dst, want) << "id " << id << " L " << L;
    }
  }
}

TEST(EncodePayload, EmptyPayloadIsOneParityOnlyBlock) {
  for (int id : {1, 20, 82}) {
    const BchCode& c = code(id);
    std::vector<uint8_t> dst(ref::parity_bytes(c) + 4, 0xaa);
    const uint64_t P = static_cast<uint64_t>(ref::parity_bytes(c));
    EXPECT_EQ(bch_encode_payload(nullptr, 0, c, dst.data()), P);
    for (int i = 0; i < ref::parity_bytes(c); i++) EXPECT_EQ(dst[i], 0) << i;
    EXPECT_EQ(dst.back(), 0xaa);
  }
}

// A row whose generator slice lies outside the table cannot be encoded; the
// failure shows in every result instead of leaving bytes unwritten.
TEST(EncodePayload, EncoderFailureIsReported) {
  BchCode bogus = code(20);
  bogus.gen_offset = kBchGeneratorTableSize - 2;
  EXPECT_EQ(bch_encoder_new(bogus), nullptr);
  uint8_t data[10] = {1, 2, 3}, out[23];
  std::fill(out, out + 23, 0x77);
  EXPECT_EQ(bch_encode_block(data, 10, bogus, out), -1);
  EXPECT_EQ(out[0], 0x77);
  EXPECT_EQ(bch_encode_payload(data, 10, bogus, out), 0u);
}

TEST(BchCodec, EachCodecKeepsItsOwnTables) {
  // Two codecs in use together: decoding with the first after the second was
  // built still uses the first code's tables (a process-wide one-slot cache
  // would have replaced them), and a clean block builds no field.
  const BchCode& small = code(20);
  const BchCode& large = code(22);
  auto a = bch_codec_new(small);
  auto b = bch_codec_new(large);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->encoder->parity_bits, small.parity_bits);
  EXPECT_EQ(b->encoder->parity_bits, 384);
  for (auto* codec : {a.get(), b.get()}) {
    const BchCode& c = codec->code;
    const uint64_t len = 40;
    std::vector<uint8_t> data(len, 0x5a), block(bch_block_stored_size(len, c)), out(len);
    bch_encode_block(data.data(), len, *codec->encoder, block.data());
    int corrected = -1;
    ASSERT_EQ(bch_decode_block(block.data(), block.size(), len, *codec, out.data(), &corrected), 0);
    EXPECT_EQ(corrected, 0);
    EXPECT_EQ(codec->gf, nullptr) << "a clean block needs no field";
    block[3] ^= 0x10;
    ASSERT_EQ(bch_decode_block(block.data(), block.size(), len, *codec, out.data(), &corrected), 0);
    EXPECT_EQ(corrected, 1);
    EXPECT_EQ(out, data);
    ASSERT_NE(codec->gf, nullptr);
    EXPECT_EQ(codec->gf->m, c.m);
    EXPECT_EQ(bch_codec_field(*codec), codec->gf.get()) << "the field is built once";
  }
  EXPECT_EQ(bch_codec_new(BchCode{}), nullptr);
}

TEST(BchCodec, EncoderEqualsFreshBuild) {
  for (int id : {1, 20, 82}) {
    const BchCode& c = code(id);
    auto fresh = bch_encoder_new(c);
    auto codec = bch_codec_new(c);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(codec, nullptr);
    const BchEncoder* enc = codec->encoder.get();
    EXPECT_EQ(enc->parity_bits, fresh->parity_bits);
    EXPECT_EQ(enc->reg_bytes, fresh->reg_bytes);
    EXPECT_EQ(enc->reg_words, fresh->reg_words);
    EXPECT_TRUE(std::equal(enc->gen, enc->gen + kBchMaxParityBytes, fresh->gen));
    const size_t P = static_cast<size_t>(fresh->reg_bytes);
    const size_t W = static_cast<size_t>(fresh->reg_words);
    EXPECT_TRUE(std::equal(enc->table.get(), enc->table.get() + 256 * P, fresh->table.get()));
    EXPECT_TRUE(std::equal(enc->fast.get(), enc->fast.get() + 8 * 256 * W, fresh->fast.get()));
  }
}

}  // namespace
