// Reed-Solomon syndromes on each dispatch path: the portable remainder path
// against Horner over the 255-byte word, and the GFNI kernel's twin against
// the portable path (skipped with the reason where the CPU lacks GFNI), for
// every stored parity count and data lengths from empty to full (a full
// codeword is read in place, a short one through its rotation), on random
// words and on codewords with a few errors.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "accel/cpu.h"
#include "payload/payload.h"
#include "payload/rs_syndromes.h"
#include "tools/writer.h"

namespace {

using rs_fast::SyndromePath;
using Bytes = std::vector<uint8_t>;

uint8_t mul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<uint8_t>(r);
}

// S_i = W(alpha^i) by Horner over data, fill and parity.
Bytes horner(const Bytes& data, const Bytes& parity) {
  const unsigned p = static_cast<unsigned>(parity.size());
  std::array<uint8_t, 255> w{};
  std::copy(data.begin(), data.end(), w.begin());
  std::copy(parity.begin(), parity.end(), w.end() - p);
  Bytes s(p);
  uint8_t a = 1;
  for (unsigned i = 0; i < p; ++i, a = mul(a, 2)) {
    uint8_t acc = 0;
    for (uint8_t x : w) acc = static_cast<uint8_t>(mul(acc, a) ^ x);
    s[i] = acc;
  }
  return s;
}

struct Result {
  bool nonzero = false;
  Bytes s;
  bool operator==(const Result&) const = default;
};

// The syndromes of the stored word data then parity, held in one buffer as
// the layer stores them (a full codeword is then read in place).
Result run(SyndromePath path, const Bytes& data, const Bytes& parity) {
  Bytes stored = data;
  stored.insert(stored.end(), parity.begin(), parity.end());
  Result r;
  r.s.assign(parity.size(), 0xa5);
  const unsigned n = static_cast<unsigned>(data.size());
  EXPECT_TRUE(rs_fast::syndromes_on(path, stored.data(), n, stored.data() + n,
                                    static_cast<unsigned>(parity.size()), r.s.data(), &r.nonzero));
  return r;
}

// Random words and encoded ones with 0, 1 and p / 2 errors, for every
// stored parity count and lengths around the 64-symbol chunks.
template <class Check>
void for_each_word(Check check) {
  std::mt19937 rng(1818);
  for (unsigned p : {8u, 16u, 24u, 32u}) {
    for (unsigned n : {0u, 1u, 31u, 32u, 56u, 63u, 64u, 65u, 100u, 191u, 192u, 255u - p}) {
      Bytes data(n), parity(p);
      for (auto& x : data) x = static_cast<uint8_t>(rng());
      for (auto& x : parity) x = static_cast<uint8_t>(rng());
      check(data, parity, p, n);
      if (n == 0) continue;
      const Bytes layer = rs_encode_stream(data, static_cast<int>(p));
      ASSERT_EQ(layer.size(), n + p);
      for (unsigned errors : {0u, 1u, p / 2}) {
        Bytes word = layer;
        for (unsigned e = 0; e < errors; ++e) word[(e * 37 + 5) % word.size()] ^= static_cast<uint8_t>(1 + e);
        data.assign(word.begin(), word.begin() + n);
        parity.assign(word.begin() + n, word.end());
        check(data, parity, p, n);
      }
    }
  }
}

TEST(RsSyndromes, PortablePathMatchesHornerOverTheWord) {
  for_each_word([](const Bytes& data, const Bytes& parity, unsigned p, unsigned n) {
    const Bytes want = horner(data, parity);
    const Result got = run(SyndromePath::kTables, data, parity);
    EXPECT_EQ(got.s, want) << "p " << p << " n " << n;
    EXPECT_EQ(got.nonzero, want != Bytes(p, 0)) << "p " << p << " n " << n;
  });
}

TEST(RsSyndromes, GfniTwinMatchesThePortablePath) {
  if (!rs_fast::available(SyndromePath::kGfni))
    GTEST_SKIP() << "no AVX-512 with GFNI here (not on this CPU, or switched off): the GFNI twin did not run";
  int clean = 0;
  for_each_word([&clean](const Bytes& data, const Bytes& parity, unsigned p, unsigned n) {
    const Result want = run(SyndromePath::kTables, data, parity);
    EXPECT_EQ(run(SyndromePath::kGfni, data, parity), want) << "p " << p << " n " << n;
    clean += !want.nonzero;
  });
  EXPECT_GT(clean, 0);  // the encoded words without errors were among them
}

// Forcing the portable path turns the kernel off, and decoding gives the same
// data and count either way.
TEST(RsSyndromes, PortableSwitchTurnsGfniOffAndDecodesAlike) {
  std::mt19937 rng(1819);
  Bytes data(4000);
  for (auto& x : data) x = static_cast<uint8_t>(rng());
  Bytes layer = rs_encode_stream(data, 16);
  for (size_t i = 3; i < layer.size(); i += 97) layer[i] ^= 0x5a;
  Bytes fast(data.size()), portable(data.size());
  int fast_count = -1, portable_count = -2;
  ASSERT_EQ(rs_decode_stream(layer.data(), layer.size(), data.size(), 16, fast.data(), &fast_count), 0);
  const uint32_t previous = accel_cpu_allow(0);
  EXPECT_FALSE(rs_fast::available(SyndromePath::kGfni));
  bool nonzero = false;
  uint8_t s[16];
  EXPECT_FALSE(rs_fast::syndromes_on(SyndromePath::kGfni, data.data(), 100, data.data() + 100, 16, s,
                                     &nonzero));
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
