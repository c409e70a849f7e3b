// Suspect search and Chase-1 on blocks with named error patterns.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "chase_run.h"

namespace {

using namespace soft_test;

// ---- suspect search ---------------------------------------------------------

TEST(SuspectSearch, DecodableBlockListsErrorsThenNeighbours) {
  // With 18 parity bits N is 160 + 18 = 178, so the valid positions run from 0 to 177 and N - 1 is
  // a parity bit.
  const BchCode& code = code_for(9, 2);
  const uint64_t N = 8 * 20 + code.parity_bits;
  struct Case {
    const char* name;
    Positions errors;
    int cap;
    Positions want;
  };
  // The hard decoder's positions come first in ascending order, then the left and right neighbour
  // of each, skipping what is already listed. For errors 49 and 51 the neighbours are 48, 50, 50,
  // 52, and the second 50 is dropped. At position 0 the left neighbour would wrap below zero, so
  // only 1 follows.
  const Case cases[] = {
      {"first position has no left neighbour", {50, 0}, 32, {0, 50, 1, 49, 51}},
      {"last position has no right neighbour", {N - 1, 10}, 32, {10, N - 1, 9, 11, N - 2}},
      {"shared neighbour listed once", {49, 51}, 32, {49, 51, 48, 50, 52}},
      {"cap 1 keeps the first answer", {50, 0}, 1, {0}},
      {"cap 3 stops among the neighbours", {50, 0}, 3, {0, 50, 1}},
  };
  for (const Case& c : cases) {
    TestBlock b = make_block(code, 20, 11, c.errors);
    EXPECT_EQ(suspects_of(b, c.cap), c.want) << c.name;
  }
}

TEST(SuspectSearch, BeyondTListsTheRootsFoundAndTheirNeighbours) {
  // A locator whose remaining roots lie outside the block: the second answer
  // is empty, so the list is P1 and its neighbours.
  const BchCode& code = code_for(10, 4);
  std::mt19937 rng(12);
  // Six errors against t = 4 may give no positions at all, depending on the draw, so blocks are
  // drawn until one has a nonempty first answer. The first such block decides the test.
  for (int attempt = 0; attempt < 100; ++attempt) {
    TestBlock b = make_block(code, 30, 12, random_positions(rng, 8 * 30 + code.parity_bits, 6));
    Positions p1(32);
    const int n1 = bch_error_positions(b.received.data(), b.size(), b.len, code, p1.data());
    if (n1 <= 0) continue;
    Positions want(p1.begin(), p1.begin() + n1);
    for (int i = 0; i < n1; ++i) {
      // The lookup runs on the growing list, so a neighbour that is itself a root, or that an
      // earlier root already added, is not listed twice.
      if (p1[i] > 0 && !in(want, p1[i] - 1)) want.push_back(p1[i] - 1);
      if (p1[i] + 1 < b.N() && !in(want, p1[i] + 1)) want.push_back(p1[i] + 1);
    }
    EXPECT_EQ(suspects_of(b), want);
    return;
  }
  // Without this the test would pass although no draw had ever reached the comparison.
  FAIL() << "no block with a partial first answer";
}

TEST(SuspectSearch, SecondAnswerComesBetweenFirstAnswerAndNeighbours) {
  // The coset with one more error at 120 has a one-position first answer
  // whose flip leaves a word with a nonempty answer of its own.
  TestBlock b = coset_block(14, {120});
  const Positions p1 = error_positions(b.received, b.len, *b.code);
  // The second answer belongs to the word left after the first answer's flips, so they go into a
  // copy and b.received stays as the search will see it.
  Bytes flipped = b.received;
  for (uint64_t p : p1) flip(flipped, p);
  const Positions p2 = error_positions(flipped, b.len, *b.code);
  ASSERT_FALSE(p2.empty());
  Positions want;
  // A position keeps the place of its first appearance: one found by both answers stays among
  // those of the first.
  auto add = [&](uint64_t p) {
    if (!in(want, p)) want.push_back(p);
  };
  for (uint64_t p : p1) add(p);
  for (uint64_t p : p2) add(p);
  // Neighbours are taken from the first answer only. Positions of the second answer are suspects
  // themselves, but the positions beside them are not added.
  for (uint64_t p : p1) {
    if (p > 0) add(p - 1);
    if (p + 1 < b.N()) add(p + 1);
  }
  EXPECT_EQ(suspects_of(b), want);
}

TEST(SuspectSearch, NothingForCleanBlocksOrMissingArguments) {
  const BchCode& code = code_for(9, 2);
  TestBlock clean = make_block(code, 20, 13, {});
  EXPECT_TRUE(suspects_of(clean).empty());
  // No position at all: the only root is in the shortened part.
  const BchCode& t1 = code_for(9, 1);
  // N1 is 160 + 9 = 169 while the full code length for m = 9 is 511, so the single root of a t = 1
  // locator can fall on one of the 342 places this block does not have.
  const uint64_t N1 = 8 * 20 + t1.parity_bits;
  TestBlock rootless = make_block(t1, 20, 13, pair_with_syndrome(t1, N1, 400));
  EXPECT_TRUE(suspects_of(rootless).empty());
  // One error within t would normally give suspects, so each zero below is due to the one argument
  // that is wrong: a missing block, a missing output list, a cap of 0, or a size that does not
  // match the length.
  TestBlock b = make_block(code, 20, 13, {3});
  uint64_t s[4];
  EXPECT_EQ(bch_suspect_search(nullptr, b.size(), b.len, code, s, 4), 0);
  EXPECT_EQ(bch_suspect_search(b.received.data(), b.size(), b.len, code, nullptr, 4), 0);
  EXPECT_EQ(bch_suspect_search(b.received.data(), b.size(), b.len, code, s, 0), 0);
  EXPECT_EQ(bch_suspect_search(b.received.data(), b.size() - 1, b.len, code, s, 4), 0);
}

// ---- Chase-1 ----------------------------------------------------------------

struct Beyond {
  int m, t;
  uint64_t len;
  Positions errors;  // empty: t + 1 random ones
};

// Builds a block with more errors than t. An explicit list is used as it stands and extra is
// ignored; otherwise t + extra positions are drawn over data and parity bits alike. The seed fixes
// both the positions and the block, so a failure can be repeated.
TestBlock beyond_t_block(const Beyond& c, uint32_t seed, int extra) {
  const BchCode& code = code_for(c.m, c.t);
  Positions errors = c.errors;
  if (errors.empty()) {
    std::mt19937 rng(seed);
    errors = random_positions(rng, 8 * c.len + code.parity_bits, c.t + extra);
  }
  return make_block(code, c.len, seed, errors);
}

TEST(Chase1, RecoversOneErrorBeyondT) {
  const Beyond cases[] = {
      {9, 2, 30, {0, 58, 8 * 30 + 18 - 1}},  // both ends of the block
      {10, 4, 40, {}},
      {12, 8, 60, {}},
      {11, 16, 30, {}},
  };
  for (const Beyond& c : cases) {
    TestBlock b = beyond_t_block(c, 21, 1);
    // The sweep only has work when the plain decoder fails. A block that decodes would give 0
    // results and make the checks below meaningless.
    ASSERT_FALSE(hard_decode(b.received, b.len, *b.code)) << "m " << c.m;
    ChaseOutcome o = run_chase(bch_chase1, b, suspects_of(b), 64);
    ASSERT_GT(o.result, 0) << "m " << c.m;
    // Every true error position gives the true data: one candidate, t + 1
    // codewords at least.
    EXPECT_EQ(std::count(o.candidates.begin(), o.candidates.end(), b.data()), 1) << "m " << c.m;
    // Flipping one of the t + 1 true errors leaves t, which the decoder corrects. For the first
    // case that is 3 trials ending in the same codeword, hence at least 3 codewords but one
    // candidate for them.
    EXPECT_GE(o.counters.codewords, c.t + 1);
    EXPECT_EQ(o.counters.candidates, o.result);
    EXPECT_EQ(o.counters.budget_hit, 0);
    // Reaching the cap of 64 ends the sweep early, so the full count of N trials is due only below
    // it. The first case has N = 240 + 18 = 258.
    if (o.result < 64) {
      EXPECT_EQ(o.counters.trials, static_cast<int>(b.N())) << "each position once";
    }
  }
}

TEST(Chase1, FollowsSuspectThenSweepOrderWithExactCounters) {
  const Beyond cases[] = {{9, 2, 25, {}}, {10, 4, 30, {}}, {9, 1, 20, {}}};
  for (const Beyond& c : cases) {
    // With two extra errors a single flip need not reach the true data. The order and the counters
    // must still agree with the reference, whatever candidates turn up.
    for (int extra : {1, 2}) {
      TestBlock b = beyond_t_block(c, static_cast<uint32_t>(31 + extra), extra);
      // The empty list leaves the plain sweep alone, which shows that the order does not depend on
      // having suspects.
      for (const Positions& suspects : {suspects_of(b), Positions{}}) {
        ChaseOutcome o = run_chase(bch_chase1, b, suspects, 64);
        Reference ref = reference_run(b, chase1_order(suspects, b.N()), 64);
        SCOPED_TRACE(testing::Message() << "m " << c.m << " t " << c.t << " extra " << extra
                                        << " suspects " << suspects.size());
        expect_matches_reference(o, ref);
      }
    }
  }
}

TEST(Chase1, StopsAtTheCandidateCap) {
  // With t = 1 a word two errors away from the truth lies within two bits of
  // hundreds of codewords, far more than 64.
  const BchCode& code = code_for(9, 1);
  const uint64_t len = bch_block_data_bytes(code);
  TestBlock b = make_block(code, len, 41, pair_with_syndrome(code, 8 * len + 9, 507, 100));
  const Positions suspects = suspects_of(b);
  EXPECT_TRUE(suspects.empty()) << "the hard decoder finds no position";
  for (int out_cap : {1, 5, 64, 100}) {
    ChaseOutcome o = run_chase(bch_chase1, b, suspects, out_cap);
    // A caller may offer more room than 64 slots, but the search still stops at 64, so an out_cap
    // of 100 is compared with a reference run capped at 64.
    const int cap = std::min(out_cap, 64);
    Reference ref = reference_run(b, chase1_order(suspects, b.N()), cap);
    // If the reference ran out of patterns before the cap, the early stop would not be exercised.
    ASSERT_EQ(static_cast<int>(ref.candidates.size()), cap) << "fixture must reach the cap";
    SCOPED_TRACE(testing::Message() << "out_cap " << out_cap);
    expect_matches_reference(o, ref);
  }
}

TEST(Chase1, SuspectsOutsideTheBlockAreIgnored) {
  const BchCode& code = code_for(10, 4);
  TestBlock b = beyond_t_block({10, 4, 30, {}}, 51, 1);
  Positions suspects = suspects_of(b);
  suspects.insert(suspects.end(), {3, 250});
  // N is 240 + 40 = 280, so the list opens with 280 and 380, just past the block and well past it.
  // UINT64_MAX goes at the end as the extreme value, where adding 1 would wrap to 0.
  Positions padded{b.N(), b.N() + 100};
  padded.insert(padded.end(), suspects.begin(), suspects.end());
  padded.push_back(UINT64_MAX);
  ChaseOutcome plain = run_chase(bch_chase1, b, suspects, 64);
  ChaseOutcome with_outside = run_chase(bch_chase1, b, padded, 64);
  EXPECT_EQ(with_outside.candidates, plain.candidates);
  expect_counters(with_outside.counters, plain.counters);
  // Exactly 280 trials mean that the sweep skips the positions already tried as suspects.
  EXPECT_EQ(plain.counters.trials, static_cast<int>(b.N()));
  (void)code;
}

TEST(Chase1, DeadlinePassedOnEntryRunsExactlyOneTrial) {
  TestBlock b = beyond_t_block({10, 4, 30, {}}, 61, 1);
  const Positions s{130, 7, 64};
  struct Case {
    const char* name;
    Positions suspects;
    Positions first;  // the one pattern expected to run
  };
  // One trial is due even when time is up, and it must be the first pattern of the normal order:
  // the first suspect below N, or position 0 when there is none. In the last case 281 is passed
  // over and 7 is tried, not the lower-priority 130.
  const Case cases[] = {
      {"first suspect", s, {s[0]}},
      {"no suspects: position 0", {}, {0}},
      {"suspects outside the block: position 0", {b.N(), b.N() + 9}, {0}},
      {"first suspect below N", {b.N() + 1, s[1], s[0]}, {s[1]}},
  };
  for (const Case& c : cases) {
    ChaseOutcome o = run_chase(bch_chase1, b, c.suspects, 64, 0.0);
    // The reference gets a list holding just that one pattern, so equal codewords and candidates
    // show which position was tried.
    Reference ref = reference_run(b, {c.first}, 64);
    EXPECT_EQ(o.counters.trials, 1) << c.name;
    EXPECT_EQ(o.counters.budget_hit, 1) << c.name;
    EXPECT_EQ(o.counters.codewords, ref.counters.codewords) << c.name;
    EXPECT_EQ(o.candidates, ref.candidates) << c.name;
  }
  // A deadline far ahead is no limit.
  ChaseOutcome o = run_chase(bch_chase1, b, s, 64, now_seconds() + 1e6);
  EXPECT_EQ(o.counters.budget_hit, 0);
  EXPECT_EQ(o.counters.trials, static_cast<int>(b.N()));
}

TEST(Chase1, NothingToDoLeavesZeroCounters) {
  const BchCode& code = code_for(10, 4);
  // The second block has exactly t = 4 errors, among them 279, the last bit of its 280.
  const TestBlock blocks[] = {
      make_block(code, 30, 71, {}),
      make_block(code, 30, 71, {0, 17, 200, 279}),  // t errors: decodes alone
  };
  for (const TestBlock& b : blocks) {
    // Suspects are given on purpose: they must not cause a trial when the block already decodes.
    ChaseOutcome o = run_chase(bch_chase1, b, {1, 2, 3}, 64);
    EXPECT_EQ(o.result, 0);
    expect_counters(o.counters, {0, 0, 0, 0, 0});
  }
}

TEST(Chase1, RefusesBadArguments) {
  const BchCode& code = code_for(10, 4);
  TestBlock b = beyond_t_block({10, 4, 30, {}}, 81, 1);
  Bytes area(64 * b.len);
  // The record starts with nonzero values, so the zeros expected after a refusal can only come
  // from the call itself.
  ChaseCounters c = dirty_counters();
  EXPECT_EQ(bch_chase1(nullptr, b.size(), b.len, code, area.data(), 64, nullptr, 0, &c, -1), -1);
  expect_counters(c, {0, 0, 0, 0, 0});
  EXPECT_EQ(bch_chase1(b.received.data(), b.size(), b.len, code, nullptr, 64, nullptr, 0, &c, -1),
            -1);
  EXPECT_EQ(bch_chase1(b.received.data(), b.size() + 1, b.len, code, area.data(), 64, nullptr, 0,
                       &c, -1),
            -1);
  // No room for output is not an error: the call returns 0, not -1, and the counters are zero.
  EXPECT_EQ(
      bch_chase1(b.received.data(), b.size(), b.len, code, area.data(), 0, nullptr, 0, &c, -1), 0);
  expect_counters(c, {0, 0, 0, 0, 0});
  // Without a counter record, and with an absent list of positive length.
  EXPECT_GT(bch_chase1(b.received.data(), b.size(), b.len, code, area.data(), 64, nullptr, 5,
                       nullptr, -1),
            0);
}

}  // namespace
