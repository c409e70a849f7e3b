// The flip-map sweeps of Chase-1 and Chase-2 against a plain trial loop:
// every pattern of the decoder's order evaluated by bch_chase_trial on
// syndromes formed from their definition. Candidates, their order and the
// counters must agree exactly, for every m of the code table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bch/chase_common.h"
#include "chase_run.h"
#include "sanitizers.h"

namespace {

using namespace soft_test;
using bch_soft::SweepPath;

// What the flip maps of a code's test codec have done so far.
bch_soft::FlipStats flip_stats(const BchCode& code) {
  BchSoftScratch* s = bch_soft::soft_scratch(test_codec(code));
  return s != nullptr ? s->stats : bch_soft::FlipStats{};
}

// The trial-by-trial decoder: each pattern's syndromes S + sum E(p), one
// bch_chase_trial, distinct results kept up to cap.
Reference plain_sweep(const TestBlock& b, const std::vector<Positions>& order, int cap) {
  Reference out;
  BchChaseContext ctx;
  const int rc = bch_chase_context(b.received.data(), b.size(), b.len, test_codec(*b.code), ctx);
  EXPECT_GE(rc, 0);
  if (rc != 0) return out;
  const GfTables& gf = *ctx.tables;
  const int t = b.code->t;
  const uint64_t N = b.N();
  std::vector<uint32_t> S(static_cast<size_t>(2 * t));
  Bytes data(std::max<uint64_t>(b.len, 1));
  for (const Positions& pattern : order) {
    if (static_cast<int>(out.candidates.size()) >= cap) break;
    std::copy(ctx.S.get(), ctx.S.get() + 2 * t, S.begin());
    for (uint64_t p : pattern) flip_in_syndromes(S, p, N, gf);
    if (bch_chase_trial(S.data(), b.received.data(), b.size(), b.len, b.code->m, b.code->t,
                        b.code->parity_bits, pattern.data(), static_cast<int>(pattern.size()), gf,
                        *ctx.encoder, data.data(), out.counters) == 1) {
      Bytes cand(data.begin(), data.begin() + static_cast<long>(b.len));
      if (!contains(out.candidates, cand)) out.candidates.push_back(cand);
    }
  }
  out.counters.candidates = static_cast<int>(out.candidates.size());
  return out;
}

ChaseOutcome run_on(SweepPath path, bool two, const TestBlock& b, const Positions& suspects,
                    int cap, const BchDeadline& deadline) {
  ChaseOutcome o;
  Bytes area(std::max<uint64_t>(static_cast<uint64_t>(cap) * b.len, 1));
  auto fn = two ? bch_soft::chase2_on : bch_soft::chase1_on;
  o.result = fn(path, b.received.data(), b.size(), b.len, test_codec(*b.code), area.data(), cap,
                suspects.empty() ? nullptr : suspects.data(), static_cast<int>(suspects.size()),
                &o.counters, deadline);
  if (o.result > 0) o.candidates = slots(area, b.len, o.result);
  return o;
}

ChaseOutcome run_on(SweepPath path, bool two, const TestBlock& b, const Positions& suspects,
                    int cap, double deadline = -1.0) {
  return run_on(path, two, b, suspects, cap, BchDeadline{.at = deadline});
}

// XORs into the block's parity bytes the remainders x^e mod g of the given
// exponents, which all lie beyond the block (N <= e, e >= r). The block then
// has the syndromes of its own errors plus errors at those exponents: it lies
// near a codeword of the full-length code whose errors leave the block.
void add_outside_errors(TestBlock& b, const Positions& exponents) {
  const BchCode& code = *b.code;
  const uint64_t full = bch_block_data_bytes(code);
  const uint64_t Nfull = 8 * full + code.parity_bits;
  const uint64_t P = b.size() - b.len;
  Bytes data(full), enc(bch_block_stored_size(full, code));
  for (uint64_t e : exponents) {
    ASSERT_GE(e, b.N());
    ASSERT_LT(e, Nfull);
    std::fill(data.begin(), data.end(), 0);
    flip(data, Nfull - 1 - e);
    ASSERT_EQ(bch_encode_block(data.data(), full, code, enc.data()), 0);
    for (uint64_t i = 0; i < P; ++i) b.received[b.len + i] ^= enc[full + i];
  }
}

// One fixture of the differential sweeps.
struct Case {
  int m, t;
  uint64_t len;
  int inside;   // random errors inside the block
  int outside;  // errors at exponents beyond it
};

TestBlock case_block(const Case& c, uint32_t seed) {
  const BchCode& code = code_for(c.m, c.t);
  std::mt19937 rng(seed);
  TestBlock b = make_block(code, c.len, seed,
                           random_positions(rng, 8 * c.len + code.parity_bits, c.inside));
  if (c.outside > 0) {
    const uint64_t full = bch_block_data_bytes(code);
    const uint64_t Nfull = 8 * full + code.parity_bits;
    Positions ex;
    std::uniform_int_distribution<uint64_t> pick(b.N(), Nfull - 1);
    while (static_cast<int>(ex.size()) < c.outside) {
      const uint64_t e = pick(rng);
      if (!in(ex, e)) ex.push_back(e);
    }
    add_outside_errors(b, ex);
  }
  return b;
}

// Fixtures for every m: t + 1, t + 2 and t + 3 errors inside the block, and
// words within t - 1, t and t + 1 of a codeword with errors outside it.
std::vector<Case> cases_for(int m, int t, uint64_t len) {
  return {{m, t, len, t + 1, 0},         {m, t, len, t + 2, 0}, {m, t, len, t + 3, 0},
          {m, t, len, std::max(t - 2, 0), 1}, {m, t, len, t - 1, 1}, {m, t, len, t, 1},
          {m, t, len, 1, t}};
}

struct Code {
  int m, t;
  uint64_t len;
};

// Under the sanitizers a sweep over a field of 2^20 elements takes minutes;
// the plain build runs every field, the sanitizer build the fields up to
// these sizes (the same code paths, the carry-less products of m > 16
// included).
constexpr int kLargestChase1Field = kAddressSanitizer ? 19 : 22;
constexpr int kLargestChase2Field = kAddressSanitizer ? 14 : 22;

// Chase-1 codes for m = 7..22; small blocks so that the trial loop stays
// quick, and moderate t at the large fields, where the map's pass over the
// field costs most.
const Code kChase1Codes[] = {{7, 2, 8},   {8, 2, 20},  {9, 4, 30},  {10, 8, 40}, {11, 16, 40},
                             {12, 32, 30}, {13, 16, 40}, {14, 8, 60}, {15, 32, 20}, {16, 32, 30},
                             {17, 8, 30},  {18, 4, 30},  {19, 8, 20}, {20, 4, 20}, {21, 2, 20},
                             {22, 8, 16},  {22, 32, 12}};

// One field per test, so that the fields run side by side.
class FlipMapChase1 : public testing::TestWithParam<Code> {};

TEST_P(FlipMapChase1, MatchesTheTrialLoop) {
  const Code code = GetParam();
  if (code.m > kLargestChase1Field) GTEST_SKIP() << "field too large for this build";
  int fixtures = 0;
  const int undecided = flip_stats(code_for(code.m, code.t)).undecided;
  uint32_t seed = 1000 + static_cast<uint32_t>(code.m * 64 + code.t);
  for (const Case& c : cases_for(code.m, code.t, code.len)) {
    TestBlock b = case_block(c, seed++);
    if (hard_decode(b.received, b.len, *b.code)) continue;  // nothing for Chase to do
    ++fixtures;
    SCOPED_TRACE(testing::Message() << "m " << c.m << " t " << c.t << " inside " << c.inside
                                    << " outside " << c.outside);
    // With and without suspects; the automatic choice as well while the
    // field is small enough for it to pick either way.
    std::vector<Positions> lists{suspects_of(b)};
    if (code.m <= 16) lists.push_back({});
    for (const Positions& suspects : lists) {
      const Reference want = plain_sweep(b, chase1_order(suspects, b.N()), 64);
      expect_matches_reference(run_on(SweepPath::kFlipMap, false, b, suspects, 64), want);
      if (code.m <= 16)
        expect_matches_reference(run_on(SweepPath::kAuto, false, b, suspects, 64), want);
    }
  }
  EXPECT_GE(fixtures, 5);
  // The maps must actually decide, not stand down to the trials.
  EXPECT_EQ(flip_stats(code_for(code.m, code.t)).undecided, undecided);
}

std::string code_name(const testing::TestParamInfo<Code>& param) {
  char name[32];
  std::snprintf(name, sizeof name, "m%dt%d", param.param.m, param.param.t);
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryField, FlipMapChase1, testing::ValuesIn(kChase1Codes), code_name);

TEST(FlipMapSweep, Chase1FindsTheCodewordsBeyondT) {
  // Sanity of the fixtures: t + 1 errors inside the block give the true data
  // through the map, and errors outside it give split trials without
  // codewords.
  for (const Code& code : kChase1Codes) {
    if (code.m > kLargestChase1Field) continue;
    SCOPED_TRACE(testing::Message() << "m " << code.m << " t " << code.t);
    TestBlock b = case_block({code.m, code.t, code.len, code.t + 1, 0}, 77);
    ChaseOutcome o = run_on(SweepPath::kFlipMap, false, b, {}, 64);
    EXPECT_TRUE(contains(o.candidates, b.data()));
    EXPECT_GE(o.counters.codewords, code.t + 1);
    // t + 1 errors, one of them beyond the block: the t inside ones split.
    for (uint32_t seed = 78;; ++seed) {
      TestBlock out = case_block({code.m, code.t, code.len, code.t, 1}, seed);
      if (hard_decode(out.received, out.len, *out.code)) continue;
      ChaseOutcome o2 = run_on(SweepPath::kFlipMap, false, out, {}, 64);
      EXPECT_GE(o2.counters.split, code.t);
      break;
    }
  }
}

TEST(FlipMapSweep, Chase1StopsAtTheSameCandidate) {
  // t = 1 and two errors: hundreds of codewords at distance 2, so the cap
  // decides where the sweep ends.
  const BchCode& code = code_for(9, 1);
  const uint64_t len = bch_block_data_bytes(code);
  TestBlock b = make_block(code, len, 41, pair_with_syndrome(code, 8 * len + 9, 507, 100));
  for (int cap : {1, 5, 64}) {
    const Reference want = plain_sweep(b, chase1_order({}, b.N()), cap);
    ASSERT_EQ(static_cast<int>(want.candidates.size()), cap);
    SCOPED_TRACE(testing::Message() << "cap " << cap);
    expect_matches_reference(run_on(SweepPath::kFlipMap, false, b, {}, cap), want);
  }
}

TEST(FlipMapSweep, APassedDeadlineStopsBothPathsAtTheSameTrial) {
  // The clock is read where the trials read it: after each suspect trial,
  // and at sweep positions whose low eight bits are zero.
  TestBlock b = case_block({10, 4, 40, 5, 0}, 501);
  ASSERT_FALSE(hard_decode(b.received, b.len, *b.code));
  for (bool two : {false, true})
    for (const Positions& suspects : {suspects_of(b), Positions{}, Positions{b.N() + 1, 7}}) {
      SCOPED_TRACE(testing::Message() << (two ? "Chase-2" : "Chase-1") << " suspects "
                                      << suspects.size());
      const ChaseOutcome trials = run_on(SweepPath::kTrials, two, b, suspects, 64, 0.0);
      const ChaseOutcome map = run_on(SweepPath::kFlipMap, two, b, suspects, 64, 0.0);
      EXPECT_EQ(map.result, trials.result);
      EXPECT_TRUE(map.candidates == trials.candidates);
      expect_counters(map.counters, trials.counters);
      EXPECT_EQ(map.counters.budget_hit, 1);
    }
}

// The deadline checks of one call: the trials counted at each, and a stop
// at check stop_at (0: at the first check that follows a trial).
struct CheckLog {
  int stop_at = 0;
  std::vector<int64_t> trials;
};

bool log_check(void* user, int64_t trials, double) {
  CheckLog& log = *static_cast<CheckLog*>(user);
  log.trials.push_back(trials);
  const int n = static_cast<int>(log.trials.size());
  return log.stop_at > 0 ? n == log.stop_at : trials > 0;
}

TEST(FlipMapSweep, ADeadlineInsideAMapBuildStopsIt) {
  // A pass over a large field reads the deadline every kFieldCheckStride
  // elements, so a map build is never one long step; a stop inside it ends
  // the call there, and the counters are those of the trials, which stop at
  // their first clock reading (one trial for Chase-1, none for Chase-2).
  // The deadline itself never passes here: the check function stops the
  // call, so nothing depends on the machine's speed.
  const int m = kAddressSanitizer ? 18 : 22;
  TestBlock b = case_block({m, 8, 16, 9, 0}, 811);
  ASSERT_FALSE(hard_decode(b.received, b.len, *b.code));
  const uint32_t n = (1u << m) - 1;
  const int per_pass = static_cast<int>(n / bch_soft::kFieldCheckStride);  // checks in one pass
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "Chase-2" : "Chase-1");
    CheckLog build;  // stops at the first check after a trial
    run_on(SweepPath::kFlipMap, two, b, {}, 64, BchDeadline{1e300, log_check, &build});
    const auto before_trials = std::count(build.trials.begin(), build.trials.end(), int64_t{0});
    // Chase-1: the line's pass; Chase-2: the plane's and the anchor line's,
    // then the anchor sweep's check at partner 0 (the anchor itself).
    EXPECT_GE(before_trials, two ? 2 * per_pass + 1 : per_pass);

    const ChaseOutcome passed = run_on(SweepPath::kTrials, two, b, {}, 64, 0.0);
    CheckLog stop;
    stop.stop_at = 2;
    const ChaseOutcome o =
        run_on(SweepPath::kFlipMap, two, b, {}, 64, BchDeadline{1e300, log_check, &stop});
    EXPECT_EQ(stop.trials, (std::vector<int64_t>{0, 0})) << "a check after the stop";
    EXPECT_EQ(o.result, passed.result);
    EXPECT_TRUE(o.candidates == passed.candidates);
    expect_counters(o.counters, passed.counters);
    EXPECT_EQ(o.counters.budget_hit, 1);
    EXPECT_EQ(o.counters.trials, two ? 0 : 1);
  }
}

// Chase-2 over every anchor is a full map per anchor: fields up to m = 17
// here; the larger ones are held per anchor below.
const Code kChase2Codes[] = {{7, 2, 8},  {8, 2, 20},  {9, 4, 20},  {10, 4, 30}, {11, 8, 20},
                             {12, 8, 30}, {13, 4, 20}, {14, 8, 20}, {15, 2, 20}, {16, 4, 16},
                             {17, 2, 12}};

TEST(FlipMapSweep, Chase2MatchesTheTrialLoop) {
  for (const Code& code : kChase2Codes) {
    const int plane_uses = flip_stats(code_for(code.m, code.t)).plane_maps;
    if (code.m > kLargestChase2Field) continue;
    uint32_t seed = 2000 + static_cast<uint32_t>(code.m * 64 + code.t);
    const std::vector<Case> all = cases_for(code.m, code.t, code.len);
    // t + 1, t + 2 with errors among the anchors, t + 3, and words near a
    // codeword with errors outside the block.
    int fixtures = 0;
    for (const Case& c : {all[0], all[1], all[2], all[5], all[6]}) {
      TestBlock b = case_block(c, seed++);
      if (c.inside == c.t + 2) {
        // Two errors among the lowest positions make every anchor sweep of
        // one of them reach the codeword.
        std::mt19937 rng(seed);
        Positions errors = random_positions(rng, b.N(), c.inside);
        errors[0] = 3;
        errors[1] = 70 % b.N() == 3 ? 71 : 70 % b.N();
        std::sort(errors.begin(), errors.end());
        errors.erase(std::unique(errors.begin(), errors.end()), errors.end());
        b = make_block(*b.code, b.len, seed, errors);
      }
      if (hard_decode(b.received, b.len, *b.code)) continue;
      SCOPED_TRACE(testing::Message() << "m " << c.m << " t " << c.t << " inside " << c.inside
                                      << " outside " << c.outside);
      ++fixtures;
      const Positions suspects = suspects_of(b);
      const Reference want = plain_sweep(b, chase2_order(suspects, b.N()), 64);
      expect_matches_reference(run_on(SweepPath::kFlipMap, true, b, suspects, 64), want);
    }
    EXPECT_GE(fixtures, 3) << "m " << code.m;
    // The anchor maps went through the shared plane.
    EXPECT_GT(flip_stats(code_for(code.m, code.t)).plane_maps, plane_uses) << "m " << code.m;
  }
}

// Fixtures of the plane test: a code and the errors of the block, t + extra
// inside it (extra -1: t + 1 inside and one beyond it).
struct PlaneCase {
  Code code;
  int extra;
};

std::vector<PlaneCase> plane_cases() {
  // m 22 with t 8 and t 32: the buckets of the anchors' first pass fill up
  // to t + 1 now and then at t 8 (the members are counted one by one), and
  // rule every word out at t 32 unless the anchor's word has one.
  const Code codes[] = {{9, 4, 20},  {12, 8, 30}, {14, 8, 20}, {16, 32, 16},
                        {18, 8, 30}, {20, 8, 20}, {22, 8, 16}, {22, 32, 16}};
  std::vector<PlaneCase> out;
  for (const Code& c : codes)
    for (int extra : {1, 2, 3, -1}) out.push_back({c, extra});
  return out;
}

std::string plane_case_name(const testing::TestParamInfo<PlaneCase>& param) {
  char name[48];
  const PlaneCase& c = param.param;
  std::snprintf(name, sizeof name, "m%dt%d_%s%d", c.code.m, c.code.t, c.extra < 0 ? "beyond" : "plus",
                c.extra < 0 ? 1 : c.extra);
  return name;
}

// One field and one error pattern per test, so that the large fields run
// side by side instead of in one long test.
// An anchor's map built from the anchor's own syndromes and through the
// block's plane; the two builds must give the same result.
struct AnchorMaps {
  bch_soft::FlipMap direct, through;
  int built = 0;
};

void build_anchor_maps(AnchorMaps& maps, bch_soft::FlipPlane& plane,
                       const bch_soft::FlipTables& tables, const uint32_t* S, uint64_t a, int t,
                       uint64_t N, const GfTables& gf) {
  std::vector<uint32_t> Sa(S, S + 2 * t);
  flip_in_syndromes(Sa, a, N, gf);
  maps.built = bch_soft::flip_map_build(maps.direct, tables, Sa.data(), t, N, gf, nullptr);
  ASSERT_EQ(bch_soft::flip_map_build_anchor(maps.through, plane, tables, S, Sa.data(), a, t, N,
                                            gf, nullptr),
            maps.built);
}

class AnchorMapsThroughThePlane : public testing::TestWithParam<PlaneCase> {};

TEST_P(AnchorMapsThroughThePlane, MatchTheDirectMaps) {
  // Every anchor's map built through the block's plane against the map built
  // from the anchor's own syndromes: the same result and, at every position,
  // the same codeword (its positions and whether it lies in the block). The
  // anchors share one plane, as in a Chase-2 call; true errors among them
  // make maps with codewords at t + 1, and errors beyond the block make
  // codewords that leave it.
  const Code code = GetParam().code;
  const int extra = GetParam().extra;
  if (code.m > kLargestChase1Field) GTEST_SKIP() << "field too large for this build";
  const BchCode& bc = code_for(code.m, code.t);
  const int t = bc.t;
  std::mt19937 rng(static_cast<uint32_t>(900 + code.m * 8 + extra));
  const uint64_t N = 8 * code.len + bc.parity_bits;
  const Positions errors = random_positions(rng, N, extra > 0 ? t + extra : t + 1);
  TestBlock b = make_block(bc, code.len, static_cast<uint32_t>(code.m + 40), errors);
  if (extra < 0) add_outside_errors(b, {N + 3});
  if (hard_decode(b.received, b.len, bc)) GTEST_SKIP() << "the block decodes by itself";
  BchChaseContext ctx;
  ASSERT_EQ(bch_chase_context(b.received.data(), b.size(), b.len, test_codec(bc), ctx), 0);
  const GfTables& gf = *ctx.tables;
  bch_soft::FlipTables tables;
  ASSERT_TRUE(bch_soft::flip_tables_prepare(tables, gf, t));
  bch_soft::FlipPlane plane;
  // Two true errors, both ends, and further positions: every one while
  // the field is small, a few in the large fields.
  Positions anchors{errors[0], errors[1], 0, N - 1};
  const uint64_t stride = code.m <= 14 ? 1 : 7;
  for (uint64_t p = 1; anchors.size() < (code.m <= 14 ? 200 : 8) && p < N - 1; p += stride)
    if (!in(anchors, p)) anchors.push_back(p);
  int through_plane = 0;
  for (uint64_t a : anchors) {
    SCOPED_TRACE(testing::Message() << "anchor " << a);
    AnchorMaps maps;
    ASSERT_NO_FATAL_FAILURE(build_anchor_maps(maps, plane, tables, ctx.S.get(), a, t, N, gf));
    bch_soft::FlipMap& direct = maps.direct;
    bch_soft::FlipMap& through = maps.through;
    const int want = maps.built;
    if (want != 1) continue;
    EXPECT_FALSE(direct.by_plane);
    through_plane += through.by_plane;
    for (uint64_t p = 0; p < N; ++p) {
      const bch_soft::FlipWord* w = bch_soft::flip_map_word(direct, p);
      const bch_soft::FlipWord* v = bch_soft::flip_map_word(through, p);
      ASSERT_EQ(v != nullptr, w != nullptr) << "position " << p;
      if (w == nullptr) continue;
      EXPECT_EQ(v->positions, w->positions) << "position " << p;
      EXPECT_EQ(v->in_block, w->in_block) << "position " << p;
    }
  }
  EXPECT_GT(through_plane, 0) << "no anchor map went through the plane";
}

INSTANTIATE_TEST_SUITE_P(EveryField, AnchorMapsThroughThePlane, testing::ValuesIn(plane_cases()),
                         plane_case_name);

TEST(FlipMapSweep, Chase2AnchorMapsMatchTheTrialsAtLargeFields) {
  // For m = 18..22 a sweep over 128 anchors costs 128 passes over the field;
  // one anchor's map is held to the pair trials at sampled partners and at
  // every partner that splits.
  const Code codes[] = {{18, 8, 30}, {19, 4, 20}, {20, 8, 20}, {21, 4, 16}, {22, 8, 16}};
  for (const Code& code : codes) {
    if (code.m > kLargestChase1Field) continue;
    // t + 1 to t + 3 errors inside the block, and t + 1 inside with one
    // more beyond it (-1): the word of a true-error anchor then lies t + 1
    // from a codeword with an error outside the block.
    for (int inside : {code.t + 1, code.t + 2, code.t + 3, -1}) {
      std::mt19937 rng(static_cast<uint32_t>(300 + code.m + inside));
      const BchCode& bc = code_for(code.m, code.t);
      const uint64_t N = 8 * code.len + bc.parity_bits;
      const Positions errors = random_positions(rng, N, inside > 0 ? inside : code.t + 1);
      TestBlock b = make_block(bc, code.len, static_cast<uint32_t>(code.m), errors);
      if (inside < 0) add_outside_errors(b, {N + 5});
      if (hard_decode(b.received, b.len, bc)) continue;
      BchChaseContext ctx;
      ASSERT_EQ(bch_chase_context(b.received.data(), b.size(), b.len, test_codec(bc), ctx), 0);
      const GfTables& gf = *ctx.tables;
      const int t = bc.t;
      bch_soft::FlipTables tables;
      ASSERT_TRUE(bch_soft::flip_tables_prepare(tables, gf, t));
      Bytes word(b.size());
      // Anchors: a true error (its sweep reaches the codeword) and a clean
      // position.
      uint64_t clean = 0;
      while (in(errors, clean)) ++clean;
      for (uint64_t a : {errors[0], clean}) {
        SCOPED_TRACE(testing::Message() << "m " << code.m << " errors " << inside << " anchor " << a);
        std::vector<uint32_t> Sa(ctx.S.get(), ctx.S.get() + 2 * t);
        flip_in_syndromes(Sa, a, N, gf);
        bch_soft::FlipMap map;
        ASSERT_EQ(bch_soft::flip_map_build(map, tables, Sa.data(), t, N, gf, nullptr), 1);
        int map_splits = 0, trial_splits = 0;
        for (uint64_t p = 0; p < N; ++p) {
          if (p == a) continue;
          const uint64_t pair[2] = {a, p};
          std::vector<uint32_t> S = Sa;
          flip_in_syndromes(S, p, N, gf);
          ChaseCounters c;
          Bytes trial_data(b.len), map_data(b.len);
          const int ok = bch_chase_trial(S.data(), b.received.data(), b.size(), b.len, bc.m, bc.t,
                                         bc.parity_bits, pair, 2, gf, *ctx.encoder,
                                         trial_data.data(), c);
          bch_soft::FlipWord* w = bch_soft::flip_map_word(map, p);
          ASSERT_EQ(w != nullptr, c.split == 1) << "partner " << p;
          if (w == nullptr) continue;
          ++map_splits;
          trial_splits += c.split;
          const bool codeword =
              bch_soft::flip_word_codeword(*w, b.received.data(), b.size(), b.len, &a, 1,
                                           *ctx.encoder, word.data(), map_data.data());
          ASSERT_EQ(codeword, ok == 1) << "partner " << p;
          if (codeword) {
            EXPECT_EQ(map_data, trial_data) << "partner " << p;
          }
        }
        EXPECT_EQ(map_splits, trial_splits);
        if (a == errors[0] && inside == t + 2) {
          EXPECT_GE(map_splits, t + 1);
        }
      }
    }
  }
}


// Blocks with t + 3 errors whose suspects include roots of the block's own
// locator: the word of such an anchor has a locator of degree t, and every
// member of its line shares that locator's roots in the field. The maps
// must decide those anchors (no trials behind the map's back) and still
// give exactly the trial loop's candidates and counters.
TEST(FlipMapSweep, Chase2AnchorsWithSharedRootsMatchTheTrialLoop) {
  // Full blocks: in shortened ones the roots mostly fall outside.
  const Code codes[] = {{10, 4, 0}, {12, 8, 0}};
  for (const Code& code : codes) {
    if (code.m > kLargestChase2Field) continue;
    const BchCode& bc = code_for(code.m, code.t);
    const uint64_t len = bch_block_data_bytes(bc);
    const int undecided = flip_stats(bc).undecided;
    int fixtures = 0;
    for (uint32_t seed = 1; seed < 60 && fixtures < 3; ++seed) {
      std::mt19937 rng(seed);
      const Positions errors = random_positions(rng, 8 * len + bc.parity_bits, bc.t + 3);
      const TestBlock b = make_block(bc, len, seed, errors);
      if (hard_decode(b.received, b.len, bc)) continue;
      const Positions suspects = suspects_of(b);
      // Neighbours come in threes around each root the suspect search found:
      // two roots or more make anchors whose lines share roots.
      if (suspects.size() < 6) continue;
      SCOPED_TRACE(testing::Message() << "m " << code.m << " seed " << seed);
      ++fixtures;
      const Reference want = plain_sweep(b, chase2_order(suspects, b.N()), 64);
      expect_matches_reference(run_on(SweepPath::kFlipMap, true, b, suspects, 64), want);
    }
    EXPECT_GE(fixtures, 2) << "m " << code.m;
    EXPECT_EQ(flip_stats(bc).undecided, undecided) << "m " << code.m;
  }
}

// The code-82 block (m 22, t 32) whose sweep ran its first anchors as
// trials, about 135 us each: its suspects sit at two roots of the block's
// locator and their neighbours. The sweep is stopped, through the deadline
// check, once the suspects' anchors are done; every one of them must have
// gone through the block's plane.
struct PlaneWatch {
  const bch_soft::FlipStats* stats;
  int start;  // plane_maps before the call
  int undecided;  // undecided before the call
  int want;
};

bool stop_after_plane_maps(void* user, int64_t, double) {
  const PlaneWatch& w = *static_cast<const PlaneWatch*>(user);
  return w.stats->plane_maps - w.start >= w.want || w.stats->undecided > w.undecided;
}

// The block of both code-82 tests below: a full block with t + 3 errors at
// random positions (seed 1), which hard decoding must fail on, its errors
// and its suspects (at least six).
void code82_block(TestBlock& b, Positions& errors, Positions& suspects) {
  const BchCode& bc = code_for(22, 32);
  const uint64_t len = bch_block_data_bytes(bc);
  std::mt19937 rng(1);
  errors = random_positions(rng, 8 * len + bc.parity_bits, bc.t + 3);
  b = make_block(bc, len, 1, errors);
  ASSERT_FALSE(hard_decode(b.received, b.len, bc));
  suspects = suspects_of(b);
  ASSERT_GE(suspects.size(), 6u);
}

TEST(FlipMapSweep, Code82SuspectAnchorsGoThroughThePlane) {
  if (22 > kLargestChase2Field) GTEST_SKIP() << "field too large for this build";
  const BchCode& bc = code_for(22, 32);
  TestBlock b;
  Positions errors, suspects;
  ASSERT_NO_FATAL_FAILURE(code82_block(b, errors, suspects));
  BchSoftScratch* scratch = bch_soft::soft_scratch(test_codec(bc));
  ASSERT_NE(scratch, nullptr);
  PlaneWatch watch{&scratch->stats, scratch->stats.plane_maps, scratch->stats.undecided,
                   static_cast<int>(suspects.size())};
  const BchDeadline deadline{.at = now_seconds() + 3600, .check = stop_after_plane_maps,
                             .user = &watch};
  const ChaseOutcome o = run_on(SweepPath::kAuto, true, b, suspects, 64, deadline);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.counters.budget_hit, 1);
  EXPECT_EQ(scratch->stats.undecided, watch.undecided);
  EXPECT_EQ(scratch->stats.plane_maps - watch.start, watch.want);
}

TEST(FlipMapSweep, Code82SuspectAnchorMapsMatchTheDirectMaps) {
  // The same block: each suspect anchor's map through the plane against the
  // map from the anchor's own syndromes. At m = 22 the plane's first pass
  // counts members by buckets; for these anchors every member shares the
  // roots of the block's locator, so a member needs fewer further roots
  // than t + 1 and the buckets must be read against that smaller count.
  if (22 > kLargestChase2Field) GTEST_SKIP() << "field too large for this build";
  const BchCode& bc = code_for(22, 32);
  TestBlock b;
  Positions errors, suspects;
  ASSERT_NO_FATAL_FAILURE(code82_block(b, errors, suspects));
  BchChaseContext ctx;
  ASSERT_EQ(bch_chase_context(b.received.data(), b.size(), b.len, test_codec(bc), ctx), 0);
  const GfTables& gf = *ctx.tables;
  const int t = bc.t;
  const uint64_t N = b.N();
  bch_soft::FlipTables tables;
  ASSERT_TRUE(bch_soft::flip_tables_prepare(tables, gf, t));
  bch_soft::FlipPlane plane;
  // The suspects, and one clean position whose map holds no codeword.
  Positions anchors = suspects;
  uint64_t clean = 5000;
  while (in(errors, clean) || in(anchors, clean)) ++clean;
  anchors.push_back(clean);
  int through_plane = 0;
  for (uint64_t a : anchors) {
    SCOPED_TRACE(testing::Message() << "anchor " << a);
    AnchorMaps maps;
    ASSERT_NO_FATAL_FAILURE(build_anchor_maps(maps, plane, tables, ctx.S.get(), a, t, N, gf));
    bch_soft::FlipMap& direct = maps.direct;
    bch_soft::FlipMap& through = maps.through;
    const int want = maps.built;
    ASSERT_EQ(want, bch_soft::kMapBuilt);
    through_plane += through.by_plane;
    EXPECT_EQ(through.has_near, direct.has_near);
    ASSERT_EQ(through.words.size(), direct.words.size());
    for (size_t w = 0; w < direct.words.size(); ++w) {
      EXPECT_EQ(through.words[w].positions, direct.words[w].positions);
      EXPECT_EQ(through.words[w].in_block, direct.words[w].in_block);
    }
    for (uint64_t p = 0; p < N; p += 97)
      ASSERT_EQ(bch_soft::flip_map_word(through, p) != nullptr,
                bch_soft::flip_map_word(direct, p) != nullptr)
          << "position " << p;
  }
  EXPECT_EQ(through_plane, static_cast<int>(anchors.size()));
}

}  // namespace
