// repair_entry: size and outer-layer stages, the path without BCH, the L0
// block pass, the soft levels and the stage and counter rules of the exits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_fixture.h"

namespace {

// Code 11: m 10, t 8, 117 data bytes and 10 parity bytes per block.
constexpr uint16_t kCodeM10T8 = 11;
constexpr int kT = 8;

WriterEntry bch_entry(size_t size, uint16_t code, uint32_t seed = 1) {
  WriterEntry e;
  e.path = "f.bin";
  e.data = random_bytes(size, seed);
  e.bch_code = code;
  return e;
}

void expect_success_identity(const RepairStats& st) {
  EXPECT_EQ(st.cands, st.crc_rejects + st.sha_rejects + 1);
  EXPECT_STREQ(st.stage, "ok");
  EXPECT_EQ(st.trials[0], 0);
  EXPECT_EQ(st.trials[3], 0);
  EXPECT_EQ(st.split[3], 0);
  EXPECT_EQ(st.codewords[3], 0);
}

TEST(RepairStats, ResetValues) {
  RepairStats st;
  st.level = 3;
  st.cands = 9;
  st.trials[2] = 4;
  st.level_seconds[1] = 1.5;
  std::strcpy(st.stage, "budget");
  repair_stats_reset(st);
  EXPECT_EQ(st.level, -1);
  EXPECT_EQ(st.bch_corrected, -1);
  EXPECT_EQ(st.cands, 0);
  EXPECT_EQ(st.trials[2], 0);
  EXPECT_EQ(st.level_seconds[1], 0.0);
  EXPECT_STREQ(st.stage, "sha");
}

TEST(RepairEntry, RefusedArgumentsKeepStageSha) {
  EntryFixture f = make_fixture(bch_entry(300, kCodeM10T8));
  struct Case {
    const char* name;
    uint16_t code;
    uint8_t rs_level;
  } cases[] = {{"unknown code 0", 0, 0}, {"unknown code 83", 83, 0}, {"rs level 5", kCodeM10T8, 5}};
  for (const Case& c : cases) {
    EntryFixture g = f;
    g.bch_code = c.code;
    g.rs_level = c.rs_level;
    RepairRun r = run_repair_entry(g, 3);
    EXPECT_EQ(r.rc, -1) << c.name;
    EXPECT_STREQ(r.stats.stage, "sha") << c.name;
    EXPECT_EQ(r.stats.total_seconds, 0.0) << c.name;
    EXPECT_TRUE(r.data.empty()) << c.name;
  }
  // No stats record: the engine uses its own and still recovers.
  std::vector<uint8_t> data;
  uint64_t len = 0;
  EXPECT_EQ(repair_entry(f.stored.data(), f.stored.size(), f, 0, 120, &data, &len, nullptr), 0);
  EXPECT_EQ(len, 300u);
}

TEST(RepairEntry, StoredSizeMustMatchEveryLayer) {
  struct Case {
    const char* name;
    uint16_t code;
    int rs_level;
    int delta;  // bytes added to (+) or cut from (-) the stored bytes
  } cases[] = {
      {"bch one more", kCodeM10T8, 0, +1}, {"bch one less", kCodeM10T8, 0, -1},
      {"rs+bch one more", kCodeM10T8, 2, +1}, {"rs+bch one less", kCodeM10T8, 2, -1},
      {"rs one less", 0, 1, -1}, {"plain one more", 0, 0, +1},
  };
  for (const Case& c : cases) {
    WriterEntry e = bch_entry(500, c.code);
    e.rs_level = c.rs_level;
    EntryFixture f = make_fixture(e);
    if (c.delta > 0) f.stored.push_back(0);
    if (c.delta < 0) f.stored.pop_back();
    RepairRun r = run_repair_entry(f, 3);
    EXPECT_EQ(r.rc, -1) << c.name;
    EXPECT_STREQ(r.stats.stage, "len") << c.name;
    EXPECT_EQ(r.stats.cands, 0) << c.name;
    EXPECT_EQ(r.stats.total_seconds, 0.0) << c.name;
  }
}

// A forged payload_size whose encoded size does not fit in 64 bits must not
// wrap around to the real stored size.
TEST(RepairEntry, EncodedSizeOverflowFailsWithLen) {
  for (unsigned rs : {0u, 1u, 4u}) {
    WriterEntry e = bch_entry(100, kCodeM10T8);
    e.rs_level = static_cast<int>(rs);
    EntryFixture f = make_fixture(e);
    for (uint64_t huge : {UINT64_MAX, UINT64_MAX - 116, UINT64_MAX / 117 * 117}) {
      f.payload_size = huge;
      RepairRun r = run_repair_entry(f, 3);
      EXPECT_EQ(r.rc, -1);
      EXPECT_STREQ(r.stats.stage, "len") << huge << " rs " << rs;
    }
  }
  // Without BCH the outer layer's own size may overflow.
  WriterEntry e = bch_entry(100, 0);
  e.rs_level = 4;
  EntryFixture f = make_fixture(e);
  f.payload_size = UINT64_MAX - 3;
  RepairRun r = run_repair_entry(f, 3);
  EXPECT_STREQ(r.stats.stage, "len");
}

TEST(RepairEntry, OuterLayerStage) {
  WriterEntry e = bch_entry(700, kCodeM10T8);
  e.rs_level = 1;  // 4 correctable bytes per codeword
  for (uint64_t off : {0u, 3u, 100u, 250u}) e.stored_damage.push_back({off, 0x5a});
  RepairRun ok = run_repair_entry(make_fixture(e), 0);
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.stats.rs_corrected, 4);
  EXPECT_EQ(ok.stats.bch_corrected, 0);

  e.stored_damage.push_back({17, 0x01});  // a fifth byte in the first codeword
  RepairRun bad = run_repair_entry(make_fixture(e), 3);
  EXPECT_EQ(bad.rc, -1);
  EXPECT_STREQ(bad.stats.stage, "rs");
  EXPECT_EQ(bad.stats.rs_corrected, 0);
  EXPECT_EQ(bad.stats.cands, 0);
}

TEST(RepairEntry, RsCorrectionsKeptWhenALaterStageFails) {
  WriterEntry e = bch_entry(400, 0);
  e.rs_level = 2;
  e.stored_damage = {{5, 0xff}, {300, 0x10}};
  EntryFixture f = make_fixture(e);
  f.crc16 ^= 1;
  RepairRun r = run_repair_entry(f, 3);
  EXPECT_EQ(r.rc, -1);
  EXPECT_STREQ(r.stats.stage, "crc");
  EXPECT_EQ(r.stats.rs_corrected, 2);
}

TEST(RepairEntry, PathWithoutBchHasOneCandidate) {
  struct Case {
    const char* name;
    int compression;
    bool bad_crc;
    bool bad_sha;
    const char* stage;
  } cases[] = {
      {"plain ok", 0, false, false, "ok"},   {"lzip ok", 6, false, false, "ok"},
      {"wrong crc", 0, true, false, "crc"},  {"wrong sha", 0, false, true, "sha"},
      {"lzip wrong sha", 6, false, true, "sha"},
  };
  for (const Case& c : cases) {
    WriterEntry e;
    e.path = "p";
    e.data.assign(5000, 'a');  // compressible, so lzip is kept
    e.compression = c.compression;
    EntryFixture f = make_fixture(e);
    if (c.bad_crc) f.crc16 ^= 0x8000;
    if (c.bad_sha) f.sha256[31] ^= 1;
    RepairRun r = run_repair_entry(f, 3);
    EXPECT_STREQ(r.stats.stage, c.stage) << c.name;
    EXPECT_EQ(r.stats.cands, 1) << c.name;
    EXPECT_EQ(r.stats.crc_rejects, c.bad_crc ? 1 : 0) << c.name;
    EXPECT_EQ(r.stats.sha_rejects, c.bad_sha ? 1 : 0) << c.name;
    EXPECT_EQ(r.stats.blocks_total, 0) << c.name;
    if (r.rc == 0) {
      EXPECT_EQ(r.data, e.data) << c.name;
      EXPECT_EQ(r.stats.bch_corrected, 0) << c.name;
      EXPECT_EQ(r.stats.level, 0) << c.name;
    } else {
      EXPECT_EQ(r.stats.bch_corrected, -1) << c.name;
    }
  }
}

// A compressed candidate that would decompress past the file size the header
// claims is rejected like a digest mismatch, at every level.
TEST(RepairEntry, DecompressionIsBoundedByTheFileSize) {
  WriterEntry e = bch_entry(0, kCodeM10T8);
  e.data.assign(300000, 'z');  // compresses to a few hundred bytes
  e.compression = 9;
  EntryFixture f = make_fixture(e);
  ASSERT_NE(f.compression, 0);
  const struct {
    uint64_t bound;
    int rc;
    const char* stage;
  } cases[] = {{e.data.size(), 0, "ok"}, {e.data.size() - 1, -1, "sha"}, {1000, -1, "sha"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> data;
    uint64_t len = 0;
    RepairStats st;
    EntryFixture bounded = f;
    bounded.file_size = c.bound;
    const int rc = repair_entry(f.stored.data(), f.stored.size(), bounded, 0, 120, &data, &len,
                                &st);
    EXPECT_EQ(rc, c.rc) << c.bound;
    EXPECT_STREQ(st.stage, c.stage) << c.bound;
    EXPECT_EQ(st.sha_rejects, c.rc == 0 ? 0 : 1) << c.bound;
  }
}

TEST(RepairEntry, L0SumsCorrectionsOverBlocks) {
  WriterEntry e = bch_entry(1000, kCodeM10T8);  // 9 blocks
  e.rs_level = 3;
  e.bch_flips = spread_flips(0, kT, 0, 101);     // t errors from bit 0
  auto more = spread_flips(8, 3, 40, 7);         // last, short block
  e.bch_flips.insert(e.bch_flips.end(), more.begin(), more.end());
  e.bch_flips.push_back({4, 936 + 79});          // last parity bit of a full block
  RepairRun r = run_repair_entry(make_fixture(e), 0);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.data, e.data);
  EXPECT_EQ(r.stats.level, 0);
  EXPECT_EQ(r.stats.bch_corrected, kT + 3 + 1);
  EXPECT_EQ(r.stats.blocks_total, 9);
  EXPECT_EQ(r.stats.blocks_failed, 0);
  expect_success_identity(r.stats);
}

TEST(RepairEntry, EmptyPayloadWithBchIsOneParityBlock) {
  for (int rs : {0, 1}) {
    WriterEntry e = bch_entry(0, kCodeM10T8);
    e.rs_level = rs;
    EntryFixture f = make_fixture(e);
    EXPECT_EQ(f.stored.size(), 10u + (rs ? 8u : 0u));
    RepairRun r = run_repair_entry(f, 3);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.stats.blocks_total, 1);
  }
}

TEST(RepairEntry, LevelZeroStages) {
  // A failed block and no soft levels: nothing is tried.
  WriterEntry e = bch_entry(400, kCodeM10T8);
  e.bch_flips = spread_flips(1, kT + 1, 3, 50);
  RepairRun r = run_repair_entry(make_fixture(e), 0);
  EXPECT_STREQ(r.stats.stage, "nocand");
  EXPECT_EQ(r.stats.cands, 0);
  EXPECT_EQ(r.stats.blocks_failed, 1);
  EXPECT_EQ(r.stats.bch_corrected, -1);

  // Every block decodes but the payload's CRC is wrong.
  EntryFixture f = make_fixture(bch_entry(400, kCodeM10T8));
  f.crc16 ^= 0x0101;
  r = run_repair_entry(f, 0);
  EXPECT_STREQ(r.stats.stage, "crc");
  EXPECT_EQ(r.stats.cands, 1);
  EXPECT_EQ(r.stats.crc_rejects, 1);
}

// Trial, split and codeword counters of levels L0 to L3.
struct LevelCounters {
  int trials[4];
  int split[4];
  int codewords[4];
};

void expect_counters(const RepairStats& st, const LevelCounters& want, const std::string& name) {
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(st.trials[l], want.trials[l]) << name << " L" << l;
    EXPECT_EQ(st.split[l], want.split[l]) << name << " L" << l;
    EXPECT_EQ(st.codewords[l], want.codewords[l]) << name << " L" << l;
  }
}

struct LevelCase {
  const char* name;
  std::vector<BchBitFlip> flips;
  int expected_level;
  int bch_corrected;
  int cands;  // crc_rejects is cands - 1, sha_rejects 0
  LevelCounters counters;
  // The run one level lower: its stage, candidates (all CRC rejects) and counters.
  const char* below_stage;
  int below_cands;
  LevelCounters below_counters;
};

std::vector<BchBitFlip> concat(std::vector<BchBitFlip> a, const std::vector<BchBitFlip>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each soft level recovers its kind of damage and the level below does not.
TEST(RepairEntry, EachLevelRecoversWhatTheLevelBelowCannot) {
  // Blocks of 117 data bytes: N = 1016 code positions, one Chase-1 trial each.
  const LevelCase cases[] = {
      {"t+1 in one block", spread_flips(1, kT + 1, 5, 97), 1, kT + 1, 1,
       {{0, 1016, 0, 0}, {0, 9, 0, 0}, {0, 9, 0, 0}},
       "nocand", 0, {}},
      // One error at position 2, among the lowest anchors of Chase-2.
      {"t+2 with an anchor error", concat({{2, 2}}, spread_flips(2, kT + 1, 30, 89)), 2, kT + 2, 1,
       {{0, 1016, 121828, 0}, {0, 0, 17, 0}, {0, 0, 17, 0}},
       "nocand", 0, {{0, 1016, 0, 0}, {}, {}}},
      // L1 and L2 only collect: each block's candidates fail the CRC alone.
      {"t+1 in two blocks", concat(spread_flips(0, kT + 1, 11, 83), spread_flips(3, kT + 1, 7, 91)),
       3, 2 * (kT + 1), 5,
       {{0, 2032, 243584, 0}, {0, 18, 30, 0}, {0, 18, 30, 0}},
       "crc", 4, {{0, 2032, 243584, 0}, {0, 18, 30, 0}, {0, 18, 30, 0}}},
  };
  for (const LevelCase& c : cases) {
    WriterEntry e = bch_entry(600, kCodeM10T8, 7);
    e.bch_flips = c.flips;
    EntryFixture f = make_fixture(e);
    RepairRun r = run_repair_entry(f, 3);
    ASSERT_EQ(r.rc, 0) << c.name << " stage " << r.stats.stage;
    EXPECT_EQ(r.stats.level, c.expected_level) << c.name;
    EXPECT_EQ(r.data, e.data) << c.name;
    EXPECT_EQ(r.stats.bch_corrected, c.bch_corrected) << c.name;
    expect_success_identity(r.stats);
    EXPECT_EQ(r.stats.cands, c.cands) << c.name;
    EXPECT_EQ(r.stats.sha_rejects, 0) << c.name;
    expect_counters(r.stats, c.counters, c.name);

    RepairRun below = run_repair_entry(f, c.expected_level - 1);
    EXPECT_EQ(below.rc, -1) << c.name;
    EXPECT_EQ(below.stats.level, -1) << c.name;
    EXPECT_STREQ(below.stats.stage, c.below_stage) << c.name;
    EXPECT_EQ(below.stats.cands, c.below_cands) << c.name;
    EXPECT_EQ(below.stats.crc_rejects, c.below_cands) << c.name;
    expect_counters(below.stats, c.below_counters, std::string(c.name) + " below");
    EXPECT_EQ(below.stats.level_seconds[3], 0.0) << c.name;
  }
}

// A one-block entry already carrying t errors (data and parity), with every
// one of its N = 1016 stored bits flipped in turn. A flip onto an error leaves
// t - 1 (L0); any other leaves t + 1, which the Chase-1 sweep always reaches.
// Every success must be the original data, and the tally per level is fixed.
TEST(RepairEntry, EveryExtraFlipOfABlockAtTheLimit) {
  WriterEntry e = bch_entry(117, kCodeM10T8, 21);
  e.bch_flips = spread_flips(0, kT, 6, 140);  // the last two sit in the parity bits
  const uint64_t n = 117 * 8 + 80;
  int recovered[4] = {};
  int failed = 0;
  for (uint64_t p = 0; p < n; ++p) {
    WriterEntry g = e;
    g.bch_flips.push_back({0, p});
    const bool on_error = p >= 6 && (p - 6) % 140 == 0 && (p - 6) / 140 < kT;
    RepairRun r = run_repair_entry(make_fixture(g), 3);
    if (r.rc != 0) {
      ++failed;
      continue;
    }
    ++recovered[r.stats.level];
    EXPECT_EQ(r.data, e.data) << "bit " << p;
    EXPECT_EQ(r.stats.level, on_error ? 0 : 1) << "bit " << p;
    EXPECT_EQ(r.stats.bch_corrected, on_error ? kT - 1 : kT + 1) << "bit " << p;
  }
  EXPECT_EQ(recovered[0], kT);
  EXPECT_EQ(recovered[1], static_cast<int>(n) - kT);
  EXPECT_EQ(recovered[2], 0);
  EXPECT_EQ(recovered[3], 0);
  EXPECT_EQ(failed, 0);
}

TEST(RepairEntry, ThreeFailedBlocksNeverRecoverAtL3) {
  WriterEntry e = bch_entry(600, kCodeM10T8, 9);
  e.bch_flips = concat(concat(spread_flips(0, kT + 1, 3, 77), spread_flips(2, kT + 1, 9, 61)),
                       spread_flips(4, kT + 1, 21, 53));
  RepairRun r = run_repair_entry(make_fixture(e), 3);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.stats.blocks_failed, 3);
  // Every block's own candidates fail the CRC while the other two stay wrong.
  EXPECT_STREQ(r.stats.stage, "crc");
  EXPECT_EQ(r.stats.cands, 9);
  EXPECT_EQ(r.stats.crc_rejects, 9);
  expect_counters(r.stats, {{0, 3048, 365379, 0}, {0, 27, 45, 0}, {0, 27, 45, 0}}, "three blocks");
}

// The L0 pass that leaves a failed block is timed like a level of its own:
// it is the block pass over the whole entry, whatever comes after it.
TEST(RepairEntry, L0PassThatLeavesAFailedBlockKeepsItsTime) {
  WriterEntry e = bch_entry(600, kCodeM10T8, 7);
  e.bch_flips = spread_flips(1, kT + 1, 5, 97);
  const EntryFixture f = make_fixture(e);
  for (int max_level : {0, 1}) {
    const RepairRun r = run_repair_entry(f, max_level);
    EXPECT_EQ(r.rc, max_level == 0 ? -1 : 0) << max_level;
    EXPECT_EQ(r.stats.blocks_failed, 1) << max_level;
    const double* s = r.stats.level_seconds;
    EXPECT_GT(s[0], 0.0) << max_level;
    EXPECT_LE(s[0] + s[1] + s[2] + s[3], r.stats.total_seconds) << max_level;
  }
}

// Code 4 (m 8, t 2): about half of all words decode, so Chase-1 on a block
// with many errors yields a full list of wrong candidates. With two such
// blocks, L3 stops at its cap.
TEST(RepairEntry, CrossBlockPassStopsAt256Combinations) {
  WriterEntry e = bch_entry(58, 4, 3);  // two blocks of 29 data bytes, N = 248
  std::mt19937 rng(11);
  bool found = false;
  for (int attempt = 0; attempt < 200 && !found; ++attempt) {
    e.bch_flips.clear();
    for (uint64_t block : {0u, 1u})
      for (int i = 0; i < 6; ++i) e.bch_flips.push_back({block, rng() % 248});
    EntryFixture f = make_fixture(e);
    RepairRun l0 = run_repair_entry(f, 0);
    if (l0.stats.blocks_failed != 2) continue;
    found = true;
    RepairRun l2 = run_repair_entry(f, 2);
    RepairRun l3 = run_repair_entry(f, 3);
    ASSERT_EQ(l3.rc, -1);
    EXPECT_EQ(l3.stats.cands - l2.stats.cands, 256);
    EXPECT_EQ(l3.stats.budget_hit, 0);
    EXPECT_GT(l3.stats.level_seconds[3], 0.0);
  }
  ASSERT_TRUE(found) << "no damage pattern defeats L0 on both blocks";
}

TEST(RepairEntry, BudgetStopsTheSearch) {
  // Code 46 (m 16, t 32): 8127-byte blocks, a long Chase-1 sweep per block.
  WriterEntry e = bch_entry(8127, 46, 5);
  e.bch_flips = spread_flips(0, 33, 100, 1500);
  RepairRun r = run_repair_entry(make_fixture(e), 3, 1e-6);
  EXPECT_EQ(r.rc, -1);
  EXPECT_STREQ(r.stats.stage, "budget");
  EXPECT_EQ(r.stats.budget_hit, 1);
  EXPECT_EQ(r.stats.trials[1], 1);  // the deadline had passed before the first trial
  EXPECT_EQ(r.stats.trials[2], 0);
  EXPECT_EQ(r.stats.cands, r.stats.crc_rejects + r.stats.sha_rejects);
}

TEST(RepairEntry, NonPositiveBudgetMeans120Seconds) {
  WriterEntry e = bch_entry(600, kCodeM10T8, 7);
  e.bch_flips = spread_flips(1, kT + 1, 5, 97);
  for (double budget : {0.0, -5.0}) {
    RepairRun r = run_repair_entry(make_fixture(e), 3, budget);
    EXPECT_EQ(r.rc, 0) << budget;
    EXPECT_EQ(r.stats.level, 1) << budget;
    EXPECT_EQ(r.stats.budget_hit, 0) << budget;
  }
}

// The CRC shortcut of the candidate trial must leave every observable result
// as checking each fully assembled payload would.
TEST(RepairEntry, CrcShortcutMatchesFullPayloadChecks) {
  const std::vector<BchBitFlip> damage[] = {
      spread_flips(1, kT + 1, 5, 97),
      concat(spread_flips(0, kT + 1, 11, 83), spread_flips(3, kT + 1, 7, 91)),
      concat(concat(spread_flips(0, kT + 1, 3, 77), spread_flips(2, kT + 1, 9, 61)),
             spread_flips(4, kT + 1, 21, 53)),
  };
  for (const auto& flips : damage) {
    WriterEntry e = bch_entry(600, kCodeM10T8, 9);
    e.bch_flips = flips;
    EntryFixture f = make_fixture(e);
    RepairRun ref = run_repair_entry(f, 3, kDefaultBudgetSeconds, TrialCrc::full_payload);
    RepairRun fast = run_repair_entry(f, 3, kDefaultBudgetSeconds, TrialCrc::derived);
    EXPECT_EQ(fast.rc, ref.rc);
    EXPECT_EQ(fast.stats.level, ref.stats.level);
    EXPECT_EQ(fast.stats.cands, ref.stats.cands);
    EXPECT_EQ(fast.stats.crc_rejects, ref.stats.crc_rejects);
    EXPECT_EQ(fast.stats.sha_rejects, ref.stats.sha_rejects);
    EXPECT_EQ(fast.stats.bch_corrected, ref.stats.bch_corrected);
    EXPECT_STREQ(fast.stats.stage, ref.stats.stage);
    EXPECT_EQ(fast.data, ref.data);
  }
}

}  // namespace

namespace {

// L4 trusts a block's kept list to hold every word of its Chase-2 sweep
// unless the list says otherwise: a candidate refused by the byte cap marks
// it lost; a duplicate or a full list does not (a full list is seen by its
// count), and clearing forgets both marks.
TEST(CandidateList, RefusalsThatLoseACandidateMarkTheList) {
  const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  {
    CandidateList list;
    uint64_t bytes = 0;
    candidate_list_append(list, 4, a, bytes);
    candidate_list_append(list, 4, a, bytes);  // duplicate
    EXPECT_EQ(list.count, 1);
    EXPECT_FALSE(list.lost);
    uint8_t c[4] = {};
    for (int i = 1; i < kCandidateListMax + 3; ++i) {
      std::memcpy(c, &i, sizeof i);
      candidate_list_append(list, 4, c, bytes);
    }
    EXPECT_EQ(list.count, kCandidateListMax);
    EXPECT_FALSE(list.lost);
  }
  {
    CandidateList list;
    uint64_t bytes = kCandidateBytesMax - 4;  // room for one more entry over all lists
    candidate_list_append(list, 4, a, bytes);
    candidate_list_append(list, 4, a, bytes);  // a duplicate is no loss, even at the cap
    EXPECT_FALSE(list.lost);
    candidate_list_append(list, 4, b, bytes);
    EXPECT_EQ(list.count, 1);
    EXPECT_TRUE(list.lost);
    list.chase2_complete = true;
    candidate_list_clear(list, bytes);
    EXPECT_EQ(bytes, kCandidateBytesMax - 4);
    EXPECT_FALSE(list.lost);
    EXPECT_FALSE(list.chase2_complete);
  }
}

}  // namespace
