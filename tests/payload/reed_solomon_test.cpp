// Reed-Solomon outer layer: field tables, layer sizes, the encoder's parity
// rule, the decoder against a slow reference decoder written straight from
// the algorithm (bitwise field arithmetic, Horner over all 255 bytes), and
// the syndromes on each dispatch path.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "accel/cpu.h"
#include "payload/gf256_reference.h"
#include "payload/payload.h"
#include "payload/rs_syndromes.h"
#include "tools/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 255>;

// W: data, zero fill up to K, then parity.
Block block_of(const uint8_t* stored, unsigned n, unsigned p) {
  Block w{};
  std::memcpy(w.data(), stored, n);
  std::memcpy(w.data() + 255 - p, stored + n, p);
  return w;
}

uint8_t ref_eval_w(const Block& w, uint8_t x) {
  uint8_t s = 0;
  for (uint8_t c : w) s = static_cast<uint8_t>(ref_mul(s, x) ^ c);
  return s;
}

bool ref_all_syndromes_zero(const Block& w, unsigned p) {
  for (unsigned i = 0; i < p; ++i)
    if (ref_eval_w(w, alpha(i)) != 0) return false;
  return true;
}

uint8_t ref_eval(const uint8_t* c, unsigned deg, uint8_t x) {
  uint8_t s = 0;
  for (unsigned i = deg + 1; i > 0; --i) s = static_cast<uint8_t>(ref_mul(s, x) ^ c[i - 1]);
  return s;
}

// The decoder exactly as described step by step, for cross-checks.
int ref_decode(const uint8_t* src, unsigned n, unsigned p, uint8_t* dst, int* corrected) {
  const unsigned k = 255 - p;
  Block w = block_of(src, n, p);
  uint8_t s[32];
  bool clean = true;
  for (unsigned i = 0; i < p; ++i) clean &= (s[i] = ref_eval_w(w, alpha(i))) == 0;
  if (clean) {
    std::memcpy(dst, w.data(), n);
    *corrected = 0;
    return 0;
  }
  uint8_t lam[33] = {1}, b_poly[33] = {1};
  unsigned l = 0, shift = 1;
  uint8_t b = 1;
  for (unsigned r = 0; r < p; ++r) {
    uint8_t d = s[r];
    for (unsigned i = 1; i <= l; ++i) d ^= ref_mul(lam[i], s[r - i]);
    if (d == 0) {
      ++shift;
      continue;
    }
    uint8_t t[33];
    std::memcpy(t, lam, 33);
    const uint8_t e = ref_div(d, b);
    if (shift <= p)
      for (unsigned i = 0; i <= p - shift; ++i) lam[shift + i] ^= ref_mul(e, b_poly[i]);
    if (2 * l <= r) {
      l = r + 1 - l;
      std::memcpy(b_poly, t, 33);
      b = d;
      shift = 1;
    } else {
      ++shift;
    }
  }
  if (l == 0 || l > p / 2) return -1;
  uint8_t omega[32] = {}, deriv[32] = {};
  for (unsigned kk = 0; kk < p; ++kk)
    for (unsigned i = 0; i <= kk; ++i) omega[kk] ^= ref_mul(s[kk - i], lam[i]);
  for (unsigned i = 1; i <= l; i += 2) deriv[i - 1] = lam[i];
  unsigned roots = 0;
  for (unsigned pos = 0; pos < 255; ++pos) {
    const uint8_t x_inv = alpha(pos + 1);
    if (ref_eval(lam, 32, x_inv) != 0) continue;
    ++roots;
    const uint8_t o = ref_eval(omega, 31, x_inv), q = ref_eval(deriv, 31, x_inv);
    if (q == 0 || o == 0) return -1;
    const uint8_t e = ref_mul(alpha(254 - pos), ref_div(o, q));
    if (e == 0) return -1;
    w[pos] ^= e;
  }
  if (roots != l) return -1;
  for (unsigned i = n; i < k; ++i)
    if (w[i] != 0) return -1;
  if (!ref_all_syndromes_zero(w, p)) return -1;
  std::memcpy(dst, w.data(), n);
  *corrected = static_cast<int>(roots);
  return 0;
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// One stored codeword (data then parity) by the writer's encoder.
Bytes encode_chunk(const Bytes& data, unsigned p) {
  return rs_encode_stream(data, static_cast<int>(p));
}

// Xors nonzero values into `count` distinct positions of v.
void add_errors(Bytes& v, unsigned count, std::mt19937& rng) {
  std::vector<size_t> pos(v.size());
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = i;
  std::shuffle(pos.begin(), pos.end(), rng);
  for (unsigned i = 0; i < count; ++i) v[pos[i]] ^= static_cast<uint8_t>(1 + rng() % 255);
}

constexpr unsigned kLevels[] = {1, 2, 3, 4};

}  // namespace

TEST(Gf256, TablesMatchBitwiseField) {
  for (unsigned i = 0; i < 255; ++i) {
    EXPECT_EQ(gf256.exp[i], alpha(i)) << i;
    EXPECT_EQ(gf256.exp[i + 255], gf256.exp[i]) << i;
    EXPECT_EQ(gf256.log[gf256.exp[i]], i) << i;
  }
  for (unsigned a = 1; a < 256; ++a)
    for (unsigned b = 1; b < 256; ++b)
      ASSERT_EQ(gf256.exp[gf256.log[a] + gf256.log[b]],
                ref_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
          << a << "*" << b;
}

TEST(RsSizes, ParitySymbolsByLevel) {
  const struct {
    unsigned level;
    int p;
  } cases[] = {{0, 0}, {1, 8}, {2, 16}, {3, 24}, {4, 32}, {5, -1}, {255, -1}, {UINT32_MAX, -1}};
  for (const auto& c : cases) EXPECT_EQ(rs_parity_symbols(c.level), c.p) << c.level;
}

TEST(RsSizes, EncodedSize) {
  const struct {
    uint64_t len;
    int p;
    uint64_t size;
  } cases[] = {
      {108, 8, 116},     // code 4 payload 100: four blocks, one codeword
      {2, 8, 10},        // code 4 payload 0: one parity-only block
      {1070, 32, 1230},  // code 4 payload 1000: five codewords of 223
      {108, 0, 108},
      {0, 8, 0},
      {0, 0, 0},
      {247, 8, 255},  // exactly K
      {248, 8, 264},  // K + 1: a second codeword of one data byte
      {223 * 3, 32, 255 * 3},
      {5, 7, 0},
      {5, 34, 0},
      {5, -8, 0},
      {UINT64_MAX, 0, UINT64_MAX},
      {UINT64_MAX, 8, kRsSizeOverflow},
      {UINT64_MAX - 1000, 32, kRsSizeOverflow},
      {uint64_t{247} << 50, 8, uint64_t{255} << 50},
  };
  for (const auto& c : cases) EXPECT_EQ(rs_encoded_size(c.len, c.p), c.size) << c.len << " p=" << c.p;
}

// Layers built by the parity rule: every codeword of data, fill after the
// data, then parity has zero syndromes, and a short chunk carries the parity
// of its data followed by explicit zeros.
TEST(RsEncoder, ParityRule) {
  std::mt19937 rng(1);
  for (unsigned level : kLevels) {
    const unsigned p = 8 * level, k = 255 - p;
    for (size_t len : {size_t{1}, size_t{10}, size_t{k - 1}, size_t{k}, size_t{k + 1},
                       size_t{2 * k + 5}}) {
      const Bytes data = random_bytes(rng, len);
      const Bytes layer = rs_encode_stream(data, static_cast<int>(p));
      ASSERT_EQ(layer.size(), rs_encoded_size(len, static_cast<int>(p)));
      for (size_t in = 0, out = 0; out < len; out += k) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(k, len - out));
        ASSERT_TRUE(std::equal(data.begin() + static_cast<long>(out),
                               data.begin() + static_cast<long>(out + n),
                               layer.begin() + static_cast<long>(in)));
        EXPECT_TRUE(ref_all_syndromes_zero(block_of(layer.data() + in, n, p), p))
            << "p=" << p << " len=" << len << " at " << in;
        Bytes padded(data.begin() + static_cast<long>(out), data.begin() + static_cast<long>(out + n));
        padded.resize(k, 0);
        const Bytes full = encode_chunk(padded, p);
        EXPECT_TRUE(std::equal(full.begin() + k, full.end(), layer.begin() + static_cast<long>(in + n)));
        in += n + p;
      }
    }
  }
}

TEST(RsEncoder, NoParityAndEmptyInput) {
  const Bytes data = {1, 2, 3};
  EXPECT_EQ(rs_encode_stream(data, 0), data);
  EXPECT_TRUE(rs_encode_stream({}, 16).empty());
  EXPECT_THROW(rs_encode_stream(data, 7), std::invalid_argument);
}

TEST(RsDecode, CleanLayersRoundTrip) {
  std::mt19937 rng(2);
  for (unsigned level : kLevels) {
    const int p = static_cast<int>(8 * level);
    const size_t k = 255 - static_cast<size_t>(p);
    for (size_t len : {size_t{0}, size_t{1}, k - 1, k, k + 1, 3 * k + 7}) {
      const Bytes data = random_bytes(rng, len);
      const Bytes layer = rs_encode_stream(data, p);
      Bytes out(len + 1, 0xA5);
      int corrected = -7;
      ASSERT_EQ(rs_decode_stream(layer.data(), layer.size(), len, p, out.data(), &corrected), 0)
          << "p=" << p << " len=" << len;
      EXPECT_EQ(corrected, 0);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
      EXPECT_EQ(out[len], 0xA5) << "wrote past data_len";
    }
  }
}

// Up to p/2 wrong bytes anywhere (data or parity), in full, short and
// parity-only codewords, are corrected and counted.
TEST(RsDecode, CorrectsUpToHalfParity) {
  std::mt19937 rng(3);
  for (unsigned level : kLevels) {
    const unsigned p = 8 * level, k = 255 - p;
    for (unsigned n : {k, 37u, 0u}) {
      for (unsigned errors = 1; errors <= p / 2; ++errors) {
        const Bytes data = random_bytes(rng, n);
        const Bytes good = encode_chunk(data, p);
        Bytes bad = n == 0 ? Bytes(p, 0) : good;
        add_errors(bad, errors, rng);
        Bytes out(n + 1, 0xA5);
        int corrected = -7;
        ASSERT_EQ(rs_decode_codeword(bad.data(), bad.size(), n, p, out.data(), &corrected), 0)
            << "p=" << p << " n=" << n << " errors=" << errors;
        EXPECT_EQ(corrected, static_cast<int>(errors));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
      }
    }
  }
}

TEST(RsDecode, CorrectsErrorsConfinedToParity) {
  std::mt19937 rng(4);
  const unsigned p = 16;
  const Bytes data = random_bytes(rng, 100);
  Bytes bad = encode_chunk(data, p);
  for (unsigned j = 0; j < p / 2; ++j) bad[100 + 2 * j] ^= 0x5A;
  Bytes out(100);
  int corrected = 0;
  ASSERT_EQ(rs_decode_codeword(bad.data(), bad.size(), 100, p, out.data(), &corrected), 0);
  EXPECT_EQ(corrected, 8);
  EXPECT_EQ(out, data);
}

TEST(RsDecode, StreamTotalIsSumOverCodewords) {
  std::mt19937 rng(5);
  const int p = 24;
  const size_t k = 231, len = 2 * k + 50;
  const Bytes data = random_bytes(rng, len);
  Bytes layer = rs_encode_stream(data, p);
  const unsigned per_codeword[] = {3, 12, 7};
  size_t at = 0;
  for (unsigned i = 0; i < 3; ++i) {
    const size_t size = (i < 2 ? k : 50) + p;
    Bytes cw(layer.begin() + static_cast<long>(at), layer.begin() + static_cast<long>(at + size));
    add_errors(cw, per_codeword[i], rng);
    std::copy(cw.begin(), cw.end(), layer.begin() + static_cast<long>(at));
    at += size;
  }
  Bytes out(len);
  int corrected = 0;
  ASSERT_EQ(rs_decode_stream(layer.data(), layer.size(), len, p, out.data(), &corrected), 0);
  EXPECT_EQ(corrected, 22);
  EXPECT_EQ(out, data);
}

// Parity computed the usual shortened way (zeros before the data) is not a
// codeword here and is not accepted as clean.
TEST(RsDecode, FillBeforeDataIsRejected) {
  std::mt19937 rng(6);
  for (unsigned level : kLevels) {
    const unsigned p = 8 * level, k = 255 - p;
    for (unsigned n : {1u, 20u, k - 1}) {
      const Bytes data = random_bytes(rng, n);
      Bytes front(k - n, 0);
      front.insert(front.end(), data.begin(), data.end());
      const Bytes usual = encode_chunk(front, p);
      Bytes stored = data;
      stored.insert(stored.end(), usual.begin() + k, usual.end());
      EXPECT_FALSE(ref_all_syndromes_zero(block_of(stored.data(), n, p), p));
      Bytes out(n);
      int corrected = -7;
      const int rc = rs_decode_codeword(stored.data(), stored.size(), n, p, out.data(), &corrected);
      EXPECT_TRUE(rc == -1 || corrected > 0) << "p=" << p << " n=" << n;
    }
  }
}

// A word whose nearest codeword has a nonzero byte in the fill: the decoder
// would have to change the fill, which is a failure; nothing is written.
TEST(RsDecode, CorrectionInFillFails) {
  std::mt19937 rng(7);
  for (unsigned level : kLevels) {
    const unsigned p = 8 * level, k = 255 - p, n = 50;
    for (unsigned extra = 0; extra < p / 2; extra += p / 4) {
      Bytes message = random_bytes(rng, n);
      message.resize(k, 0);
      message[n + rng() % (k - n)] = static_cast<uint8_t>(1 + rng() % 255);
      const Bytes full = encode_chunk(message, p);  // a codeword with a fill byte set
      Bytes stored(n + p);
      std::copy_n(full.begin(), n, stored.begin());
      std::copy_n(full.begin() + k, p, stored.begin() + n);
      add_errors(stored, extra, rng);
      Bytes out(n, 0xA5);
      int corrected = -7;
      EXPECT_EQ(rs_decode_codeword(stored.data(), stored.size(), n, p, out.data(), &corrected), -1)
          << "p=" << p << " extra=" << extra;
      EXPECT_EQ(corrected, -7);
      EXPECT_EQ(out, Bytes(n, 0xA5));
    }
  }
}

// Random words with 0..p wrong bytes, including parity counts that are not a
// multiple of 8: the decoder gives exactly the reference result, leaves dst
// and the count alone on failure, and never returns the original data from
// a word beyond its reach.
TEST(RsDecode, MatchesReferenceDecoder) {
  std::mt19937 rng(8);
  for (unsigned p : {2u, 6u, 8u, 10u, 16u, 24u, 32u}) {
    const unsigned k = 255 - p;
    for (int trial = 0; trial < 120; ++trial) {
      const unsigned n = trial % 3 == 0 ? k : static_cast<unsigned>(rng() % (k + 1));
      const unsigned errors = static_cast<unsigned>(rng() % (p + 1));
      const Bytes data = random_bytes(rng, n);
      Bytes word = encode_chunk(data, p);
      if (n == 0) word.assign(p, 0);
      add_errors(word, errors, rng);
      Bytes out(n, 0xA5), want(n, 0xA5);
      int corrected = -7, want_corrected = -7;
      const int rc = rs_decode_codeword(word.data(), word.size(), n, p, out.data(), &corrected);
      const int want_rc = ref_decode(word.data(), n, p, want.data(), &want_corrected);
      ASSERT_EQ(rc, want_rc) << "p=" << p << " n=" << n << " errors=" << errors;
      EXPECT_EQ(out, want);
      EXPECT_EQ(corrected, want_corrected);
      if (errors > p / 2 && rc == 0) {
        EXPECT_NE(out, data) << "p=" << p << " n=" << n;
      }
    }
  }
}

TEST(RsDecode, SizeAndParameterChecks) {
  const Bytes layer = rs_encode_stream(Bytes(300, 0x11), 8);  // 247 + 53 data bytes
  ASSERT_EQ(layer.size(), 316u);
  uint8_t out[400];
  int corrected = -7;
  const struct {
    uint64_t src_len, data_len;
    int p;
    int rc;
  } stream_cases[] = {
      {316, 300, 8, 0},  {315, 300, 8, -1}, {317, 300, 8, -1}, {316, 301, 8, -1},
      {0, 0, 8, 0},      {8, 0, 8, -1},     {300, 300, 0, 0},  {301, 300, 0, -1},
      {316, 300, 7, -1}, {316, 300, 34, -1}, {316, 300, -8, -1},
  };
  for (const auto& c : stream_cases)
    EXPECT_EQ(rs_decode_stream(layer.data(), c.src_len, c.data_len, c.p, out, &corrected), c.rc)
        << c.src_len << "/" << c.data_len << " p=" << c.p;

  const struct {
    uint64_t src_len, data_len;
    unsigned p;
    int rc;
  } codeword_cases[] = {
      {255, 247, 8, 0},  {254, 247, 8, -1}, {256, 248, 8, -1}, {255, 247, 7, -1},
      {289, 255, 34, -1}, {10, 10, 0, 0},   {11, 10, 0, -1},
  };
  for (const auto& c : codeword_cases)
    EXPECT_EQ(rs_decode_codeword(layer.data(), c.src_len, c.data_len, c.p, out, nullptr), c.rc)
        << c.src_len << "/" << c.data_len << " p=" << c.p;
}

TEST(RsDecode, NoParityIsACopy) {
  const Bytes data = {9, 8, 7, 6};
  Bytes out(4);
  int corrected = -7;
  ASSERT_EQ(rs_decode_stream(data.data(), 4, 4, 0, out.data(), &corrected), 0);
  EXPECT_EQ(out, data);
  EXPECT_EQ(corrected, 0);
}

TEST(RsDecode, StreamFailsOnFirstBadCodeword) {
  std::mt19937 rng(9);
  const Bytes data = random_bytes(rng, 247 * 2);
  Bytes layer = rs_encode_stream(data, 8);
  for (unsigned i = 0; i < 6; ++i) layer[255 + 10 * i] ^= 0xFF;  // second codeword: 6 > 4
  Bytes out(data.size());
  int corrected = -7;
  EXPECT_EQ(rs_decode_stream(layer.data(), layer.size(), data.size(), 8, out.data(), &corrected), -1);
  EXPECT_EQ(corrected, -7);
}

// ---- Syndromes on each dispatch path ----
//
// The portable remainder path against Horner over the 255-byte word, and the
// GFNI kernel's twin against the portable path (skipped with the reason
// where the CPU lacks GFNI or the kernels are switched off), for every
// stored parity count and data lengths from empty to full (a full codeword
// is read in place, a short one through its rotation), on random words and
// on codewords with a few errors.

namespace {

using rs_fast::SyndromePath;

struct SyndromeResult {
  bool nonzero = false;
  Bytes s;
  bool operator==(const SyndromeResult&) const = default;
};

// The syndromes of one stored word (n data bytes, then parity) on a path.
SyndromeResult syndromes_on(SyndromePath path, const Bytes& stored, unsigned n) {
  const unsigned p = static_cast<unsigned>(stored.size()) - n;
  SyndromeResult r;
  r.s.assign(p, 0xa5);
  EXPECT_TRUE(rs_fast::syndromes_on(path, stored.data(), n, stored.data() + n, p, r.s.data(),
                                    &r.nonzero));
  return r;
}

// Random words, and encoded ones with 0, 1 and p / 2 errors, for every
// stored parity count and lengths around the 64-symbol chunks.
template <class Check>
void for_each_stored_word(Check check) {
  std::mt19937 rng(1818);
  for (unsigned level : kLevels) {
    const unsigned p = 8 * level;
    for (unsigned n : {0u, 1u, 31u, 32u, 56u, 63u, 64u, 65u, 100u, 191u, 192u, 255u - p}) {
      check(random_bytes(rng, n + p), n);
      if (n == 0) continue;
      const Bytes layer = encode_chunk(random_bytes(rng, n), p);
      ASSERT_EQ(layer.size(), n + p);
      for (unsigned errors : {0u, 1u, p / 2}) {
        Bytes word = layer;
        add_errors(word, errors, rng);
        check(word, n);
      }
    }
  }
}

TEST(RsSyndromes, PortablePathMatchesHornerOverTheWord) {
  for_each_stored_word([](const Bytes& stored, unsigned n) {
    const unsigned p = static_cast<unsigned>(stored.size()) - n;
    const Block w = block_of(stored.data(), n, p);
    Bytes want(p);
    for (unsigned i = 0; i < p; ++i) want[i] = ref_eval_w(w, alpha(i));
    const SyndromeResult got = syndromes_on(SyndromePath::kTables, stored, n);
    EXPECT_EQ(got.s, want) << "p " << p << " n " << n;
    EXPECT_EQ(got.nonzero, want != Bytes(p, 0)) << "p " << p << " n " << n;
  });
}

TEST(RsSyndromes, GfniTwinMatchesThePortablePath) {
  if (!rs_fast::available(SyndromePath::kGfni))
    GTEST_SKIP() << "no AVX-512 with GFNI here (not on this CPU, or switched off): the GFNI twin "
                    "did not run";
  int clean = 0;
  for_each_stored_word([&clean](const Bytes& stored, unsigned n) {
    const SyndromeResult want = syndromes_on(SyndromePath::kTables, stored, n);
    EXPECT_EQ(syndromes_on(SyndromePath::kGfni, stored, n), want)
        << "p " << stored.size() - n << " n " << n;
    clean += !want.nonzero;
  });
  EXPECT_GT(clean, 0);  // the encoded words without errors were among them
}

// Forcing the portable path turns the kernel off, and a damaged layer
// decodes to the same data and count either way.
TEST(RsSyndromes, PortableSwitchTurnsGfniOffAndDecodesAlike) {
  std::mt19937 rng(1819);
  const Bytes data = random_bytes(rng, 4000);
  Bytes layer = rs_encode_stream(data, 16);
  for (size_t i = 3; i < layer.size(); i += 97) layer[i] ^= 0x5a;
  Bytes fast(data.size()), portable(data.size());
  int fast_count = -1, portable_count = -2;
  ASSERT_EQ(rs_decode_stream(layer.data(), layer.size(), data.size(), 16, fast.data(), &fast_count),
            0);
  const uint32_t previous = accel_cpu_allow(0);
  EXPECT_FALSE(rs_fast::available(SyndromePath::kGfni));
  bool nonzero = false;
  uint8_t s[16];
  EXPECT_FALSE(rs_fast::syndromes_on(SyndromePath::kGfni, layer.data(), 100, layer.data() + 100, 16,
                                     s, &nonzero));
  const int rc = rs_decode_stream(layer.data(), layer.size(), data.size(), 16, portable.data(),
                                  &portable_count);
  accel_cpu_allow(previous);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(fast, data);
  EXPECT_EQ(portable, data);
  EXPECT_EQ(fast_count, portable_count);
  EXPECT_GT(fast_count, 0);
}

}  // namespace

// rs_clean_codewords against the reference: runs of full stored codewords
// (clean, with one error in the data or in the parity, or random bytes) for
// every stored parity count, nine of them (one beyond a group of eight) and
// 32, on the portable path and on what the run allows (the GFNI kernel
// where the CPU has it and the portable-only switch is off).
TEST(RsCleanCodewords, MarksExactlyTheCleanOnes) {
  std::mt19937 rng(1820);
  const uint32_t in_force = accel_cpu_allow(kCpuAllFeatures);
  accel_cpu_allow(in_force);
  if (!rs_fast::available(SyndromePath::kGfni))
    std::printf("note: no GFNI path here (not on this CPU, or switched off): its twin runs as the portable path\n");
  for (uint32_t allowed : {0u, in_force}) {
    const uint32_t previous = accel_cpu_allow(allowed);
    for (unsigned level : kLevels) {
      const unsigned p = 8 * level, n = 255 - p;
      for (unsigned count : {1u, 9u, 32u}) {
        Bytes run;
        uint32_t want = 0;
        for (unsigned k = 0; k < count; ++k) {
          Bytes word = encode_chunk(random_bytes(rng, n), p);
          // 0 clean (always the first), 1 data error, 2 parity error, 3 random
          const unsigned kind = k == 0 ? 0 : rng() % 4;
          if (kind == 1) word[rng() % n] ^= static_cast<uint8_t>(1 + rng() % 255);
          if (kind == 2) word[n + rng() % p] ^= static_cast<uint8_t>(1 + rng() % 255);
          if (kind == 3) word = random_bytes(rng, 255);
          if (ref_all_syndromes_zero(block_of(word.data(), n, p), p)) want |= 1u << k;
          run.insert(run.end(), word.begin(), word.end());
        }
        EXPECT_EQ(rs_clean_codewords(run.data(), count, p), want)
            << "allowed " << allowed << " p " << p << " count " << count;
        EXPECT_NE(want, 0u);
      }
    }
    EXPECT_EQ(rs_clean_codewords(nullptr, 33, 8), 0u);
    EXPECT_EQ(rs_clean_codewords(nullptr, 1, 0), 0u);
    accel_cpu_allow(previous);
  }
}
