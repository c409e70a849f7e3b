// Reed-Solomon errors-and-erasures decoding, twinned with a plain reference
// that solves the same problem by linear algebra (Peterson's determinant
// rule for the error locator on the Forney syndromes, root search by
// evaluation at every position, error values from the Vandermonde system by
// Gaussian elimination), all in bitwise field arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "payload/gf256_reference.h"
#include "payload/payload.h"
#include "tools/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Solves a x = b (n unknowns) in place; false when a is singular.
bool solve(std::vector<std::vector<uint8_t>> a, std::vector<uint8_t> b, std::vector<uint8_t>& x) {
  const size_t n = b.size();
  for (size_t c = 0; c < n; ++c) {
    size_t piv = c;
    while (piv < n && a[piv][c] == 0) ++piv;
    if (piv == n) return false;
    std::swap(a[piv], a[c]);
    std::swap(b[piv], b[c]);
    const uint8_t inv = ref_inv(a[c][c]);
    for (size_t j = 0; j < n; ++j) a[c][j] = ref_mul(a[c][j], inv);
    b[c] = ref_mul(b[c], inv);
    for (size_t r = 0; r < n; ++r) {
      if (r == c || a[r][c] == 0) continue;
      const uint8_t f = a[r][c];
      for (size_t j = 0; j < n; ++j) a[r][j] ^= ref_mul(f, a[c][j]);
      b[r] ^= ref_mul(f, b[c]);
    }
  }
  x = b;
  return true;
}

std::array<uint8_t, 255> block_of(const uint8_t* stored, unsigned n, unsigned p) {
  std::array<uint8_t, 255> w{};
  std::memcpy(w.data(), stored, n);
  std::memcpy(w.data() + 255 - p, stored + n, p);
  return w;
}

std::vector<uint8_t> ref_syndromes(const std::array<uint8_t, 255>& w, unsigned p) {
  std::vector<uint8_t> s(p);
  for (unsigned i = 0; i < p; ++i)
    for (uint8_t c : w) s[i] = static_cast<uint8_t>(ref_mul(s[i], alpha(i)) ^ c);
  return s;
}

// The reference decoder: same contract as rs_decode_codeword_erasures.
int ref_decode(const uint8_t* src, unsigned n, unsigned p, const std::vector<uint32_t>& erased,
               uint8_t* dst, int* corrected) {
  const unsigned k = 255 - p, f = static_cast<unsigned>(erased.size());
  auto w = block_of(src, n, p);
  std::vector<unsigned> where;  // errata positions in W
  for (uint32_t i : erased) where.push_back(i < n ? i : k + (i - n));
  const auto s = ref_syndromes(w, p);
  if (std::all_of(s.begin(), s.end(), [](uint8_t v) { return v == 0; })) {
    std::memcpy(dst, w.data(), n);
    *corrected = 0;
    return 0;
  }
  // Forney syndromes: coefficients f..p-1 of prod(1 + X_j x) * S(x).
  std::vector<uint8_t> g = {1};
  for (unsigned pos : where) {
    std::vector<uint8_t> next(g.size() + 1, 0);
    for (size_t d = 0; d < g.size(); ++d) {
      next[d] ^= g[d];
      next[d + 1] ^= ref_mul(g[d], alpha(254 - pos));
    }
    g = next;
  }
  std::vector<uint8_t> fs;
  for (unsigned c = f; c < p; ++c) {
    uint8_t v = 0;
    for (unsigned i = 0; i <= f; ++i) v ^= ref_mul(g[i], s[c - i]);
    fs.push_back(v);
  }
  // Peterson: the largest nu whose system is regular is the error count.
  std::vector<uint8_t> sigma;
  unsigned nu = static_cast<unsigned>(fs.size()) / 2;
  for (; nu > 0; --nu) {
    std::vector<std::vector<uint8_t>> a(nu, std::vector<uint8_t>(nu));
    std::vector<uint8_t> b(nu);
    for (unsigned r = 0; r < nu; ++r) {
      for (unsigned kk = 1; kk <= nu; ++kk) a[r][kk - 1] = fs[nu + r - kk];
      b[r] = fs[nu + r];
    }
    if (solve(a, b, sigma)) break;
  }
  if (nu == 0 && std::any_of(fs.begin(), fs.end(), [](uint8_t v) { return v != 0; })) return -1;
  // The recurrence must hold over every Forney syndrome.
  for (size_t r = nu; r < fs.size(); ++r) {
    uint8_t v = fs[r];
    for (unsigned kk = 1; kk <= nu; ++kk) v ^= ref_mul(sigma[kk - 1], fs[r - kk]);
    if (v != 0) return -1;
  }
  unsigned found = 0;
  for (unsigned pos = 0; pos < 255 && nu > 0; ++pos) {
    const uint8_t x_inv = alpha(pos + 1);
    uint8_t v = 1, xp = 1;
    for (unsigned kk = 1; kk <= nu; ++kk) {
      xp = ref_mul(xp, x_inv);
      v ^= ref_mul(sigma[kk - 1], xp);
    }
    if (v != 0) continue;
    if (std::find(where.begin(), where.end(), pos) != where.end()) return -1;
    where.push_back(pos);
    ++found;
  }
  if (found != nu) return -1;
  // Values: S_i = sum Y_j X_j^i for i = 0..deg-1.
  const size_t deg = where.size();
  std::vector<std::vector<uint8_t>> a(deg, std::vector<uint8_t>(deg));
  std::vector<uint8_t> b(s.begin(), s.begin() + static_cast<long>(deg)), y;
  for (size_t i = 0; i < deg; ++i)
    for (size_t j = 0; j < deg; ++j) a[i][j] = ref_pow(alpha(254 - where[j]), static_cast<unsigned>(i));
  if (!solve(a, b, y)) return -1;
  int changed = 0;
  for (size_t j = 0; j < deg; ++j) {
    if (y[j] == 0 && j >= f) return -1;  // a located error must change its byte
    if (y[j] != 0) ++changed;
    w[where[j]] ^= y[j];
  }
  for (unsigned i = n; i < k; ++i)
    if (w[i] != 0) return -1;
  const auto check = ref_syndromes(w, p);
  if (std::any_of(check.begin(), check.end(), [](uint8_t v) { return v != 0; })) return -1;
  std::memcpy(dst, w.data(), n);
  *corrected = changed;
  return 0;
}

struct Damage {
  Bytes stored;                  // the damaged codeword
  std::vector<uint32_t> erased;  // erased indices, some of them left intact
};

// f erased indices (about a quarter of them left with their right value) and
// e further wrong bytes elsewhere.
Damage damage(const Bytes& good, unsigned f, unsigned e, std::mt19937& rng) {
  std::vector<uint32_t> idx(good.size());
  std::iota(idx.begin(), idx.end(), 0u);
  std::shuffle(idx.begin(), idx.end(), rng);
  Damage d{good, {idx.begin(), idx.begin() + f}};
  for (uint32_t i : d.erased)
    if (rng() % 4 != 0) d.stored[i] = static_cast<uint8_t>(rng());
  for (unsigned j = f; j < f + e; ++j) d.stored[idx[j]] ^= static_cast<uint8_t>(1 + rng() % 255);
  return d;
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(RsErasures, MatchesTheReferenceWithinAndBeyondTheBound) {
  std::mt19937 rng(17);
  int within = 0, beyond_failed = 0;
  for (unsigned p : {8u, 16u, 24u, 32u}) {
    for (int trial = 0; trial < 150; ++trial) {
      const unsigned n = trial % 3 == 0 ? 255 - p : 1 + static_cast<unsigned>(rng() % (255 - p));
      const Bytes data = random_bytes(rng, n);
      const Bytes good = rs_encode_stream(data, static_cast<int>(p));
      const unsigned f = static_cast<unsigned>(rng() % (p + 1));
      const unsigned cap = (p - f) / 2;
      // One trial in four goes one or two errors past the bound.
      const unsigned e = trial % 4 == 3 ? cap + 1 + static_cast<unsigned>(rng() % 2)
                                        : static_cast<unsigned>(rng() % (cap + 1));
      if (f + e > good.size()) continue;
      const Damage d = damage(good, f, e, rng);
      Bytes out(n, 0xAA), ref_out(n, 0x55);
      int fixed = -7, ref_fixed = -9;
      const int rc = rs_decode_codeword_erasures(d.stored.data(), d.stored.size(), n, p, d.erased,
                                                 out.data(), &fixed);
      const int ref_rc = ref_decode(d.stored.data(), n, p, d.erased, ref_out.data(), &ref_fixed);
      ASSERT_EQ(rc, ref_rc) << "p " << p << " n " << n << " f " << f << " e " << e;
      if (rc == 0) {
        EXPECT_EQ(out, ref_out);
        EXPECT_EQ(fixed, ref_fixed);
      }
      if (2 * e + f <= p) {
        ASSERT_EQ(rc, 0) << "p " << p << " f " << f << " e " << e;
        EXPECT_EQ(out, data);
        // Every changed stored byte counts, erased ones that were right do not.
        int differ = 0;
        for (size_t i = 0; i < good.size(); ++i) differ += good[i] != d.stored[i];
        EXPECT_EQ(fixed, differ);
        ++within;
      } else if (rc != 0) {
        ++beyond_failed;
      }
    }
  }
  EXPECT_GT(within, 400);
  EXPECT_GT(beyond_failed, 50);  // past the bound the decoders mostly give up
}

// The gain the positions bring, at the extremes of the bound: every
// parity count's worth of erasures, or half of it plus a quarter of errors,
// decodes with the positions and not without.
TEST(RsErasures, ErasuresDecodeWhereThePlainDecoderFails) {
  struct Case {
    unsigned p, f, e;
  };
  const Case cases[] = {{16, 16, 0}, {16, 8, 4}, {32, 32, 0}, {32, 30, 1}, {8, 6, 1}};
  std::mt19937 rng(4);
  for (const Case& c : cases) {
    const unsigned n = 255 - c.p;
    const Bytes data = random_bytes(rng, n);
    const Bytes good = rs_encode_stream(data, static_cast<int>(c.p));
    Damage d = damage(good, c.f, c.e, rng);
    for (uint32_t i : d.erased) d.stored[i] = static_cast<uint8_t>(good[i] ^ 0x5A);  // all wrong
    Bytes out(n);
    int fixed = 0;
    ASSERT_EQ(rs_decode_codeword_erasures(d.stored.data(), d.stored.size(), n, c.p, d.erased,
                                          out.data(), &fixed), 0)
        << "p " << c.p << " f " << c.f << " e " << c.e;
    EXPECT_EQ(out, data);
    EXPECT_EQ(fixed, static_cast<int>(c.f + c.e));
    Bytes plain(n);
    const int rc = rs_decode_codeword(d.stored.data(), d.stored.size(), n, c.p, plain.data(), &fixed);
    EXPECT_TRUE(rc != 0 || plain != data) << "p " << c.p << ": more than p/2 wrong bytes";
  }
}

TEST(RsErasures, RefusesListsItCannotUse) {
  const unsigned p = 8, n = 20;
  std::mt19937 rng(9);
  const Bytes data = random_bytes(rng, n);
  const Bytes good = rs_encode_stream(data, static_cast<int>(p));
  struct Case {
    const char* name;
    std::vector<uint32_t> erased;
  };
  std::vector<uint32_t> nine(9);
  std::iota(nine.begin(), nine.end(), 0u);
  const Case cases[] = {
      {"repeated index", {3, 3}},
      {"index past the codeword", {n + p}},
      {"more erasures than parity bytes", nine},
  };
  for (const Case& c : cases) {
    Bytes out(n, 0xEE);
    int fixed = 123;
    EXPECT_EQ(rs_decode_codeword_erasures(good.data(), good.size(), n, p, c.erased, out.data(),
                                          &fixed), -1)
        << c.name;
    EXPECT_EQ(fixed, 123) << c.name;
    EXPECT_EQ(out, Bytes(n, 0xEE)) << c.name;
  }
  // A clean codeword whose erased bytes are right is left as it is.
  Bytes out(n);
  int fixed = -1;
  ASSERT_EQ(rs_decode_codeword_erasures(good.data(), good.size(), n, p, std::vector<uint32_t>{0, n},
                                        out.data(), &fixed), 0);
  EXPECT_EQ(out, data);
  EXPECT_EQ(fixed, 0);
}

}  // namespace
