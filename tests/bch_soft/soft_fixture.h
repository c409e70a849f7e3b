// Fixtures and slow references for the soft-decoder tests: codewords made by
// bch_encode_block, named error patterns, and a block-domain reference that
// evaluates a flip pattern by flipping the bits and running the hard decoder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "bch/bch.h"
#include "bch/test_tables.h"

namespace soft_test {

using Bytes = std::vector<uint8_t>;
using Positions = std::vector<uint64_t>;

inline const BchCode& code_for(int m, int t) {
  for (const BchCode& c : bch_code_table)
    if (c.m == m && c.t == t) return c;
  ADD_FAILURE() << "no code with m " << m << " t " << t;
  return bch_code_table[0];
}

inline void flip(Bytes& b, uint64_t p) { b[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8)); }

// A codeword of len random data bytes and the same block with errors.
struct TestBlock {
  const BchCode* code = nullptr;
  uint64_t len = 0;
  Bytes clean;     // the codeword as encoded
  Bytes received;  // with the error positions flipped
  uint64_t N() const { return 8 * len + code->parity_bits; }
  uint64_t size() const { return clean.size(); }
  Bytes data() const { return Bytes(clean.begin(), clean.begin() + static_cast<long>(len)); }
};

inline TestBlock make_block(const BchCode& code, uint64_t len, uint32_t seed,
                            const Positions& errors) {
  TestBlock b;
  b.code = &code;
  b.len = len;
  std::mt19937 rng(seed);
  Bytes data(len);
  for (auto& x : data) x = static_cast<uint8_t>(rng());
  b.clean.resize(bch_block_stored_size(len, code));
  EXPECT_EQ(bch_encode_block(data.data(), len, code, b.clean.data()), 0);
  b.received = b.clean;
  for (uint64_t p : errors) flip(b.received, p);
  return b;
}

// count distinct positions below N, drawn with rng.
inline Positions random_positions(std::mt19937& rng, uint64_t N, int count) {
  Positions out;
  std::uniform_int_distribution<uint64_t> pick(0, N - 1);
  while (static_cast<int>(out.size()) < count) {
    uint64_t p = pick(rng);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// For a t = 1 code: a pair of error positions {a, b} (a >= from) with
// S_1 = alpha^e. With e >= N the root lies in the shortened part and the hard
// decoder finds no position; with e < N it "corrects" position N - 1 - e.
inline Positions pair_with_syndrome(const BchCode& code, uint64_t N, uint64_t e,
                                    uint64_t from = 0) {
  const GfTables& gf = *test_field(code.m);
  for (uint64_t a = from; a < N; ++a) {
    const uint32_t x = gf.exp[(N - 1 - a) % gf.n] ^ gf.exp[e % gf.n];
    const uint64_t eb = gf.log[x];
    if (x != 0 && eb < N && N - 1 - eb != a) return {a, N - 1 - eb};
  }
  ADD_FAILURE() << "no pair found";
  return {};
}

// A full block of the m = 9, t = 4 code with seven errors on a coset of the
// order-7 subgroup of GF(2^9)* (positions 0, 73, ..., 438): S_1..S_6 and
// S_8 vanish, so the locator has degree 7 > t and all seven roots are
// positions. Extra errors disturb that structure.
inline TestBlock coset_block(uint32_t seed, const Positions& extra = {}) {
  const BchCode& code = code_for(9, 4);
  const uint64_t len = bch_block_data_bytes(code);
  const uint64_t N = 8 * len + code.parity_bits;
  Positions errors;
  for (uint64_t i = 0; i < 7; ++i) errors.push_back(N - 1 - (69 + 73 * i));
  errors.insert(errors.end(), extra.begin(), extra.end());
  return make_block(code, len, seed, errors);
}

// The hard decoder's error positions for a word (empty unless positive).
inline Positions error_positions(const Bytes& word, uint64_t len, const BchCode& code) {
  Positions p(32);
  int n = bch_error_positions(word.data(), word.size(), len, code, p.data());
  p.resize(static_cast<size_t>(std::max(n, 0)));
  return p;
}

// The hard decoder's answer for a word, or nothing.
inline std::optional<Bytes> hard_decode(const Bytes& word, uint64_t len, const BchCode& code) {
  Bytes out(std::max<uint64_t>(len, 1));
  if (bch_decode_block(word.data(), word.size(), len, code, out.data(), nullptr) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// S_1..S_2t of a word (all zero for a codeword).
inline std::vector<uint32_t> syndromes_of(const Bytes& word, uint64_t len, const BchCode& code) {
  std::vector<uint32_t> S(2 * code.t, 0);
  auto enc = bch_encoder_new(code);
  const GfTables* gf = test_field(code.m);
  int rc = bch_syndromes(word.data(), word.size(), len, code.m, code.t, code.parity_bits, *enc, *gf,
                         S.data());
  EXPECT_GE(rc, 0);
  if (rc == 1) std::fill(S.begin(), S.end(), 0u);
  return S;
}

// Plain evaluation of a polynomial at x.
inline uint32_t poly_eval(const uint32_t* c, int deg, uint32_t x, const GfTables& gf) {
  uint32_t v = 0;
  for (int i = deg; i >= 0; --i) v = gf_mul(v, x, gf) ^ c[i];
  return v;
}

// Whether the locator of S has degree L <= t and L distinct roots in the
// field, counted by evaluating it at every nonzero element.
inline bool reference_splits(const std::vector<uint32_t>& S, const BchCode& code) {
  uint32_t lambda[kBchPolyCoeffs] = {};
  int L = bch_berlekamp_massey(S.data(), code.t, *test_field(code.m), lambda);
  if (L > code.t) return false;
  if (L == 0) return true;
  const GfTables& gf = *test_field(code.m);
  int roots = 0;
  for (uint32_t x = 1; x <= gf.n; ++x)
    if (poly_eval(lambda, L, x, gf) == 0) ++roots;
  return roots == L;
}

// What a Chase decoder should produce for patterns tried in this order:
// each pattern flipped in a copy and hard-decoded, distinct results kept up
// to cap, counters as the trial core defines them.
struct Reference {
  std::vector<Bytes> candidates;
  ChaseCounters counters;
};

inline Reference reference_run(const TestBlock& b, const std::vector<Positions>& patterns,
                               int cap) {
  Reference ref;
  for (const Positions& pattern : patterns) {
    if (static_cast<int>(ref.candidates.size()) >= cap) break;
    Bytes word = b.received;
    for (uint64_t p : pattern) flip(word, p);
    ++ref.counters.trials;
    if (reference_splits(syndromes_of(word, b.len, *b.code), *b.code)) ++ref.counters.split;
    std::optional<Bytes> dec = hard_decode(word, b.len, *b.code);
    if (!dec) continue;
    ++ref.counters.codewords;
    if (std::find(ref.candidates.begin(), ref.candidates.end(), *dec) == ref.candidates.end())
      ref.candidates.push_back(*dec);
  }
  ref.counters.candidates = static_cast<int>(ref.candidates.size());
  return ref;
}

// Slots 0..count-1 of a candidate area.
inline std::vector<Bytes> slots(const Bytes& area, uint64_t len, int count) {
  std::vector<Bytes> out;
  for (int k = 0; k < count; ++k)
    out.emplace_back(area.begin() + static_cast<long>(k * len),
                     area.begin() + static_cast<long>((k + 1) * len));
  return out;
}

inline bool contains(const std::vector<Bytes>& list, const Bytes& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

inline void expect_counters(const ChaseCounters& got, const ChaseCounters& want) {
  EXPECT_EQ(got.trials, want.trials);
  EXPECT_EQ(got.split, want.split);
  EXPECT_EQ(got.codewords, want.codewords);
  EXPECT_EQ(got.candidates, want.candidates);
  EXPECT_EQ(got.budget_hit, want.budget_hit);
}

// Counters preset to garbage, to see that a decoder clears them.
inline ChaseCounters dirty_counters() { return ChaseCounters{7, 7, 7, 7, 7}; }

// S_j ^= alpha^(j (N-1-p)) for j = 1..S.size(): the syndromes of the block
// with position p of its N positions flipped, written out plainly.
inline void flip_in_syndromes(std::vector<uint32_t>& S, uint64_t p, uint64_t N,
                              const GfTables& gf) {
  for (uint64_t j = 1; j <= S.size(); ++j) S[j - 1] ^= gf.exp[(j * (N - 1 - p)) % gf.n];
}

}  // namespace soft_test
