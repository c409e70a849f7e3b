// GF(2^m): the tables of every field, the one-field cache, both
// multiplication methods and bit-string evaluation, against carry-less
// reference products.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "bch/bch.h"
#include "bch/test_tables.h"
#include "reference.h"

namespace {

// exp must walk all n nonzero elements before returning to 1 (so alpha is
// primitive), and log must invert it.
TEST(GfTables, EveryFieldIsCyclicOfOrderN) {
  for (int m = kBchMinM; m <= kBchMaxM; m++) {
    const GfTables* gf = test_field(m);
    ASSERT_NE(gf, nullptr) << m;
    const uint32_t n = (1u << m) - 1;
    EXPECT_EQ(gf->m, m);
    EXPECT_EQ(gf->n, n);
    EXPECT_EQ(gf->poly, bch_prim_poly[m]);
    EXPECT_EQ(gf->exp[0], 1u);
    EXPECT_EQ(gf->exp[n], 1u);
    EXPECT_EQ(gf->log[1], 0u);
    EXPECT_EQ(gf->log[0], 0u);
    EXPECT_EQ(gf->exp[1], 2u);
    int bad = 0;
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t x = gf->exp[i];
      bad += x == 0 || x > n || (i != 0 && x == 1) || gf->log[x] != i;
      bad += ref::mul(x, 2, m) != gf->exp[i + 1];
    }
    EXPECT_EQ(bad, 0) << "m " << m;
  }
}

TEST(GfTables, PrimitivePolynomialsHaveDegreeM) {
  for (int m = 0; m < kBchMinM; m++) EXPECT_EQ(bch_prim_poly[m], 0u);
  for (int m = kBchMinM; m <= kBchMaxM; m++) {
    EXPECT_EQ(std::bit_width(bch_prim_poly[m]), m + 1) << m;
    EXPECT_EQ(bch_prim_poly[m] & 1, 1u) << m;
  }
  EXPECT_EQ(bch_prim_poly[12], 5957u);
  EXPECT_EQ(bch_prim_poly[22], 0x45df9du);
}

TEST(GfTables, FieldsBuiltTogetherStayValid) {
  // Each call builds tables its caller owns: building another field leaves
  // the first one intact (a shared one-slot cache would have replaced it).
  auto a = gf_tables_new(12);
  auto b = gf_tables_new(13);
  auto c = gf_tables_new(12);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(a->m, 12);
  EXPECT_EQ(b->m, 13);
  for (uint32_t i = 0; i <= a->n; i++) {
    ASSERT_EQ(a->exp[i], c->exp[i]) << i;
    ASSERT_EQ(a->log[a->exp[i]], i % a->n) << i;
  }
  EXPECT_EQ(b->exp[b->n - 1], gf_mul_bitwise(b->exp[b->n - 2], 2, b->poly, 13));
}

TEST(GfTables, OutOfRangeDegreeHasNoTables) {
  EXPECT_EQ(test_field(6), nullptr);
  EXPECT_EQ(test_field(23), nullptr);
  EXPECT_EQ(test_field(0), nullptr);
}

TEST(GfMul, ZeroAndOneOperands) {
  for (int m : {7, 12, 16, 17, 22}) {
    const GfTables* gf = test_field(m);
    ASSERT_NE(gf, nullptr);
    for (uint32_t a : {1u, 2u, 0x55u, (1u << m) - 1}) {
      EXPECT_EQ(gf_mul(a, 0, *gf), 0u);
      EXPECT_EQ(gf_mul(0, a, *gf), 0u);
      EXPECT_EQ(gf_mul(a, 1, *gf), a);
      EXPECT_EQ(gf_mul(1, a, *gf), a);
    }
  }
}

// gf_mul reads the tables, gf_mul_bitwise shifts and adds: both must agree
// with the plain table product and the carry-less reference, and the
// products must behave like a field.
TEST(GfMul, TableAndShiftAndAddAgreeInEveryField) {
  std::mt19937_64 rng(7);
  for (int m = kBchMinM; m <= kBchMaxM; m++) {
    const GfTables* gf = test_field(m);
    ASSERT_NE(gf, nullptr);
    const uint32_t n = gf->n;
    int bad = 0;
    for (int i = 0; i < 2000; i++) {
      const uint32_t a = static_cast<uint32_t>(rng() % n) + 1;
      const uint32_t b = static_cast<uint32_t>(rng() % n) + 1;
      const uint32_t c = static_cast<uint32_t>(rng() % (n + 1));
      const uint32_t table = gf->exp[(gf->log[a] + gf->log[b]) % n];
      const uint32_t p = gf_mul(a, b, *gf);
      bad += p != table;
      bad += gf_mul_bitwise(a, b, gf->poly, m) != table;
      bad += ref::mul(a, b, m) != table;
      bad += gf_mul(gf_mul(a, b, *gf), c, *gf) != gf_mul(a, gf_mul(b, c, *gf), *gf);
      bad += gf_mul(a, b ^ c, *gf) != (p ^ gf_mul(a, c, *gf));
    }
    EXPECT_EQ(bad, 0) << "m " << m;
  }
}

// Horner over the bits against the direct sum of alpha powers:
// bit i of nbits bits is the coefficient of x^(nbits-1-i).
TEST(GfPolyEvalBits, MatchesPowerSum) {
  std::mt19937_64 rng(3);
  for (int m : {7, 9, 12, 17, 22}) {
    for (int nbits : {0, 1, 7, 8, 13, 96, 381}) {
      const std::vector<uint8_t> bits = ref::random_bytes(64, rng);
      const uint32_t x = ref::pow_alpha(rng() % ((1u << m) - 1), m);
      uint32_t want = 0;
      for (int i = 0; i < nbits; i++) {
        if (!ref::bit_at(bits, static_cast<uint64_t>(i))) continue;
        uint32_t term = 1;
        for (int k = 0; k < nbits - 1 - i; k++) term = ref::mul(term, x, m);
        want ^= term;
      }
      EXPECT_EQ(gf_poly_eval_bits(bits.data(), nbits, x, bch_prim_poly[m], m), want)
          << "m " << m << " nbits " << nbits;
    }
  }
}

TEST(GfPolyEvalBits, LeadingBitIsHighestPower) {
  const uint8_t one_then_zeros[2] = {0x80, 0x00};  // x^9 for 10 bits
  EXPECT_EQ(gf_poly_eval_bits(one_then_zeros, 10, 2, bch_prim_poly[12], 12), 1u << 9);
  const uint8_t last_bit[2] = {0x00, 0x40};  // bit 9 of 10: the constant
  EXPECT_EQ(gf_poly_eval_bits(last_bit, 10, 2, bch_prim_poly[12], 12), 1u);
}

}  // namespace
