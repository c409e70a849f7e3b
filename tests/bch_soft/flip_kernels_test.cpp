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
