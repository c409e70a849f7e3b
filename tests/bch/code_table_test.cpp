// The built-in code table: its rows, the packing of the generator table and,
// for every row, a proof that the generator is the lcm of the minimal
// polynomials of alpha^1..alpha^(2t).
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "bch/bch.h"
#include "reference.h"

namespace {

struct FieldRows {
  int m;
  std::vector<int> t;
};

const FieldRows kRowsByField[] = {
    {7, {1, 2}},  {8, {1, 2}},  {9, {1, 2, 4}}, {10, {1, 2, 4, 8}}, {11, {1, 2, 4, 8, 16}},
};

TEST(CodeTable, RowsInFieldAndCapabilityOrder) {
  std::vector<std::pair<int, int>> want;
  for (const FieldRows& f : kRowsByField)
    for (int t : f.t) want.push_back({f.m, t});
  for (int m = 12; m <= 22; m++)
    for (int t : {1, 2, 4, 8, 16, 32}) want.push_back({m, t});
  ASSERT_EQ(want.size(), static_cast<size_t>(kBchCodeCount));
  for (int i = 0; i < kBchCodeCount; i++) {
    const BchCode& c = bch_code_table[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(c.id, i + 1);
    EXPECT_EQ(c.m, want[i].first);
    EXPECT_EQ(c.t, want[i].second);
    EXPECT_EQ(c.parity_bits, c.m * c.t);
    EXPECT_EQ(c.n, (1u << c.m) - 1);
    EXPECT_EQ(c.gen_bytes, (c.parity_bits + 1 + 7) / 8);
    const BchCode* prev = i == 0 ? nullptr : &bch_code_table[i - 1];
    const int chained = prev == nullptr ? 0 : prev->gen_offset + prev->gen_bytes;
    EXPECT_EQ(c.gen_offset, chained);
  }
  const BchCode& last = bch_code_table[kBchCodeCount - 1];
  EXPECT_EQ(last.gen_offset + last.gen_bytes, kBchGeneratorTableSize);
}

TEST(CodeTable, ExampleRows) {
  struct Row {
    uint16_t id;
    int m, t, r;
    uint32_t n;
    int bytes, offset;
  };
  const Row rows[] = {
      {1, 7, 1, 7, 127, 1, 0},
      {2, 7, 2, 14, 127, 2, 1},
      {22, 12, 32, 384, 4095, 49, 137},
      {82, 22, 32, 704, 4194303, 89, 1524},
  };
  for (const Row& w : rows) {
    const BchCode* c = bch_code_find(w.id);
    ASSERT_NE(c, nullptr) << w.id;
    EXPECT_EQ(c->m, w.m);
    EXPECT_EQ(c->t, w.t);
    EXPECT_EQ(c->parity_bits, w.r);
    EXPECT_EQ(c->n, w.n);
    EXPECT_EQ(c->gen_bytes, w.bytes);
    EXPECT_EQ(c->gen_offset, w.offset);
  }
}

TEST(CodeTable, FindKnowsOnlyTableIds) {
  EXPECT_EQ(bch_code_find(0), nullptr);
  EXPECT_EQ(bch_code_find(83), nullptr);
  EXPECT_EQ(bch_code_find(0xffff), nullptr);
  for (uint16_t id = 1; id <= kBchCodeCount; id++)
    EXPECT_EQ(bch_code_find(id), &bch_code_table[id - 1]);
}

// GF(2) polynomials as bit vectors (bit i = coefficient of x^i), enough for
// x^n mod g with deg g <= 704.
using Gf2Poly = std::vector<uint8_t>;

Gf2Poly gf2_mulmod(const Gf2Poly& a, const Gf2Poly& b, const Gf2Poly& g) {
  const size_t r = g.size() - 1;
  Gf2Poly prod(2 * r, 0);
  for (size_t i = 0; i < a.size(); i++)
    if (a[i])
      for (size_t j = 0; j < b.size(); j++) prod[i + j] ^= b[j];
  for (size_t d = prod.size(); d-- > r;)
    if (prod[d])
      for (size_t k = 0; k <= r; k++) prod[d - r + k] ^= g[k];
  prod.resize(r);
  return prod;
}

// x^e mod g by square-and-multiply.
Gf2Poly gf2_xpow_mod(uint64_t e, const Gf2Poly& g) {
  const size_t r = g.size() - 1;
  Gf2Poly result(r, 0), base(r, 0);
  result[0] = 1;
  base[1] = 1;  // r >= 7 in the table
  for (; e != 0; e >>= 1) {
    if (e & 1) result = gf2_mulmod(result, base, g);
    base = gf2_mulmod(base, base, g);
  }
  return result;
}

// The generator g of each row divides x^n + 1 (a cyclic code of length n),
// vanishes at alpha^1..alpha^(2t), and has degree m * t. The odd exponents
// below 2t lie in t distinct cyclotomic cosets of size m, so the lcm of the
// minimal polynomials has degree m * t; each of them divides g, hence g is
// exactly that lcm.
TEST(CodeTable, EveryGeneratorIsTheLcmOfItsMinimalPolynomials) {
  for (const BchCode& code : bch_code_table) {
    SCOPED_TRACE(code.id);
    const int r = code.parity_bits, m = code.m;
    const uint8_t* slice = bch_generator_table + code.gen_offset;
    EXPECT_EQ((slice[r / 8] >> (r % 8)) & 1, 1);
    EXPECT_EQ(slice[r / 8] >> (r % 8), 1) << "bits above r must be zero";
    EXPECT_EQ(code.gen_bytes, r / 8 + 1);

    const Gf2Poly g = ref::generator(code);
    EXPECT_EQ(g[0], 1);
    Gf2Poly one(r, 0);
    one[0] = 1;
    EXPECT_EQ(gf2_xpow_mod(code.n, g), one) << "g does not divide x^n + 1";

    for (int j = 1; j <= 2 * code.t; j++) {
      const uint32_t x = ref::pow_alpha(static_cast<uint64_t>(j), m);
      uint32_t v = 0;
      for (int i = r; i >= 0; i--) v = ref::mul(v, x, m) ^ g[i];
      EXPECT_EQ(v, 0u) << "alpha^" << j << " is not a root";
    }

    std::set<uint64_t> covered;
    for (uint64_t i = 1; i < 2u * code.t; i += 2) {
      EXPECT_EQ(covered.count(i), 0u) << i << " shares a coset with a smaller odd exponent";
      uint64_t c = i;
      int size = 0;
      do {
        covered.insert(c);
        c = 2 * c % code.n;
        size++;
      } while (c != i);
      EXPECT_EQ(size, m) << "coset of " << i;
    }
  }
}

}  // namespace
