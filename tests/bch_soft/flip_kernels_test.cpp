// The AVX-512 kernels of the flip-map passes against the portable code:
// the ratio codes through the subfield element for element, and the GFNI
// sweeps of a polynomial against Horner's rule at every power of alpha they
// reach. Skipped, with a message, where the CPU lacks the instructions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bch/chase_common.h"
#include "soft_fixture.h"

namespace {

using namespace soft_test;

// Coordinate pairs of the tower: random ones, and the cases the codes treat
// apart (a or b zero, either coordinate zero, elements of the subfield).
std::vector<uint32_t> tower_inputs(int m, std::mt19937& rng, int count) {
  const int h = m / 2;
  const uint32_t q = (1u << h) - 1;
  std::vector<uint32_t> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    uint32_t c = static_cast<uint32_t>(rng()) & ((1u << m) - 1);
    switch (i % 7) {
      case 0: c = 0; break;
      case 1: c &= q; break;          // a1 = 0: in the subfield
      case 2: c &= ~q; break;         // a0 = 0
      case 3: c = q | (q << h); break;
      default: break;
    }
    v[static_cast<size_t>(i)] = c;
  }
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

TEST(FlipKernels, TowerRatiosMatchThePortableLoop) {
  if (!bch_soft::flip_kernels_avx512()) GTEST_SKIP() << "no AVX-512 with GFNI and VBMI: portable only";
  for (int m : {18, 20, 22}) {
    SCOPED_TRACE(testing::Message() << "m " << m);
    const GfTables& gf = *test_field(m);
    bch_soft::FlipTables tables;
    ASSERT_TRUE(bch_soft::flip_tables_prepare(tables, gf, 8));
    ASSERT_GT(tables.tower.h, 0);
    std::mt19937 rng(static_cast<uint32_t>(m));
    // Lengths off the 16 lanes of a vector, so that the masked tails run.
    for (int count : {1, 15, 16, 17, 255, 256}) {
      const std::vector<uint32_t> a = tower_inputs(m, rng, count), b = tower_inputs(m, rng, count);
      std::vector<uint32_t> want(a.size(), 7), got(a.size(), 9);
      bch_soft::tower_ratios_portable(tables.tower, gf, a.data(), b.data(), count, want.data());
      bch_soft::tower_ratios_avx512(tables.tower, gf.n, a.data(), b.data(), count, got.data());
      for (int i = 0; i < count; ++i)
        ASSERT_EQ(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)])
            << "a " << a[static_cast<size_t>(i)] << " b " << b[static_cast<size_t>(i)];
    }
  }
}

TEST(FlipKernels, TowerBucketsMatchThePortableLoop) {
  // The first pass of an anchor map: every bucket after the AVX-512 kernel
  // holds what the portable loop put there, on the same pairs and the same
  // constants, and both see the pairs that are (0, 0) after the constants.
  if (!bch_soft::flip_kernels_avx512()) GTEST_SKIP() << "no AVX-512 with GFNI and VBMI: portable only";
  const struct {
    int m, t;
  } codes[] = {{18, 8}, {20, 32}, {22, 32}, {22, 8}};
  for (const auto& c : codes) {
    SCOPED_TRACE(testing::Message() << "m " << c.m << " t " << c.t);
    const GfTables& gf = *test_field(c.m);
    bch_soft::FlipTables tables;
    ASSERT_TRUE(bch_soft::flip_tables_prepare(tables, gf, c.t));
    const bch_soft::TowerBuckets tb = bch_soft::tower_buckets_of(tables.tower, c.t);
    ASSERT_GT(tb.per, 0u);
    EXPECT_LE(tb.per * static_cast<uint32_t>(c.t + 1), 255u);
    std::mt19937 rng(static_cast<uint32_t>(c.m * 64 + c.t));
    const std::vector<uint32_t> a = tower_inputs(c.m, rng, 1000), b = tower_inputs(c.m, rng, 1000);
    // The constants: none, and the coordinates of one pair, so that it and
    // the pairs equal to it become (0, 0).
    const uint32_t xs[][2] = {{0, 0}, {a[5], b[5]}, {a[9], 0}};
    for (const auto& x : xs)
      for (int count : {1, 15, 17, 31, 32, 33, 255, 256, 1000}) {
        SCOPED_TRACE(testing::Message() << "count " << count << " xa " << x[0] << " xb " << x[1]);
        std::vector<uint8_t> want(tb.spare + 1, 0), got(tb.spare + 1, 0);
        bool zero = false;
        for (int i = 0; i < count; ++i) zero |= a[static_cast<size_t>(i)] == x[0] && b[static_cast<size_t>(i)] == x[1];
        EXPECT_EQ(bch_soft::tower_buckets_portable(tables.tower, tb, a.data(), b.data(), x[0],
                                                   x[1], count, want.data()),
                  zero);
        EXPECT_EQ(bch_soft::tower_buckets_avx512(tables.tower, tb, a.data(), b.data(), x[0], x[1],
                                                 count, got.data()),
                  zero);
        int raised = 0;
        for (uint8_t v : want) raised += v;
        EXPECT_EQ(raised, count);
        for (size_t i = 0; i + 1 < want.size(); ++i)
          ASSERT_EQ(got[i], want[i]) << "bucket " << i << " a0 " << a[0] << " b0 " << b[0];
      }
  }
}

TEST(FlipKernels, TowerBucketsHoldOneMemberPerCodeGroup) {
  // Pairs with the same ratio share a bucket, pairs with b = 0 go to the
  // spare one, and a bucket never holds more than per members: the pairs
  // (a c, b c) for every c of a sample have one ratio, and the buckets of
  // all ratios a / b over a range of a with b = 1 number at most per apiece.
  const GfTables& gf = *test_field(22);
  bch_soft::FlipTables tables;
  ASSERT_TRUE(bch_soft::flip_tables_prepare(tables, gf, 32));
  const bch_soft::FlipTower& tw = tables.tower;
  const bch_soft::TowerBuckets tb = bch_soft::tower_buckets_of(tw, 32);
  ASSERT_EQ(tb.per, 7u);
  const auto coords = [&](uint32_t x) {  // a field element as its coordinates
    uint32_t c = 0;
    for (int i = 0; i < 3; ++i) c ^= tw.coords[i][(x >> (8 * i)) & 0xff];
    return c;
  };
  std::mt19937 rng(4);
  std::vector<uint8_t> buckets(tb.spare + 1, 0);
  const uint32_t a = 1 + static_cast<uint32_t>(rng()) % gf.n, b = 1 + static_cast<uint32_t>(rng()) % gf.n;
  std::vector<uint32_t> xa, xb;
  for (int k = 0; k < 40; ++k) {
    const uint32_t c = gf.exp[static_cast<uint32_t>(rng()) % gf.n];
    xa.push_back(coords(gf_mul(a, c, gf)));
    xb.push_back(coords(gf_mul(b, c, gf)));
  }
  xa.push_back(coords(a));
  xb.push_back(0);  // no member
  bch_soft::tower_buckets_portable(tw, tb, xa.data(), xb.data(), 0, 0, static_cast<int>(xa.size()),
                                   buckets.data());
  EXPECT_EQ(buckets[tb.spare], 1);
  EXPECT_EQ(*std::max_element(buckets.begin(), buckets.end() - 1), 40);
  // Every member u = x / 1 once, and u = 0 (a = 0): no bucket above per.
  std::vector<uint32_t> ua, ub(gf.n + 1, coords(1));
  for (uint32_t x = 0; x <= gf.n; ++x) ua.push_back(coords(x == gf.n ? 0 : gf.exp[x]));
  std::fill(buckets.begin(), buckets.end(), 0);
  bch_soft::tower_buckets_portable(tw, tb, ua.data(), ub.data(), 0, 0, static_cast<int>(ua.size()),
                                   buckets.data());
  EXPECT_EQ(*std::max_element(buckets.begin(), buckets.end()), tb.per);
  EXPECT_EQ(buckets[tb.spare], 0);
}

// c_1 x + ... + c_deg x^deg at x, by Horner's rule.
uint32_t value_without_constant(const std::vector<uint32_t>& P, uint32_t x, const GfTables& gf) {
  uint32_t v = 0;
  for (size_t i = P.size() - 1; i >= 1; --i) v = gf_mul(v, x, gf) ^ P[i];
  return gf_mul(v, x, gf);
}

TEST(FlipKernels, PowerSweepsMatchHornerAtEveryPower) {
  if (!bch_soft::flip_kernels_avx512()) GTEST_SKIP() << "no AVX-512 with GFNI and VBMI: portable only";
  // Small and large fields, one of them odd, up to the degree t + 2 of a
  // plane; zero coefficients are skipped by the sweep.
  const struct {
    int m, t;
  } codes[] = {{7, 2}, {12, 8}, {15, 32}, {16, 32}, {22, 32}};
  for (const auto& c : codes) {
    SCOPED_TRACE(testing::Message() << "m " << c.m << " t " << c.t);
    const GfTables& gf = *test_field(c.m);
    const bch_field::Field32 f = bch_field::field32(gf);
    std::mt19937 rng(static_cast<uint32_t>(c.m * 64 + c.t));
    std::vector<uint32_t> P(static_cast<size_t>(c.t + 3));
    for (size_t i = 0; i < P.size(); ++i) P[i] = i % 5 == 2 ? 0 : static_cast<uint32_t>(rng()) % (f.n + 1);
    P.back() = 1 + static_cast<uint32_t>(rng()) % f.n;
    bch_soft::PowerSweep ps;
    bch_soft::power_sweep_init(ps, P.data(), c.t + 2, f);
    // Every power for the small fields; in the large ones the first and the
    // last blocks (the sweep passes k = n, where alpha^k wraps to 1).
    const uint32_t blocks = (f.n + 63) / 64 + 1;
    uint32_t out[64];
    for (uint32_t blk = 0; blk < blocks; ++blk) {
      bch_soft::power_sweep_next(ps, out);
      if (f.n > (1u << 16) && blk > 8 && blk + 8 < blocks) continue;
      for (uint32_t l = 0; l < 64; ++l) {
        const uint64_t k = 64 * static_cast<uint64_t>(blk) + l;
        ASSERT_EQ(out[l], value_without_constant(P, gf.exp[k % f.n], gf)) << "k " << k;
      }
    }
  }
}

}  // namespace
