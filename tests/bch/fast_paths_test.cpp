// The hard decoder's fast paths, each beside a plain reference: the field's
// trace and half-solve tables, the GF(2) solver, root finding (closed forms,
// Frobenius powers and trace splitting) against a position-by-position
// Chien search, Berlekamp-Massey against the textbook version, and whole
// decodes of random words in every field.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "accel/cpu.h"
#include "bch/bch.h"
#include "bch/test_tables.h"
#include "reference.h"

namespace {

uint32_t ref_trace(uint32_t x, int m) {
  uint32_t sum = 0;
  for (int k = 0; k < m; k++) {
    sum ^= x;
    x = ref::mul(x, x, m);
  }
  return sum;
}

TEST(FieldSolvers, TraceMaskAndHalfSolveInEveryField) {
  std::mt19937_64 rng(21);
  for (int m = kBchMinM; m <= kBchMaxM; m++) {
    const GfTables* gf = test_field(m);
    ASSERT_NE(gf, nullptr);
    int bad = 0, solved = 0;
    for (int i = 0; i < 400; i++) {
      const uint32_t u = static_cast<uint32_t>(rng() % (gf->n + 1));
      const uint32_t tr = ref_trace(u, m);
      bad += tr != static_cast<uint32_t>(__builtin_parity(u & gf->trace_mask));
      if (tr != 0) continue;
      uint32_t z = 0;
      for (int b = 0; b < m; b++)
        if ((u >> b) & 1) z ^= gf->half_solve[b];
      bad += (ref::mul(z, z, m) ^ z) != u;
      solved++;
    }
    EXPECT_EQ(bad, 0) << "m " << m;
    EXPECT_GT(solved, 100) << "m " << m;
  }
}

// Small systems, some with dependent columns, against trying every y.
TEST(Gf2Solve, MatchesExhaustiveSearch) {
  std::mt19937_64 rng(22);
  for (int m : {1, 2, 5, 7, 8, 10}) {
    const uint32_t mask = (1u << m) - 1;
    for (int trial = 0; trial < 60; trial++) {
      std::vector<uint32_t> cols(static_cast<size_t>(m));
      for (auto& c : cols) c = static_cast<uint32_t>(rng()) & mask;
      for (int d = 0; d < trial % 4 && m > 2; d++)  // force kernels
        cols[rng() % m] = cols[rng() % m] ^ cols[rng() % m];
      const uint32_t rhs = trial % 3 == 0 ? static_cast<uint32_t>(rng()) & mask
                                          : cols[rng() % m] ^ cols[rng() % m];
      std::set<uint32_t> want;
      for (uint32_t y = 0; y <= mask; y++) {
        uint32_t v = 0;
        for (int j = 0; j < m; j++)
          if ((y >> j) & 1) v ^= cols[static_cast<size_t>(j)];
        if (v == rhs) want.insert(y);
      }
      std::vector<uint32_t> sols(1u << m);
      const int n = gf2_solve(cols.data(), m, rhs, sols.data(), static_cast<int>(sols.size()));
      ASSERT_EQ(n, static_cast<int>(want.size())) << "m " << m << " trial " << trial;
      EXPECT_EQ(std::set<uint32_t>(sols.begin(), sols.begin() + n), want)
          << "m " << m << " trial " << trial;
      uint32_t one = 0;  // a cap below the count writes only that many
      if (n > 1) {
        EXPECT_EQ(gf2_solve(cols.data(), m, rhs, &one, 1), n);
      }
    }
  }
}

// lambda = prod (1 + X_i x) over the given X_i.
std::vector<uint32_t> locator_of(const std::vector<uint32_t>& X, int m) {
  std::vector<uint32_t> c{1};
  for (uint32_t x : X) {
    std::vector<uint32_t> next(c.size() + 1, 0);
    for (size_t i = 0; i < c.size(); i++) {
      next[i] ^= c[i];
      next[i + 1] ^= ref::mul(c[i], x, m);
    }
    c.swap(next);
  }
  return c;
}

// Locators that split with distinct roots, that have a repeated root or a
// factor without roots, that have roots beyond N, and random polynomials,
// for every field and degrees 1..12 plus t-sized ones: the positions must
// be the ones a Chien search over 0..N-1 finds, and need_all must succeed
// exactly when that search finds L of them.
TEST(LocatorPositions, MatchChienSearchInEveryField) {
  std::mt19937_64 rng(23);
  for (int m = kBchMinM; m <= kBchMaxM; m++) {
    const GfTables* gf = test_field(m);
    ASSERT_NE(gf, nullptr);
    const uint64_t n = gf->n;
    const uint64_t N = std::min<uint64_t>(n * 3 / 4, 700);  // a shortened part; a cheap reference
    for (int L : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 23, 32}) {
      for (int kind = 0; kind < 5; kind++) {
        std::vector<uint32_t> lambda;
        if (kind == 4) {  // random coefficients, lambda_0 = 1
          lambda.assign(static_cast<size_t>(L) + 1, 0);
          lambda[0] = 1;
          for (int i = 1; i <= L; i++) lambda[static_cast<size_t>(i)] = static_cast<uint32_t>(rng() % n) + 1;
        } else {
          // roots at positions p: X = alpha^(N-1-p); kind 1 repeats one,
          // kind 2 puts some beyond N, kind 3 multiplies in x^2 + x + c
          // with Tr(c) = 1 (no roots in the field) in place of two roots.
          const int roots = kind == 3 && L >= 2 ? L - 2 : L;
          std::vector<uint32_t> X;
          std::set<uint64_t> used;
          while (static_cast<int>(X.size()) < roots) {
            const uint64_t p = kind == 2 && X.size() % 2 == 1 ? N + rng() % (n - N + 1) : rng() % N;
            if (!used.insert(p).second) continue;
            X.push_back(ref::pow_alpha((N - 1 + n - p % n) % n, m));
          }
          if (kind == 1 && roots >= 2) X.back() = X.front();
          lambda = locator_of(X, m);
          if (kind == 3 && L >= 2) {
            uint32_t c = 1;
            while (ref_trace(c, m) == 0) c = static_cast<uint32_t>(rng() % n) + 1;
            lambda = [&] {  // times c x^2 + x + 1, the reciprocal of x^2 + x + c
              std::vector<uint32_t> out(lambda.size() + 2, 0);
              for (size_t i = 0; i < lambda.size(); i++) {
                out[i] ^= lambda[i];
                out[i + 1] ^= lambda[i];
                out[i + 2] ^= ref::mul(lambda[i], c, m);
              }
              return out;
            }();
          }
        }
        const int deg = static_cast<int>(lambda.size()) - 1;
        lambda.resize(kBchPolyCoeffs, 0);
        SCOPED_TRACE(::testing::Message() << "m " << m << " L " << deg << " kind " << kind);
        const std::vector<uint64_t> want = ref::chien(lambda.data(), deg, N, m);
        uint64_t pos[kBchPolyCoeffs];
        const int got = bch_locator_positions(lambda.data(), deg, N, *gf, false, pos);
        ASSERT_EQ(got, static_cast<int>(want.size()));
        EXPECT_EQ(std::vector<uint64_t>(pos, pos + got), want);
        const int all = bch_locator_positions(lambda.data(), deg, N, *gf, true, pos);
        if (static_cast<int>(want.size()) == deg) {
          ASSERT_EQ(all, deg);
          EXPECT_EQ(std::vector<uint64_t>(pos, pos + all), want);
        } else {
          EXPECT_LT(all, deg);
        }
      }
    }
  }
}

// Quartic and cubic locators with and without the field's cubic table (the
// resolvent split, and the GF(2) system it replaces) against a Chien
// search: distinct roots, a repeated root, a factor without roots and
// random coefficients, in the fields that have the table (both kinds of
// cube roots: 3 divides n for even m only). Many trials in the small fields
// reach the resolvent's A = 0 branch.
TEST(LocatorPositions, QuarticSplitMatchesTheLinearSystem) {
  std::mt19937_64 rng(26);
  for (int m = kBchMinM; m <= 16; m++) {
    const GfTables* gf = test_field(m);
    std::unique_ptr<GfTables> plain = gf_tables_new(m);
    ASSERT_NE(gf, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(gf->cubic_root, nullptr);
    plain->cubic_root.reset();
    const uint64_t n = gf->n, N = std::min<uint64_t>(n, 600);
    int split = 0;
    const int trials = m <= 9 ? 1500 : 300;
    for (int trial = 0; trial < trials; trial++) {
      const int L = 3 + trial % 2, kind = trial / 2 % 4;
      std::vector<uint32_t> lambda(static_cast<size_t>(L) + 1, 0);
      if (kind == 3) {
        lambda[0] = 1;
        for (int i = 1; i <= L; i++)
          lambda[static_cast<size_t>(i)] = static_cast<uint32_t>(rng() % n) + 1;
      } else {
        std::vector<uint32_t> X;
        std::set<uint64_t> used;
        const int roots = kind == 2 ? L - 2 : L;
        while (static_cast<int>(X.size()) < roots) {
          const uint64_t p = rng() % N;
          if (used.insert(p).second) X.push_back(ref::pow_alpha((N - 1 + n - p) % n, m));
        }
        if (kind == 1) X.back() = X.front();
        if (kind == 2) {  // times x^2 + x + c, Tr(c) = 1: no roots in the field
          uint32_t c = 1;
          while (ref_trace(c, m) == 0) c = static_cast<uint32_t>(rng() % n) + 1;
          lambda = locator_of(X, m);  // degree L - 2
          std::vector<uint32_t> out(static_cast<size_t>(L) + 1, 0);
          for (int i = 0; i < L - 1; i++) {
            out[static_cast<size_t>(i)] ^= lambda[static_cast<size_t>(i)];
            out[static_cast<size_t>(i) + 1] ^= lambda[static_cast<size_t>(i)];
            out[static_cast<size_t>(i) + 2] ^= ref::mul(lambda[static_cast<size_t>(i)], c, m);
          }
          lambda = out;
        } else {
          lambda = locator_of(X, m);
        }
      }
      lambda.resize(kBchPolyCoeffs, 0);
      SCOPED_TRACE(::testing::Message() << "m " << m << " L " << L << " kind " << kind);
      const std::vector<uint64_t> want = ref::chien(lambda.data(), L, N, m);
      for (bool need_all : {true, false}) {
        uint64_t pos[kBchPolyCoeffs], plain_pos[kBchPolyCoeffs];
        const int got = bch_locator_positions(lambda.data(), L, N, *gf, need_all, pos);
        const int ref_got = bch_locator_positions(lambda.data(), L, N, *plain, need_all, plain_pos);
        ASSERT_EQ(got, ref_got);
        EXPECT_EQ(std::vector<uint64_t>(pos, pos + got),
                  std::vector<uint64_t>(plain_pos, plain_pos + ref_got));
        if (static_cast<int>(want.size()) == L || !need_all) {
          ASSERT_EQ(got, static_cast<int>(want.size()));
          EXPECT_EQ(std::vector<uint64_t>(pos, pos + got), want);
        } else {
          EXPECT_LT(got, L);
        }
      }
      split += static_cast<int>(want.size()) == L;
    }
    EXPECT_GT(split, trials / 5) << "m " << m;  // a quarter are built to split
  }
}

// The byte form of the half-solve basis solves z^2 + z = u for every u of
// trace 0 in the small fields and for samples in the large ones.
TEST(FieldSolvers, HalfSolveByBytesSolvesEveryTraceZeroElement) {
  std::mt19937_64 rng(27);
  for (int m = kBchMinM; m <= kBchMaxM; m++) {
    const GfTables* gf = test_field(m);
    ASSERT_NE(gf, nullptr);
    int bad = 0;
    const uint32_t count = m <= 12 ? gf->n + 1 : 4000;
    for (uint32_t i = 0; i < count; i++) {
      const uint32_t u = m <= 12 ? i : static_cast<uint32_t>(rng() % (gf->n + 1));
      if (__builtin_parity(u & gf->trace_mask) != 0) continue;
      uint32_t z = 0;
      for (int b = 0; 8 * b < m; b++) z ^= gf->half_solve_bytes[b][(u >> (8 * b)) & 0xff];
      bad += (ref::mul(z, z, m) ^ z) != u;
    }
    EXPECT_EQ(bad, 0) << "m " << m;
  }
}

// A field's codes with the smallest, a middle and the largest t; empty when
// the table has none of that field.
std::vector<const BchCode*> smallest_middle_largest_t(int m) {
  std::vector<const BchCode*> rows;
  for (const BchCode& c : bch_code_table)
    if (c.m == m) rows.push_back(&c);
  if (rows.empty()) return {};
  return {rows.front(), rows[rows.size() / 2], rows.back()};
}

// The stored block of len random data bytes with e random code bits
// flipped, or for e < 0 a random word of its size.
std::vector<uint8_t> received_word(const BchCode& c, uint64_t len, int e, std::mt19937_64& rng) {
  std::vector<uint8_t> data = ref::random_bytes(len, rng);
  std::vector<uint8_t> rx(bch_block_stored_size(len, c));
  EXPECT_EQ(bch_encode_block(data.data(), len, c, rx.data()), 0);
  if (e < 0) return ref::random_bytes(rx.size(), rng);
  const uint64_t N = ref::codeword_bits(c, len);
  for (uint64_t p : ref::random_positions(N, std::min<int>(e, static_cast<int>(N)), rng))
    ref::flip(rx, p);
  return rx;
}

// The codec's syndromes (the residue and its nibble table for the codes that
// have one, the remainder and the field's byte tables above) against
// bch_syndromes and the Horner reference, in every field: smallest, middle
// and largest t, 0..t+2 errors among them parity and pad-adjacent bits,
// random words, and codewords.
TEST(CodecSyndromes, NibbleTableMatchesTheByteTables) {
  std::mt19937_64 rng(28);
  int with_table = 0, without = 0;
  for (int m = kBchMinM; m <= kBchMaxM; m++) {
    const std::vector<const BchCode*> codes = smallest_middle_largest_t(m);
    ASSERT_EQ(codes.size(), 3u);
    for (const BchCode* c : codes) {
      BchCodec& codec = test_codec(*c);
      const int t = c->t;
      for (int e : {0, 1, 2, t / 2, t, t + 2, -1}) {
        const uint64_t len = 1 + rng() % std::min<uint64_t>(bch_block_data_bytes(*c), 60);
        const std::vector<uint8_t> rx = received_word(*c, len, e, rng);
        SCOPED_TRACE(::testing::Message() << "id " << c->id << " errors " << e << " len " << len);
        const GfTables* gf = bch_codec_field(codec);
        ASSERT_NE(gf, nullptr);
        const size_t twice = 2 * static_cast<size_t>(c->t);
        std::vector<uint32_t> got(twice, 0xbad), want(twice, 0xbad);
        const int rc = bch_codec_syndromes(rx.data(), rx.size(), len, codec, got.data());
        ASSERT_EQ(rc, bch_syndromes(rx.data(), rx.size(), len, c->m, c->t, c->parity_bits,
                                    *codec.encoder, *gf, want.data()));
        EXPECT_EQ(got, want);
        if (rc == 0) {
          EXPECT_EQ(got, ref::syndromes(rx, len, *c));
        } else {
          EXPECT_EQ(e, 0);
        }
      }
      const bool fits = bch_syndrome_nibble_bytes(c->parity_bits, c->t) <= kBchSyndromeNibbleBytes;
      EXPECT_EQ(codec.syndrome_nibbles != nullptr, fits) << "id " << c->id;
      (fits ? with_table : without)++;
    }
  }
  EXPECT_GT(with_table, 20);
  EXPECT_GT(without, 2);
}

// The AVX-512 sum of the nibble rows against the portable one, on the same
// words, for every row width (t up to 8, 16, 32) in every field that has a
// table: both must give the reference syndromes.
TEST(CodecSyndromes, Avx512NibbleRowsMatchThePortableSum) {
  if (!accel_cpu_has(kCpuAvx512)) GTEST_SKIP() << "this CPU (or the switch) offers no AVX-512";
  std::mt19937_64 rng(281);
  std::set<int> strides;
  for (int m = kBchMinM; m <= kBchMaxM; m++) {
    for (const BchCode* c : smallest_middle_largest_t(m)) {
      if (bch_syndrome_nibble_bytes(c->parity_bits, c->t) > kBchSyndromeNibbleBytes) continue;
      BchCodec& codec = test_codec(*c);
      ASSERT_NE(bch_codec_field(codec), nullptr);
      strides.insert(bch_syndrome_nibble_stride(c->t));
      for (int e : {1, 3, static_cast<int>(c->t), -1}) {
        const uint64_t len = 1 + rng() % std::min<uint64_t>(bch_block_data_bytes(*c), 200);
        const std::vector<uint8_t> rx = received_word(*c, len, e, rng);
        SCOPED_TRACE(::testing::Message() << "id " << c->id << " errors " << e << " len " << len);
        const size_t twice = 2 * static_cast<size_t>(c->t);
        std::vector<uint32_t> fast(twice, 0xbad), portable(twice, 0xbad);
        const int rc = bch_codec_syndromes(rx.data(), rx.size(), len, codec, fast.data());
        const uint32_t previous = accel_cpu_allow(0);
        const int rc_portable =
            bch_codec_syndromes(rx.data(), rx.size(), len, codec, portable.data());
        accel_cpu_allow(previous);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(rc_portable, 0);
        EXPECT_EQ(fast, portable);
        EXPECT_EQ(fast, ref::syndromes(rx, len, *c));
      }
    }
  }
  EXPECT_EQ(strides, (std::set<int>{8, 16, 32}));
}

// The library's Berlekamp-Massey (all 2t steps, any input) against the
// textbook one, on syndromes of binary words and on arbitrary sequences.
TEST(BerlekampMassey, MatchesTextbookOnAnySequence) {
  std::mt19937_64 rng(24);
  for (int m : {7, 10, 12, 16, 19, 22}) {
    const uint32_t n = (1u << m) - 1;
    for (int t : {1, 2, 5, 8, 16}) {
      for (int trial = 0; trial < 30; trial++) {
        std::vector<uint32_t> S(2 * static_cast<size_t>(t));
        for (auto& s : S) s = trial % 5 == 0 ? 0 : static_cast<uint32_t>(rng() % (n + 1));
        if (trial % 2 == 1)  // the binary relation S_2j = S_j^2
          for (int j = 1; j <= t; j++) S[2 * j - 1] = ref::mul(S[j - 1], S[j - 1], m);
        std::vector<uint32_t> want;
        const int L = ref::berlekamp_massey(S, t, m, want);
        want.resize(kBchPolyCoeffs, 0);
        std::vector<uint32_t> got(kBchPolyCoeffs, 0xbad);
        ASSERT_EQ(bch_berlekamp_massey(S.data(), t, *test_field(m), got.data()), L);
        EXPECT_EQ(got, want) << "m " << m << " t " << t << " trial " << trial;
      }
    }
  }
}

// The decoder's locator stops at the first zero discrepancy that could have
// lengthened it; in a small field that zero comes by chance before the last
// error is seen in about one block of n, and the block must still decode
// (through the whole recursion). Codes 2 (m 7, t 2), 7 (m 9, t 4) and 11
// (m 10, t 8), thousands of blocks with exactly t errors each.
TEST(HardDecoder, LocatorThatStopsTooSoonStillDecodes) {
  std::mt19937_64 rng(2811);
  for (const auto& [id, count] : {std::pair{2, 4000}, {7, 4000}, {11, 1500}}) {
    const BchCode& c = *bch_code_find(static_cast<uint16_t>(id));
    BchCodec& codec = test_codec(c);
    const uint64_t len = bch_block_data_bytes(c);
    std::vector<uint8_t> out(len);
    int wrong = 0;
    for (int b = 0; b < count; b++) {
      const std::vector<uint8_t> data = ref::random_bytes(len, rng);
      std::vector<uint8_t> rx(bch_block_stored_size(len, c));
      ASSERT_EQ(bch_encode_block(data.data(), len, c, rx.data()), 0);
      for (uint64_t p : ref::random_positions(ref::codeword_bits(c, len), c.t, rng))
        ref::flip(rx, p);
      int corrected = -1;
      const bool ok = bch_decode_block(rx.data(), rx.size(), len, codec, out.data(),
                                       &corrected) == 0 &&
                      out == data && corrected == c.t;
      wrong += !ok;
    }
    EXPECT_EQ(wrong, 0) << "code " << id;
  }
}

// Every field, its smallest, a middle and its largest t: words with 0..t+3
// errors (among them patterns whose extra roots fall in the shortened part)
// and random words, decoded by the fast paths and by the references.
TEST(HardDecoder, EveryFieldDecodesLikeTheReference) {
  std::mt19937_64 rng(25);
  for (int m = kBchMinM; m <= kBchMaxM; m++) {
    const std::vector<const BchCode*> codes = smallest_middle_largest_t(m);
    ASSERT_EQ(codes.size(), 3u);
    for (const BchCode* c : codes) {
      const int t = c->t;
      std::vector<int> counts{0, 1, 2, 3, 4, 5, t - 1, t, t + 1, t + 2, t + 3, -1, -1};
      for (int e : counts) {
        const uint64_t len = 1 + rng() % std::min<uint64_t>(bch_block_data_bytes(*c), 40);
        const std::vector<uint8_t> rx = received_word(*c, len, e, rng);
        SCOPED_TRACE(::testing::Message() << "id " << c->id << " errors " << e << " len " << len);
        std::vector<uint64_t> want_pos;
        const int want_n = ref::error_positions(rx, len, *c, want_pos);
        uint64_t pos[kBchPolyCoeffs];
        const int got_n = bch_error_positions(rx.data(), rx.size(), len, *c, pos);
        ASSERT_EQ(got_n, want_n);
        if (got_n > 0) {
          EXPECT_EQ(std::vector<uint64_t>(pos, pos + got_n), want_pos);
        }
        std::vector<uint8_t> want_out, out(len);
        int want_corr = 0, corr = -1;
        const int want_rc = ref::decode(rx, len, *c, want_out, want_corr);
        ASSERT_EQ(bch_decode_block(rx.data(), rx.size(), len, *c, out.data(), &corr), want_rc);
        if (want_rc == 0) {
          EXPECT_EQ(corr, want_corr);
          EXPECT_EQ(out, want_out);
        }
        if (e >= 0 && e <= t) {
          EXPECT_EQ(want_rc, 0);
        }
      }
    }
  }
}

}  // namespace
