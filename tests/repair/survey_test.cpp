// The L0 survey against the engine it is cut from: on the same entries the
// survey's verdicts and counts must be what repair_entry at level 0 reports,
// and its failed ranges must be exactly the blocks that fail hard decoding.
#include <gtest/gtest.h>

#include "repair/engine_fixture.h"
#include "repair/survey.h"

namespace {

DamageMap survey(const EntryFixture& f, std::vector<uint8_t>* l0 = nullptr) {
  DamageMap map;
  ByteSink sink;
  sink.memory = l0;
  EXPECT_EQ(repair_survey(source_from_memory(f.stored), f, map, l0 ? &sink : nullptr), 0);
  return map;
}

struct SurveyCase {
  const char* name;
  WriterEntry entry;
  SurveyVerdict verdict;
  std::vector<ByteRange> ranges;
};

WriterEntry entry(size_t n, uint16_t code, int rs_level, int compression,
                  std::vector<BchBitFlip> flips = {}, std::vector<StoredByteDamage> dmg = {}) {
  WriterEntry e;
  e.path = "e";
  e.data = random_bytes(n, static_cast<uint32_t>(n + code));
  if (compression) e.data.resize(n / 4), e.data.resize(n, 'q');  // compressible
  e.bch_code = code;
  e.rs_level = rs_level;
  e.compression = compression;
  e.bch_flips = std::move(flips);
  e.stored_damage = std::move(dmg);
  return e;
}

std::vector<BchBitFlip> nine_in(uint64_t block) { return spread_flips(block, 9, 5, 37); }

const SurveyCase kCases[] = {
    {"CleanStored", entry(2000, 20, 0, 0), SurveyVerdict::clean, {}},
    {"CleanCompressedWithOuterLayer", entry(3000, 4, 2, 6), SurveyVerdict::clean, {}},
    {"NoBchLayer", entry(100, 0, 0, 0), SurveyVerdict::clean, {}},
    {"EmptyPayload", entry(0, 20, 1, 0), SurveyVerdict::clean, {}},
    {"BitsWithinT", entry(2000, 20, 0, 0, {{0, 1}, {3, 4000}}), SurveyVerdict::repaired_at_l0, {}},
    {"OuterSymbols", entry(2000, 20, 3, 0, {}, {{10, 0xff}, {900, 1}}),
     SurveyVerdict::repaired_at_l0, {}},
    {"OneBlockBeyondT", entry(2000, 20, 0, 0, nine_in(2)), SurveyVerdict::needs_soft_repair,
     {{998, 1497}}},
    {"AdjacentFailedBlocksMerge",
     entry(2000, 20, 0, 0, [] {
       auto f = nine_in(1);
       for (auto b : nine_in(2)) f.push_back(b);
       for (auto b : nine_in(3)) f.push_back(b);  // block 4 (1996..2000) decodes
       return f;
     }()),
     SurveyVerdict::needs_l4, {{499, 1996}}},
    {"SeparateFailedBlocks",
     entry(2000, 20, 0, 0, [] {
       auto f = nine_in(0);
       for (auto b : nine_in(2)) f.push_back(b);
       return f;
     }()),
     SurveyVerdict::needs_soft_repair, {{0, 499}, {998, 1497}}},
    {"PlainPayloadDamaged", entry(100, 0, 0, 0, {}, {{7, 1}}), SurveyVerdict::unreadable, {}},
};

class Survey : public ::testing::TestWithParam<SurveyCase> {};

TEST_P(Survey, AgreesWithTheEngineAtLevelZero) {
  const SurveyCase& c = GetParam();
  const EntryFixture f = make_fixture(c.entry);
  const DamageMap map = survey(f);
  const RepairRun run = run_repair_entry(f, 0);

  EXPECT_EQ(map.verdict, c.verdict) << survey_verdict_name(map.verdict);
  EXPECT_TRUE(map.layout_ok);
  const bool recovered = c.verdict == SurveyVerdict::clean ||
                         c.verdict == SurveyVerdict::repaired_at_l0;
  EXPECT_EQ(run.rc == 0, recovered);
  EXPECT_EQ(map.rs_symbols, run.stats.rs_corrected);
  EXPECT_EQ(map.blocks_failed, static_cast<uint64_t>(run.stats.blocks_failed));
  EXPECT_EQ(map.blocks_total, static_cast<uint64_t>(run.stats.blocks_total));
  EXPECT_EQ(map.stats.cands, run.stats.cands);
  EXPECT_EQ(map.stats.crc_rejects, run.stats.crc_rejects);
  EXPECT_EQ(map.stats.sha_rejects, run.stats.sha_rejects);
  if (recovered) {
    EXPECT_EQ(map.bch_corrected, run.stats.bch_corrected);
    EXPECT_EQ(map.crc16, CheckVerdict::ok);
    EXPECT_EQ(map.sha256, CheckVerdict::ok);
  }
  ASSERT_EQ(map.failed_ranges.size(), c.ranges.size());
  for (size_t i = 0; i < c.ranges.size(); ++i) {
    EXPECT_EQ(map.failed_ranges[i].begin, c.ranges[i].begin) << i;
    EXPECT_EQ(map.failed_ranges[i].end, c.ranges[i].end) << i;
  }
}

// The verdicts beyond L0 are promises about the repair tool's levels: every
// failed block above holds t + 1 errors, which L1 alone corrects block by
// block, so the entries it calls needs-soft-repair are recovered by L1..L3
// and the one with three failed blocks, which the levels never replace
// together, is not.
TEST(Survey, SoftVerdictsMatchWhatTheLevelsRecover) {
  int checked = 0;
  for (const SurveyCase& c : kCases) {
    if (c.verdict != SurveyVerdict::needs_soft_repair && c.verdict != SurveyVerdict::needs_l4)
      continue;
    SCOPED_TRACE(c.name);
    const RepairRun run = run_repair_entry(make_fixture(c.entry), 3);
    EXPECT_EQ(run.rc == 0, c.verdict == SurveyVerdict::needs_soft_repair) << run.stats.stage;
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

INSTANTIATE_TEST_SUITE_P(Entries, Survey, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Survey, OuterLayerFailureCountsEveryCodeword) {
  // Codewords of 255 stored bytes (247 data, 8 parity); six symbols in each
  // of codewords 0 and 2 are beyond its four-symbol reach, one in 1 is not.
  std::vector<StoredByteDamage> dmg;
  for (uint64_t cw : {0u, 2u})
    for (uint64_t i = 0; i < 6; ++i)
      dmg.push_back({255 * cw + 40 + 3 * i, static_cast<uint8_t>(i * 37 % 255 + 1)});
  dmg.push_back({255 + 9, 0x10});
  const EntryFixture f = make_fixture(entry(1000, 20, 1, 0, {}, dmg));
  std::vector<uint8_t> l0;
  const DamageMap map = survey(f, &l0);
  EXPECT_EQ(map.verdict, SurveyVerdict::unreadable);
  EXPECT_TRUE(map.layout_ok);
  EXPECT_EQ(map.rs_codewords, 5u);
  EXPECT_EQ(map.rs_failed, 2u);
  EXPECT_EQ(map.rs_corrected, 1u);
  EXPECT_EQ(map.crc16, CheckVerdict::unchecked);
  EXPECT_STREQ(map.stats.stage, "rs");
  EXPECT_STREQ(run_repair_entry(f, 0).stats.stage, "rs");
  // The L0 result is still made whole, the failed codewords' bytes as stored.
  EXPECT_EQ(l0.size(), 1000u);
}

// A header whose file_size disagrees with the data: the repair delivers data
// of the wrong length, which the programs refuse as a size mismatch, so the
// survey may not call the entry clean; data longer than file_size fails the
// checks outright.
TEST(Survey, FileSizeDisagreeingWithTheDataIsNeverReadable) {
  const struct {
    const char* name;
    WriterEntry entry;
    int64_t size_delta;
    SurveyVerdict verdict;
  } cases[] = {
      {"PlainSizeRight", entry(100, 0, 0, 0), 0, SurveyVerdict::clean},
      {"PlainSizeLarger", entry(100, 0, 0, 0), 1, SurveyVerdict::unreadable},
      {"PlainSizeSmaller", entry(100, 0, 0, 0), -1, SurveyVerdict::unreadable},
      {"BchSizeLarger", entry(2000, 20, 0, 0), 1000, SurveyVerdict::unreadable},
      {"BchCorrectedSizeLarger", entry(2000, 20, 1, 0, {{0, 1}}, {{3, 0x40}}), 1,
       SurveyVerdict::unreadable},
      {"CompressedSizeLarger", entry(3000, 4, 0, 6), 7, SurveyVerdict::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryFixture f = make_fixture(c.entry);
    const uint64_t file_size = c.entry.data.size() + static_cast<uint64_t>(c.size_delta);
    f.file_size = file_size;
    const DamageMap map = survey(f);
    EXPECT_EQ(map.verdict, c.verdict) << survey_verdict_name(map.verdict);
    if (c.size_delta >= 0) {
      // The checks themselves pass; only the length is wrong.
      EXPECT_EQ(map.crc16, CheckVerdict::ok);
      EXPECT_EQ(map.sha256, CheckVerdict::ok);
      const RepairRun run = run_repair_entry(f, 0);
      EXPECT_EQ(run.rc, 0);
      EXPECT_EQ(run.data.size() == file_size, c.verdict == SurveyVerdict::clean);
    }
  }
}

TEST(Survey, LengthMismatchIsUnreadableWithoutLayout) {
  EntryFixture f = make_fixture(entry(1000, 20, 0, 0));
  f.stored.pop_back();
  const DamageMap map = survey(f);
  EXPECT_FALSE(map.layout_ok);
  EXPECT_EQ(map.verdict, SurveyVerdict::unreadable);
  EXPECT_STREQ(map.stats.stage, "len");
}

TEST(Survey, L0ResultKeepsFailedBlocksAsStored) {
  WriterEntry e = entry(1200, 20, 0, 0, nine_in(1));
  e.bch_flips.push_back({0, 3});
  const EntryFixture f = make_fixture(e);
  std::vector<uint8_t> l0;
  survey(f, &l0);
  ASSERT_EQ(l0.size(), 1200u);
  // Block 0 corrected, block 1 as stored (its data bytes sit after block 0's 12 parity bytes).
  EXPECT_TRUE(std::equal(l0.begin(), l0.begin() + 499, e.data.begin()));
  EXPECT_TRUE(std::equal(l0.begin() + 499, l0.begin() + 998, f.stored.begin() + 511));
  EXPECT_TRUE(std::equal(l0.begin() + 998, l0.end(), e.data.begin() + 998));
}

}  // namespace
