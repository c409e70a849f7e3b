// Block list decoder: the trial-list and de-duplication rules, and whole
// calls on blocks whose hard answers are known.
#include <gtest/gtest.h>

#include "bch/chase_common.h"
#include "soft_fixture.h"

namespace {

using namespace soft_test;

TEST(ListTrialPositions, SecondAnswerOrNeighboursOfTheFirst) {
  const uint64_t N = 100;
  struct Case {
    const char* name;
    Positions p1;
    int n2;  // the answer count for P2 (0 codeword, -1 none)
    Positions p2;
    int t;
    Positions want;
  };
  const Case cases[] = {
      {"P2 = 0: neighbours", {10, 50}, 0, {}, 2, {9, 11, 49, 51}},
      {"P2 = -1: neighbours", {10, 50}, -1, {}, 2, {9, 11, 49, 51}},
      {"P2 > 0: its positions", {10, 50}, 2, {3, 70}, 2, {3, 70}},
      {"P2 > t: first 2t + 2 of it", {10}, 6, {1, 2, 3, 4, 5, 6}, 1, {1, 2, 3, 4}},
      {"position 0 has no left neighbour", {0, 50}, 0, {}, 2, {1, 49, 51}},
      {"position N - 1 has no right neighbour", {10, 99}, 0, {}, 2, {9, 11, 98}},
      {"full in the middle of a pair: q - 1 kept",
       {0, 10, 20, 30},
       0,
       {},
       2,
       {1, 9, 11, 19, 21, 29}},
      {"full at a pair boundary", {10, 20, 30, 40}, 0, {}, 2, {9, 11, 19, 21, 29, 31}},
      {"repeats are kept for the de-duplication", {10, 12}, 0, {}, 2, {9, 11, 11, 13}},
  };
  for (const Case& c : cases) {
    Positions list(static_cast<size_t>(2 * c.t + 2));
    const int n = bch_soft::list_trial_positions(c.p1.data(), static_cast<int>(c.p1.size()),
                                                 c.p2.data(), c.n2, N, c.t, list.data());
    list.resize(static_cast<size_t>(n));
    EXPECT_EQ(list, c.want) << c.name;
  }
}

TEST(RemoveDuplicatePositions, LastEntryMovesIntoTheSlotOfARepeat) {
  struct Case {
    Positions in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{4}, {4}},
      {{1, 2, 3}, {1, 2, 3}},
      {{9, 11, 11, 13}, {9, 11, 13}},
      {{1, 2, 2, 3, 4}, {1, 2, 4, 3}},  // 4 moves into the slot of the repeat
      {{5, 7, 5, 5}, {5, 7}},           // the moved entry is compared in turn
      {{5, 5, 5, 5, 5}, {5}},
      {{1, 2, 1, 2, 3}, {1, 2, 3}},  // 3 then the moved 2 ... in the order the rule gives
      {{8, 1, 8, 2, 3, 1}, {8, 1, 3, 2}},
  };
  for (const Case& c : cases) {
    Positions list = c.in;
    const int n = bch_soft::remove_duplicate_positions(list.data(), static_cast<int>(list.size()));
    list.resize(static_cast<size_t>(n));
    EXPECT_EQ(list, c.want);
  }
}

struct ListOutcome {
  int result;
  std::vector<Bytes> candidates;
};

ListOutcome list_decode(const TestBlock& b, int out_cap) {
  Bytes area(std::max<uint64_t>(static_cast<uint64_t>(std::max(out_cap, 1)) * b.len, 1));
  const Bytes before = b.received;
  ListOutcome o;
  o.result = bch_list_decode(b.received.data(), b.size(), b.len, *b.code, area.data(), out_cap);
  EXPECT_EQ(b.received, before) << "the decoder must not change the block";
  if (o.result > 0) o.candidates = slots(area, b.len, o.result);
  return o;
}

// Distinct hard decodes of the block with one position flipped, in order,
// after the given first candidates, up to cap.
std::vector<Bytes> expected_list(const TestBlock& b, std::vector<Bytes> first,
                                 const Positions& flips, int cap) {
  for (uint64_t q : flips) {
    if (static_cast<int>(first.size()) >= cap) break;
    Bytes word = b.received;
    flip(word, q);
    std::optional<Bytes> dec = hard_decode(word, b.len, *b.code);
    if (dec && !contains(first, *dec)) first.push_back(*dec);
  }
  return first;
}

TEST(ListDecode, SingleErrorCodeUsesTheNeighboursOfItsAnswer) {
  // t = 1: two errors with S_1 pointing at position c make the hard decoder
  // answer {c}; flipping c gives a codeword, so candidate 0 is that
  // codeword and the trial list is c - 1, c + 1.
  const BchCode& code = code_for(9, 1);
  const uint64_t len = bch_block_data_bytes(code), N = 8 * len + code.parity_bits;
  struct Case {
    const char* name;
    uint64_t c;
    Positions flips;
  };
  const Case cases[] = {
      {"middle", 77, {76, 78}},
      {"position 0", 0, {1}},
      {"position N - 1", N - 1, {N - 2}},
  };
  for (const Case& k : cases) {
    TestBlock b = make_block(code, len, 101, pair_with_syndrome(code, N, N - 1 - k.c));
    std::optional<Bytes> first = hard_decode(b.received, len, code);
    ASSERT_TRUE(first) << k.name;
    ListOutcome o = list_decode(b, 16);
    EXPECT_EQ(o.candidates, expected_list(b, {*first}, k.flips, 16)) << k.name;
    EXPECT_GE(o.result, 2) << k.name << ": the neighbour flips must reach other codewords";
    // Capacity 1 stops after candidate 0; capacity 2 after the first flip.
    EXPECT_EQ(list_decode(b, 1).candidates, std::vector<Bytes>{*first}) << k.name;
    EXPECT_EQ(list_decode(b, 2).candidates, expected_list(b, {*first}, k.flips, 2)) << k.name;
  }
}

TEST(ListDecode, DecodableBlockGivesItsDecodingOnce) {
  // At most t - 1 errors: every neighbour flip still decodes to the truth.
  const BchCode& code = code_for(10, 4);
  TestBlock b = make_block(code, 30, 102, {0, 40, 42});
  ListOutcome o = list_decode(b, 16);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.candidates, std::vector<Bytes>{b.data()});
}

TEST(ListDecode, TErrorsTryEachNeighbourOnce) {
  const BchCode& code = code_for(10, 4);
  TestBlock b = make_block(code, 30, 103, {0, 40, 42, 8 * 30 + 40 - 1});
  const uint64_t N = b.N();
  // Neighbours 1, 39, 41, 41, 43, N-2 lose the repeat of 41 to N-2.
  ListOutcome o = list_decode(b, 16);
  EXPECT_EQ(o.candidates, expected_list(b, {b.data()}, {1, 39, 41, N - 2, 43}, 16));
}

TEST(ListDecode, LocatorLongerThanTStillGivesCandidateZero) {
  // The first answer has the seven coset positions (more than t = 4),
  // flipping them gives the codeword, and the trial list is cut at
  // 2t + 2 = 10 neighbours.
  TestBlock b = coset_block(104);
  ASSERT_FALSE(hard_decode(b.received, b.len, *b.code));
  ListOutcome o = list_decode(b, 16);
  ASSERT_GE(o.result, 1);
  EXPECT_EQ(o.candidates[0], b.data());
  EXPECT_EQ(o.candidates,
            expected_list(b, {b.data()}, {1, 72, 74, 145, 147, 218, 220, 291, 293, 364}, 16));
}

TEST(ListDecode, NonemptySecondAnswerIsTheTrialList) {
  // The coset with one more error at 120: P1 is one position, and the block
  // with it flipped has a nonempty answer P2 of at most t positions.
  TestBlock b = coset_block(105, {120});
  const Positions p1 = error_positions(b.received, b.len, *b.code);
  Bytes flipped = b.received;
  for (uint64_t p : p1) flip(flipped, p);
  const Positions p2 = error_positions(flipped, b.len, *b.code);
  ASSERT_FALSE(p1.empty());
  ASSERT_FALSE(p2.empty());
  ASSERT_LE(p2.size(), 4u);
  // Candidate 0 exists only if flipping P1 and then P2 is a codeword.
  Bytes both = flipped;
  for (uint64_t p : p2) flip(both, p);
  std::vector<Bytes> first;
  const std::vector<uint32_t> S = syndromes_of(both, b.len, *b.code);
  if (std::all_of(S.begin(), S.end(), [](uint32_t x) { return x == 0; }))
    first.emplace_back(both.begin(), both.begin() + static_cast<long>(b.len));
  ListOutcome o = list_decode(b, 16);
  EXPECT_EQ(o.candidates, expected_list(b, first, p2, 16));
}

TEST(ListDecode, NothingForCleanOrRootlessBlocks) {
  const BchCode& code = code_for(9, 1);
  TestBlock clean = make_block(code, 20, 105, {});
  EXPECT_EQ(list_decode(clean, 16).result, 0);
  TestBlock rootless = make_block(code, 20, 105, pair_with_syndrome(code, 8 * 20 + 9, 400));
  EXPECT_EQ(list_decode(rootless, 16).result, 0);
}

TEST(ListDecode, SizeAndCapacityChecks) {
  const BchCode& code = code_for(9, 1);
  TestBlock b = make_block(code, 20, 106, {3});
  Bytes area(16 * b.len);
  EXPECT_EQ(bch_list_decode(b.received.data(), b.size() + 1, b.len, code, area.data(), 16), -1);
  // The capacity is tested before the size.
  EXPECT_EQ(bch_list_decode(b.received.data(), b.size() + 1, b.len, code, area.data(), 0), 0);
  EXPECT_EQ(bch_list_decode(b.received.data(), b.size(), b.len, code, area.data(), -1), 0);
}

}  // namespace
