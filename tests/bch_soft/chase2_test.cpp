// Chase-2: anchors, pair order, caps and the deadline.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "bch/chase_common.h"
#include "chase_run.h"

namespace {

using namespace soft_test;

TEST(Chase2Anchors, SuspectsFirstThenTheLowestPositions) {
  // Builds an expected anchor list: the head in its given order, then the positions from from up
  // to but not including to, without those already in the head.
  auto range = [](uint64_t from, uint64_t to, Positions head = {}) {
    for (uint64_t p = from; p < to; ++p)
      if (!in(head, p)) head.push_back(p);
    return head;
  };
  Positions many;
  // The list holds 130 suspects, two more than the 128 anchors allowed, so 1128 and 1129 must be
  // cut off.
  for (uint64_t p = 0; p < 130; ++p) many.push_back(1000 + p);
  struct Case {
    const char* name;
    Positions suspects;
    uint64_t N;
    Positions want;
    // The exclusive end of the run of low positions used as fill; 0 when the suspects leave no
    // room for any.
    uint64_t fill_end;
  };
  // The fill takes the slots the suspects leave of 128. Suspect 5 lies inside the fill, which
  // skips it and still ends at 128: 127 positions plus the suspect. Suspect 500 lies above it, so
  // the 127 free slots hold 0..126 and the end is 127.
  const Case cases[] = {
      {"no suspects, short block: every position", {}, 98, range(0, 98), 98},
      {"no suspects: positions 0..127", {}, 300, range(0, 128), 128},
      {"a low suspect is not repeated by the fill", {5}, 300, range(0, 128, {5}), 128},
      {"a high suspect shortens the fill", {500}, 600, range(0, 127, {500}), 127},
      {"suspects outside the block are no anchors", {700, 9, 600}, 600, range(0, 128, {9}), 128},
      {"128 suspects fill the list alone", many, 2000, range(1000, 1128), 0},
  };
  for (const Case& c : cases) {
    Positions anchors(bch_soft::kMaxAnchors);
    // A value no case expects, so that a fill end left unwritten shows, also where no fill takes
    // place.
    uint64_t fill_end = 99999;
    const int n = bch_soft::chase2_anchors(c.suspects.data(), static_cast<int>(c.suspects.size()),
                                           c.N, anchors.data(), &fill_end);
    anchors.resize(static_cast<size_t>(n));
    EXPECT_EQ(anchors, c.want) << c.name;
    EXPECT_EQ(fill_end, c.fill_end) << c.name;
  }
}

struct Beyond2 {
  int m, t;
  uint64_t len;
  Positions errors;  // t + 2 of them
};

// A pair of flips that hits two true errors leaves t for the decoder, and one of the two must be
// an anchor. The second block has N = 320 + 40 = 360, with 5 inside the fill and 359 as its last
// bit. In the third, 100 is the only error below 128, and 335 is the last of 336 bits.
const Beyond2 kRecoverable[] = {
    {9, 2, 10, {3, 20, 61, 90}},                // N 98: all anchors
    {10, 4, 40, {5, 150, 171, 222, 300, 359}},  // one error below 128
    {12, 8, 30, {100, 130, 140, 160, 190, 200, 250, 290, 300, 335}},
};

TEST(Chase2, RecoversTwoErrorsBeyondTWhenOneIsAnAnchor) {
  for (const Beyond2& c : kRecoverable) {
    const BchCode& code = code_for(c.m, c.t);
    TestBlock b = make_block(code, c.len, 91, c.errors);
    ASSERT_FALSE(hard_decode(b.received, b.len, code)) << "m " << c.m;
    ChaseOutcome o = run_chase(bch_chase2, b, suspects_of(b), 64);
    ASSERT_GT(o.result, 0) << "m " << c.m;
    // Several pairs of true errors may lead to the same codeword, yet its data must be listed
    // once.
    EXPECT_EQ(std::count(o.candidates.begin(), o.candidates.end(), b.data()), 1) << "m " << c.m;
    EXPECT_EQ(o.counters.candidates, o.result);
    EXPECT_EQ(o.counters.budget_hit, 0);
  }
}

TEST(Chase2, FollowsPairOrderWithExactCounters) {
  const BchCode& code = code_for(9, 2);
  struct Case {
    const char* name;
    uint64_t len;
    Positions errors;
    // Only the sign is used: a negative value runs the search, and any other takes the given list,
    // whatever its length.
    int suspects;  // -1: from the suspect search, else given
    Positions given;
  };
  // With 8 data bytes N is 64 + 18 = 82 and every position is an anchor. With 20 bytes N is 178:
  // suspects 150 and 3 leave 126 slots, filled by 0..126 without 3, so the fill ends at 127. In
  // the last case 500 is no anchor, while 177 is the last bit and counts.
  const Case cases[] = {
      {"short block, searched suspects", 8, {2, 30, 51, 77}, -1, {}},
      {"short block, no suspects", 8, {2, 30, 51, 77}, 0, {}},
      {"fill end below N, two suspects", 20, {7, 60, 140, 170}, 2, {150, 3}},
      {"suspects outside the block", 20, {7, 60, 140, 170}, 3, {500, 140, 177}},
  };
  for (const Case& c : cases) {
    TestBlock b = make_block(code, c.len, 92, c.errors);
    ASSERT_FALSE(hard_decode(b.received, b.len, code)) << c.name;
    const Positions suspects = c.suspects < 0 ? suspects_of(b) : c.given;
    ChaseOutcome o = run_chase(bch_chase2, b, suspects, 64);
    Reference ref = reference_run(b, chase2_order(suspects, b.N()), 64);
    SCOPED_TRACE(c.name);
    expect_matches_reference(o, ref);
  }
}

TEST(Chase2, StopsAtTheCandidateCap) {
  // t = 1 and a rootless syndrome: two flips reach hundreds of codewords.
  const BchCode& code = code_for(9, 1);
  // N is 240 + 9 = 249. With t = 1 the block must fail to decode by itself, or the search would
  // return at once with nothing.
  TestBlock b = make_block(code, 30, 93, pair_with_syndrome(code, 8 * 30 + 9, 400, 50));
  const Positions suspects{40, 41, 200};
  for (int out_cap : {1, 3, 64, 200}) {
    ChaseOutcome o = run_chase(bch_chase2, b, suspects, out_cap);
    // Room for 200 results does not raise the limit of 64, so the reference is capped at the
    // smaller of the two.
    const int cap = std::min(out_cap, 64);
    Reference ref = reference_run(b, chase2_order(suspects, b.N()), cap);
    ASSERT_EQ(static_cast<int>(ref.candidates.size()), cap) << "fixture must reach the cap";
    SCOPED_TRACE(testing::Message() << "out_cap " << out_cap);
    expect_matches_reference(o, ref);
  }
}

TEST(Chase2, DeadlinePassedOnEntry) {
  const Beyond2& c = kRecoverable[1];
  TestBlock b = make_block(code_for(c.m, c.t), c.len, 94, c.errors);
  const uint64_t N = b.N();
  struct Case {
    const char* name;
    Positions suspects;
    int trials;
  };
  // With time already up, only a pair made of two suspects is still tried. Suspects at or above N
  // do not count towards it: N + 4, 150 and 5 still give a pair, but N and 150 do not, and the
  // fill is not used to complete one.
  const Case cases[] = {
      {"two suspects: the first pair", {150, 5, 222}, 1},
      {"two suspects below N after one above", {N + 4, 150, 5}, 1},
      {"one suspect: none", {150}, 0},
      {"one suspect below N: none", {N, 150}, 0},
      {"no suspects: none", {}, 0},
  };
  for (const Case& k : cases) {
    ChaseOutcome o = run_chase(bch_chase2, b, k.suspects, 64, 0.0);
    EXPECT_EQ(o.counters.trials, k.trials) << k.name;
    // The flag is set even where no trial ran, which tells a search cut short from one that had
    // nothing to do.
    EXPECT_EQ(o.counters.budget_hit, 1) << k.name;
    EXPECT_EQ(o.counters.candidates, o.result) << k.name;
  }
}

// The flip-map tables are built only when the anchors may take maps: a block
// too short for maps leaves them unbuilt (their build is the dearest step of
// a short block's call in a large field), with the results of the map path.
TEST(Chase2, BuildsMapTablesOnlyWhereAMapMayPay) {
  struct Case {
    const char* name;
    int m, t;
    uint64_t len;
    bool auto_builds;
  };
  // The first block has N = 80 + 14 = 94 positions and the second 240 + 96 = 336. The field is the
  // larger one in the short case, where building tables would cost most for the least use.
  const Case cases[] = {
      {"short block: trials, no tables", 14, 1, 10, false},
      {"long enough for maps", 12, 8, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BchCode& code = code_for(c.m, c.t);
    std::mt19937 rng(96);
    const TestBlock b =
        make_block(code, c.len, 96, random_positions(rng, 8 * c.len + code.parity_bits, c.t + 2));
    ASSERT_FALSE(hard_decode(b.received, b.len, code));
    const Positions suspects = suspects_of(b);
    ChaseOutcome o[2];
    int tables_m[2] = {};
    // The first run lets the code choose its path, and the second forces the flip maps even on the
    // block where they would not be chosen.
    const bch_soft::SweepPath paths[2] = {bch_soft::SweepPath::kAuto,
                                          bch_soft::SweepPath::kFlipMap};
    for (int i = 0; i < 2; ++i) {
      // The tables stay with the codec, so each path gets a fresh one. With a shared codec, tables
      // built by one run would be seen in the other.
      std::unique_ptr<BchCodec> codec = bch_codec_new(code);
      ASSERT_NE(codec, nullptr);
      Bytes area(64 * b.len);
      o[i].result = bch_soft::chase2_on(paths[i], b.received.data(), b.size(), b.len, *codec,
                                        area.data(), 64, suspects.data(),
                                        static_cast<int>(suspects.size()), &o[i].counters, {});
      if (o[i].result > 0) o[i].candidates = slots(area, b.len, o[i].result);
      // The tables' m stays 0 until they are built. The value -1 marks a codec without any soft
      // state, so that it is not mistaken for unbuilt tables.
      tables_m[i] = codec->soft ? codec->soft->tables.m : -1;
    }
    EXPECT_EQ(tables_m[0], c.auto_builds ? c.m : 0);
    EXPECT_EQ(tables_m[1], c.m);
    EXPECT_EQ(o[0].result, o[1].result);
    EXPECT_EQ(o[0].candidates, o[1].candidates);
    // The path may change the cost but not the outcome: trials and codewords are counted alike on
    // both.
    expect_counters(o[1].counters, o[0].counters);
  }
}

TEST(Chase2, NothingToDoOrBadArguments) {
  const BchCode& code = code_for(10, 4);
  for (const TestBlock& b : {make_block(code, 30, 95, {}), make_block(code, 30, 95, {1, 2, 3})}) {
    ChaseOutcome o = run_chase(bch_chase2, b, {1, 2}, 64);
    EXPECT_EQ(o.result, 0);
    expect_counters(o.counters, {0, 0, 0, 0, 0});
  }
  // Six errors are t + 2, so this block would be searched; the refusals below are due to the
  // arguments alone.
  TestBlock b = make_block(code, 30, 95, {1, 2, 3, 50, 60, 70});
  Bytes area(64 * b.len);
  ChaseCounters c = dirty_counters();
  EXPECT_EQ(
      bch_chase2(nullptr, b.size(), b.len, code, area.data(), 64, nullptr, 0, &c, -1),
      -1);
  expect_counters(c, {0, 0, 0, 0, 0});
  EXPECT_EQ(bch_chase2(b.received.data(), b.size() - 1, b.len, code, area.data(), 64, nullptr, 0,
                       &c, -1),
            -1);
  // A negative capacity is treated like zero room: 0 results and cleared counters, not the -1 of a
  // bad block or size.
  EXPECT_EQ(
      bch_chase2(b.received.data(), b.size(), b.len, code, area.data(), -3, nullptr, 0, &c, -1),
      0);
  expect_counters(c, {0, 0, 0, 0, 0});
}

}  // namespace
