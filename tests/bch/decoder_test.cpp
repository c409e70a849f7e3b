// Hard-decision decoder: round trips with 1..t errors for every code, the
// failure cases, and the fast syndrome / locator / root paths against the
// slow references on random words.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "bch/test_tables.h"
#include "reference.h"

namespace {

const BchCode& code(int id) { return *bch_code_find(static_cast<uint16_t>(id)); }

struct Block {
  std::vector<uint8_t> data;   // len bytes
  std::vector<uint8_t> bytes;  // stored block: data then parity
  uint64_t len = 0;
  uint64_t N = 0;
};

Block encoded_block(const BchCode& c, uint64_t len, std::mt19937_64& rng) {
  Block b;
  b.len = len;
  b.N = ref::codeword_bits(c, len);
  b.data = ref::random_bytes(len, rng);
  b.bytes.resize(len + ref::parity_bytes(c));
  EXPECT_EQ(bch_encode_block(b.data.data(), len, c, b.bytes.data()), 0);
  return b;
}

void flip_pad_bits(std::vector<uint8_t>& bytes, const BchCode& c) {
  const int pad = 8 * ref::parity_bytes(c) - c.parity_bits;
  bytes.back() = static_cast<uint8_t>(bytes.back() ^ ((1u << pad) - 1));
}

// e distinct codeword positions that, over e = 1..t, take in position 0,
// the last position N-1 and parity positions.
std::vector<uint64_t> error_pattern(const Block& b, int e, std::mt19937_64& rng) {
  std::vector<uint64_t> pos;
  auto add = [&](uint64_t p) {
    if (static_cast<int>(pos.size()) < e && std::find(pos.begin(), pos.end(), p) == pos.end())
      pos.push_back(p);
  };
  add(e % 2 == 1 ? 0 : b.N - 1);
  if (e >= 3) add(8 * b.len + rng() % (b.N - 8 * b.len));
  while (static_cast<int>(pos.size()) < e) add(rng() % b.N);
  std::sort(pos.begin(), pos.end());
  return pos;
}

// Decodes a block carrying the given bit errors (and flipped pad bits) and
// checks every result of the four block operations.
void expect_corrected(const BchCode& c, const Block& b, const std::vector<uint64_t>& errors) {
  std::vector<uint8_t> rx = b.bytes;
  for (uint64_t p : errors) ref::flip(rx, p);
  flip_pad_bits(rx, c);
  const std::vector<uint8_t> received = rx;
  const uint64_t size = rx.size();

  std::vector<uint8_t> out(b.len + 1, 0xcd);
  int corrected = -7;
  ASSERT_EQ(bch_decode_block(rx.data(), size, b.len, c, out.data(), &corrected), 0);
  EXPECT_EQ(corrected, static_cast<int>(errors.size()));
  EXPECT_TRUE(std::equal(b.data.begin(), b.data.end(), out.begin()));
  EXPECT_EQ(out[b.len], 0xcd) << "wrote past len";

  uint64_t positions[32];
  const int n = bch_error_positions(rx.data(), size, b.len, c, positions);
  if (errors.empty()) {
    EXPECT_EQ(n, 0);
  } else {
    ASSERT_EQ(n, static_cast<int>(errors.size()));
    EXPECT_EQ(std::vector<uint64_t>(positions, positions + n), errors);
  }

  // The decoder that also reports what it flipped: the same data, and the
  // error positions themselves (the L0 log of L4 is built from them).
  std::vector<uint8_t> out2(b.len + 1, 0xcd);
  uint64_t flipped[32];
  int corrected2 = -7;
  ASSERT_EQ(bch_decode_block_positions(rx.data(), size, b.len, test_codec(c), out2.data(),
                                       &corrected2, flipped),
            0);
  EXPECT_EQ(out2, out);
  ASSERT_EQ(corrected2, static_cast<int>(errors.size()));
  EXPECT_EQ(std::vector<uint64_t>(flipped, flipped + corrected2), errors);

  BchChaseContext ctx;
  EXPECT_EQ(bch_chase_context(rx.data(), size, b.len, test_codec(c), ctx), 1);
  EXPECT_EQ(ctx.encoder, nullptr);
  EXPECT_EQ(rx, received) << "block changed";
}

class EveryCode : public ::testing::TestWithParam<int> {};

// Full blocks up to m = 16 (shortened blocks above, full ones have their own
// test): clean, then e = 1..t errors, pad bits flipped throughout.
TEST_P(EveryCode, CorrectsUpToTErrors) {
  const BchCode& c = code(GetParam());
  std::mt19937_64 rng(static_cast<uint64_t>(GetParam()));
  const uint64_t k = bch_block_data_bytes(c);
  const Block b = encoded_block(c, c.m <= 16 ? k : 1500, rng);
  expect_corrected(c, b, {});
  for (int e = 1; e <= c.t; e++) {
    SCOPED_TRACE(e);
    expect_corrected(c, b, error_pattern(b, e, rng));
  }
}

// Clean blocks cut from one encoded payload, the last one short.
TEST_P(EveryCode, PayloadBlocksDecodeClean) {
  const BchCode& c = code(GetParam());
  std::mt19937_64 rng(100 + static_cast<uint64_t>(GetParam()));
  const uint64_t k = bch_block_data_bytes(c), P = ref::parity_bytes(c);
  const uint64_t L = c.m <= 16 ? k + k / 3 + 1 : 2000;
  const std::vector<uint8_t> src = ref::random_bytes(L, rng);
  std::vector<uint8_t> dst(bch_encoded_size(L, c));
  ASSERT_EQ(bch_encode_payload(src.data(), L, c, dst.data()), dst.size());
  uint64_t in = 0, at = 0;
  while (in < L) {
    const uint64_t len = std::min(k, L - in);
    std::vector<uint8_t> out(len);
    int corrected = -1;
    ASSERT_EQ(bch_decode_block(dst.data() + at, len + P, len, c, out.data(), &corrected), 0);
    EXPECT_EQ(corrected, 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin() + static_cast<long>(in)));
    uint64_t positions[32];
    EXPECT_EQ(bch_error_positions(dst.data() + at, len + P, len, c, positions), 0);
    in += len;
    at += len + P;
  }
}

// One error more than t: failure, or a different codeword within t of the
// received word (a t = 1 code of nearly full length does that almost always),
// never the original data.
void expect_uncorrectable(const BchCode& c, const Block& b, const std::vector<uint8_t>& rx) {
  std::vector<uint8_t> out(b.len);
  int corrected = -1;
  const int rc = bch_decode_block(rx.data(), rx.size(), b.len, c, out.data(), &corrected);
  std::vector<uint8_t> out2(b.len);
  uint64_t flipped[32];
  int corrected2 = -1;
  EXPECT_EQ(bch_decode_block_positions(rx.data(), rx.size(), b.len, test_codec(c), out2.data(),
                                       &corrected2, flipped),
            rc);
  if (rc == 0) {
    EXPECT_EQ(out2, out);
  }
  if (rc != 0) {
    EXPECT_EQ(rc, -1);
    return;
  }
  EXPECT_NE(out, b.data);
  std::vector<uint8_t> other(rx.size());
  ASSERT_EQ(bch_encode_block(out.data(), b.len, c, other.data()), 0);
  int distance = 0;
  for (uint64_t p = 0; p < b.N; p++) distance += ref::bit_at(other, p) != ref::bit_at(rx, p);
  EXPECT_EQ(distance, corrected);
  EXPECT_LE(corrected, c.t);
}

TEST_P(EveryCode, OneErrorTooMany) {
  const BchCode& c = code(GetParam());
  std::mt19937_64 rng(200 + static_cast<uint64_t>(GetParam()));
  const Block b = encoded_block(c, std::min<uint64_t>(bch_block_data_bytes(c), 600), rng);
  for (int trial = 0; trial < 3; trial++) {
    std::vector<uint8_t> rx = b.bytes;
    for (uint64_t p : ref::random_positions(b.N, c.t + 1, rng)) ref::flip(rx, p);
    expect_uncorrectable(c, b, rx);
  }
}

INSTANTIATE_TEST_SUITE_P(AllIds, EveryCode, ::testing::Range(1, kBchCodeCount + 1),
                         [](const auto& p) {
                           const BchCode& c = code(p.param);
                           return "id" + std::to_string(p.param) + "_m" + std::to_string(c.m) +
                                  "t" + std::to_string(c.t);
                         });

// Full-size blocks of the largest fields, 512 KiB at m = 22.
TEST(DecodeFullBlocks, LargestFields) {
  std::mt19937_64 rng(31);
  for (int id : {76, 77, 82}) {
    const BchCode& c = code(id);
    SCOPED_TRACE(id);
    const Block b = encoded_block(c, bch_block_data_bytes(c), rng);
    expect_corrected(c, b, {});
    expect_corrected(c, b, error_pattern(b, 1, rng));
    expect_corrected(c, b, error_pattern(b, c.t, rng));
    std::vector<uint8_t> rx = b.bytes;
    for (uint64_t p : ref::random_positions(b.N, c.t + 1, rng)) ref::flip(rx, p);
    expect_uncorrectable(c, b, rx);
  }
}

TEST(BlockSize, MismatchRefusedByEveryBlockOperation) {
  std::mt19937_64 rng(12);
  for (int id : {1, 2, 20, 82}) {
    const BchCode& c = code(id);
    const Block b = encoded_block(c, 40, rng);
    auto enc = bch_encoder_new(c);
    const GfTables* gf = test_field(c.m);
    ASSERT_NE(gf, nullptr);
    std::vector<uint8_t> padded = b.bytes;
    padded.push_back(0);
    for (uint64_t size : {b.bytes.size() - 1, b.bytes.size() + 1, uint64_t{0}}) {
      SCOPED_TRACE(size);
      uint32_t S[64];
      uint64_t positions[32];
      uint8_t out[40];
      int corrected = 5;
      BchChaseContext ctx;
      EXPECT_EQ(bch_syndromes(padded.data(), size, 40, c.m, c.t, c.parity_bits, *enc, *gf, S), -1);
      EXPECT_EQ(bch_error_positions(padded.data(), size, 40, c, positions), -1);
      EXPECT_EQ(bch_decode_block(padded.data(), size, 40, c, out, &corrected), -1);
      EXPECT_EQ(corrected, 0);
      EXPECT_EQ(bch_chase_context(padded.data(), size, 40, test_codec(c), ctx), -1);
    }
  }
}

TEST(Syndromes, CodewordAnswersOneAndLeavesSUntouched) {
  std::mt19937_64 rng(13);
  const BchCode& c = code(19);  // r = 48
  const Block b = encoded_block(c, 77, rng);
  std::vector<uint8_t> rx = b.bytes;
  flip_pad_bits(rx, c);  // no pad at r = 48: the block stays as written
  auto enc = bch_encoder_new(c);
  const GfTables* gf = test_field(c.m);
  uint32_t S[8];
  std::fill(S, S + 8, 0xdeadu);
  EXPECT_EQ(bch_syndromes(rx.data(), rx.size(), 77, c.m, c.t, c.parity_bits, *enc, *gf, S), 1);
  EXPECT_EQ(std::count(S, S + 8, 0xdeadu), 8);
}

// Known errors X_i = alpha^(N-1-p_i) must give Lambda(x) = prod (1 + X_i x).
TEST(BerlekampMassey, LocatorOfKnownErrors) {
  std::mt19937_64 rng(14);
  for (int id : {2, 11, 22, 63, 82}) {
    const BchCode& c = code(id);
    const Block b = encoded_block(c, 30, rng);
    for (int e : {1, c.t / 2 + 1, static_cast<int>(c.t)}) {
      const std::vector<uint64_t> errors = ref::random_positions(b.N, e, rng);
      std::vector<uint8_t> rx = b.bytes;
      for (uint64_t p : errors) ref::flip(rx, p);
      const std::vector<uint32_t> S = ref::syndromes(rx, b.len, c);
      std::vector<uint32_t> want{1};
      for (uint64_t p : errors) {
        const uint32_t X = ref::pow_alpha(b.N - 1 - p, c.m);
        std::vector<uint32_t> next(want.size() + 1, 0);
        for (size_t i = 0; i < want.size(); i++) {
          next[i] ^= want[i];
          next[i + 1] ^= ref::mul(want[i], X, c.m);
        }
        want.swap(next);
      }
      want.resize(kBchPolyCoeffs, 0);
      std::vector<uint32_t> lambda(kBchPolyCoeffs, 0xbad);
      EXPECT_EQ(bch_berlekamp_massey(S.data(), c.t, *test_field(c.m), lambda.data()), e);
      EXPECT_EQ(lambda, want) << "id " << id << " e " << e;
    }
  }
}

TEST(PadBits, FlippedPadBitsLeaveABlockClean) {
  std::mt19937_64 rng(15);
  for (int id : {1, 2, 5, 17, 47}) {
    const BchCode& c = code(id);
    const uint64_t len = std::min<uint64_t>(50, bch_block_data_bytes(c));  // at most k
    const Block b = encoded_block(c, len, rng);
    std::vector<uint8_t> rx = b.bytes;
    flip_pad_bits(rx, c);
    ASSERT_NE(rx, b.bytes);
    auto enc = bch_encoder_new(c);
    uint32_t S[64];
    EXPECT_EQ(bch_syndromes(rx.data(), rx.size(), len, c.m, c.t, c.parity_bits, *enc,
                            *test_field(c.m), S),
              1);
    expect_corrected(c, b, {});
  }
}

// A block beyond repair hands over the Chase context: an encoder of the code,
// the codec's field and syndromes equal to bch_syndromes of the block.
TEST(ChaseContext, UndecodableBlockGetsContext) {
  std::mt19937_64 rng(16);
  for (int id : {2, 20, 22, 60, 82}) {
    const BchCode& c = code(id);
    SCOPED_TRACE(id);
    // At most k bytes: a longer block is refused before any context.
    const Block b = encoded_block(c, std::min<uint64_t>(100, bch_block_data_bytes(c)), rng);
    std::vector<uint8_t> rx;
    std::vector<uint8_t> out(b.len);
    do {
      rx = b.bytes;
      for (uint64_t p : ref::random_positions(b.N, c.t + 1, rng)) ref::flip(rx, p);
    } while (bch_decode_block(rx.data(), rx.size(), b.len, c, out.data(), nullptr) == 0);
    BchChaseContext ctx;
    ASSERT_EQ(bch_chase_context(rx.data(), rx.size(), b.len, test_codec(c), ctx), 0);
    ASSERT_NE(ctx.encoder, nullptr);
    ASSERT_NE(ctx.S, nullptr);
    EXPECT_EQ(ctx.encoder->parity_bits, c.parity_bits);
    EXPECT_EQ(ctx.tables, test_codec(c).gf.get());
    std::vector<uint32_t> S(2 * c.t);
    ASSERT_EQ(bch_syndromes(rx.data(), rx.size(), b.len, c.m, c.t, c.parity_bits, *ctx.encoder,
                            *ctx.tables, S.data()),
              0);
    EXPECT_EQ(std::vector<uint32_t>(ctx.S.get(), ctx.S.get() + 2 * c.t), S);
    EXPECT_EQ(S, ref::syndromes(rx, b.len, c));
  }
}


// The decoder's closed forms for one to four errors (fields up to m 16, t >= 4)
// against the reference decoder: random blocks with 0..t+2 errors, and
// four-error patterns built so that a branch of the closed forms is taken
// that random errors almost never reach (sum of the locators zero: no closed
// form; sigma_3 zero; sigma_2^2 = sigma_1 sigma_3, where the quartic's
// affine form has no square term; S_3 zero). Each built pattern is
// corrected exactly, whichever path decodes it.
TEST(ClosedForms, FewErrorsMatchReference) {
  std::mt19937_64 rng(404);
  auto check = [](const BchCode& c, const Block& b, const std::vector<uint8_t>& rx) {
    std::vector<uint8_t> want_out, out(b.len);
    int want_corr = 0, corr = -1;
    const int want_rc = ref::decode(rx, b.len, c, want_out, want_corr);
    ASSERT_EQ(bch_decode_block(rx.data(), rx.size(), b.len, c, out.data(), &corr), want_rc);
    if (want_rc == 0) {
      EXPECT_EQ(corr, want_corr);
      EXPECT_EQ(out, want_out);
    }
  };
  int codes = 0;
  for (int id = 1; id <= kBchCodeCount; id++) {
    const BchCode& c = code(id);
    if (c.m > 16 || c.t < 4 || (id % 3 != 0 && id != 20)) continue;
    codes++;
    SCOPED_TRACE(id);
    const uint64_t len = std::min<uint64_t>(bch_block_data_bytes(c), 150);
    for (int word = 0; word < 40; word++) {
      const Block b = encoded_block(c, len, rng);
      std::vector<uint8_t> rx = b.bytes;
      const int e = word % (c.t + 3) < 6 ? word % 6 : word % (c.t + 3);
      for (uint64_t p : ref::random_positions(b.N, e, rng)) ref::flip(rx, p);
      SCOPED_TRACE(word);
      check(c, b, rx);
    }
  }
  EXPECT_GE(codes, 5);

  // Built patterns on full code-20 blocks (m 12, t 8): X_i = alpha^(N-1-p_i),
  // three positions at random and the fourth searched for.
  const BchCode& c = code(20);
  const int m = c.m;
  auto X = [&](const Block& b, uint64_t p) { return ref::pow_alpha(b.N - 1 - p, m); };
  struct Built {
    const char* name;
    bool (*rule)(uint32_t s1, uint32_t s2, uint32_t s3, int m);
    int want;  // patterns to build
  };
  // sigma_2^2 = sigma_1 sigma_3 leaves a cube root that exists for a third
  // of the patterns (3 divides 2^12 - 1): more of them.
  const Built cases[] = {
      {"sigma_1 = 0", [](uint32_t s1, uint32_t, uint32_t, int) { return s1 == 0; }, 3},
      {"sigma_3 = 0", [](uint32_t, uint32_t, uint32_t s3, int) { return s3 == 0; }, 3},
      {"sigma_2^2 = sigma_1 sigma_3",
       [](uint32_t s1, uint32_t s2, uint32_t s3, int mm) {
         return ref::mul(s2, s2, mm) == ref::mul(s1, s3, mm);
       },
       12},
  };
  for (const Built& bc : cases) {
    SCOPED_TRACE(bc.name);
    const int want = bc.want;
    int built = 0;
    for (int attempt = 0; attempt < 8 * want && built < want; attempt++) {
      const Block b = encoded_block(c, bch_block_data_bytes(c), rng);
      const std::vector<uint64_t> three = ref::random_positions(b.N, 3, rng);
      const uint32_t x1 = X(b, three[0]), x2 = X(b, three[1]), x3 = X(b, three[2]);
      const uint32_t a1 = x1 ^ x2 ^ x3;
      const uint32_t a2 = ref::mul(x1, x2, m) ^ ref::mul(x1, x3, m) ^ ref::mul(x2, x3, m);
      const uint32_t a3 = ref::mul(ref::mul(x1, x2, m), x3, m);
      for (uint64_t p = 0; p < b.N; p++) {
        if (std::find(three.begin(), three.end(), p) != three.end()) continue;
        const uint32_t y = X(b, p);
        const uint32_t s1 = a1 ^ y, s2 = a2 ^ ref::mul(a1, y, m), s3 = a3 ^ ref::mul(a2, y, m);
        if (!bc.rule(s1, s2, s3, m)) continue;
        std::vector<uint64_t> errors = three;
        errors.push_back(p);
        std::sort(errors.begin(), errors.end());
        expect_corrected(c, b, errors);
        built++;
        break;
      }
    }
    EXPECT_GE(built, 1);
  }
  // S_3 = 0: x1^3 + x2^3 + x3^3 + y^3 = 0.
  int built = 0;
  for (int attempt = 0; attempt < 40 && built < 2; attempt++) {
    const Block b = encoded_block(c, bch_block_data_bytes(c), rng);
    const std::vector<uint64_t> three = ref::random_positions(b.N, 3, rng);
    uint32_t cubes = 0;
    for (uint64_t p : three) cubes ^= ref::pow_alpha(3 * (b.N - 1 - p), m);
    for (uint64_t p = 0; p < b.N; p++) {
      if (ref::pow_alpha(3 * (b.N - 1 - p), m) != cubes ||
          std::find(three.begin(), three.end(), p) != three.end())
        continue;
      std::vector<uint64_t> errors = three;
      errors.push_back(p);
      std::sort(errors.begin(), errors.end());
      SCOPED_TRACE("S_3 = 0");
      expect_corrected(c, b, errors);
      built++;
      break;
    }
  }
  EXPECT_GE(built, 1);
}

// Random words near and far from codewords through the fast paths and the
// references: syndromes by plain evaluation, positions by a plain Chien
// search, decoding by flipping and re-dividing. Lengths are kept short so the
// references stay cheap; the mix covers split, partly split and unsplit
// locators and degrees above 32.
TEST(CrossCheck, FastPathsMatchReferences) {
  std::mt19937_64 rng(17);
  for (int id : {1, 2, 5, 7, 11, 16, 20, 22, 27, 39, 46, 51, 63, 75, 77, 82}) {
    const BchCode& c = code(id);
    auto enc = bch_encoder_new(c);
    auto bytewise = bch_encoder_new(c);  // an encoder without word-form tables
    bytewise->fast.reset();
    const GfTables* gf = test_field(c.m);
    ASSERT_NE(gf, nullptr);
    for (int word = 0; word < 24; word++) {
      const uint64_t len = 1 + rng() % std::min<uint64_t>(bch_block_data_bytes(c), 60);
      Block b = encoded_block(c, len, rng);
      std::vector<uint8_t> rx = b.bytes;
      if (word % 6 == 5) {
        rx = ref::random_bytes(rx.size(), rng);
      } else {
        const int e = word % (c.t + 4);
        for (uint64_t p : ref::random_positions(b.N, std::min<int>(e, static_cast<int>(b.N)), rng))
          ref::flip(rx, p);
      }
      SCOPED_TRACE(::testing::Message() << "id " << id << " word " << word << " len " << len);

      std::vector<uint32_t> S(2 * c.t, 0);
      const BchEncoder& e = word % 2 ? *bytewise : *enc;
      const int src = bch_syndromes(rx.data(), rx.size(), len, c.m, c.t, c.parity_bits, e, *gf,
                                    S.data());
      const std::vector<uint8_t> rem = ref::remainder(rx, len, c);
      if (std::all_of(rem.begin(), rem.end(), [](uint8_t v) { return v == 0; })) {
        EXPECT_EQ(src, 1);
      } else {
        EXPECT_EQ(src, 0);
        EXPECT_EQ(S, ref::syndromes(rx, len, c));
      }

      std::vector<uint64_t> want_pos;
      const int want_n = ref::error_positions(rx, len, c, want_pos);
      uint64_t pos[32];
      const int n = bch_error_positions(rx.data(), rx.size(), len, c, pos);
      ASSERT_EQ(n, want_n);
      if (n > 0) {
        EXPECT_EQ(std::vector<uint64_t>(pos, pos + n), want_pos);
      }

      std::vector<uint8_t> want_out, out(len);
      int want_corr = 0, corr = -1;
      const int want_rc = ref::decode(rx, len, c, want_out, want_corr);
      ASSERT_EQ(bch_decode_block(rx.data(), rx.size(), len, c, out.data(), &corr), want_rc);
      if (want_rc == 0) {
        EXPECT_EQ(corr, want_corr);
        EXPECT_EQ(out, want_out);
      }
    }
  }
}

}  // namespace
