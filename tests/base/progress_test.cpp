// The text of the progress line: which fields each level shows, and how a
// long name is cut so that the line fits the terminal.
#include "base/progress.h"

#include <gtest/gtest.h>

namespace {

ProgressView view(int level, uint64_t block, const std::string& name = "data/slow.bin") {
  ProgressView v;
  v.entry = 3;
  v.entry_total = 12;
  v.name = name;
  v.level = level;
  v.block = block;
  v.block_count = 40;
  v.trials_per_second = 812345.6;
  v.seconds = 7.25;
  v.budget = 120;
  return v;
}

TEST(ProgressText, FieldsByLevel) {
  struct Case {
    ProgressView v;
    const char* want;
  } cases[] = {
      {view(0, 0), "entry 3 of 12: data/slow.bin: L0, 7.2s of 120s"},
      {view(1, 5), "entry 3 of 12: data/slow.bin: L1 block 5 of 40, 812346 trials/s, 7.2s of 120s"},
      {view(2, 40), "entry 3 of 12: data/slow.bin: L2 block 40 of 40, 812346 trials/s, 7.2s of 120s"},
      {view(3, 2), "entry 3 of 12: data/slow.bin: L3 block 2 of 40, 7.2s of 120s"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_text(c.v, 200), c.want);
  ProgressView half = view(0, 0);
  half.budget = 0.5;
  EXPECT_EQ(progress_text(half, 200), "entry 3 of 12: data/slow.bin: L0, 7.2s of 0.5s");
}

TEST(ProgressText, LongNameKeepsItsEndBehindDots) {
  const ProgressView v = view(0, 0, "archive/2026/december/sensor-readings.bin");
  // "entry 3 of 12: " is 15 columns, ": L0, 7.2s of 120s" 18: 17 left for the name.
  EXPECT_EQ(progress_text(v, 50), "entry 3 of 12: ...r-readings.bin: L0, 7.2s of 120s");
  EXPECT_EQ(progress_text(v, 50).size(), 50u);
  EXPECT_EQ(progress_text(v, 36), "entry 3 of 12: ...: L0, 7.2s of 120s");
  // Too narrow even for the dots: the fixed text, cut to the width.
  EXPECT_EQ(progress_text(v, 20), "entry 3 of 12: : L0,");
  EXPECT_EQ(progress_text(v, 0), "");
}

TEST(ProgressText, MultibyteNamesAreCutAtCharacterStarts) {
  // Each of these characters is three bytes and is counted as two columns.
  const std::string name = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt";
  const ProgressView v = view(0, 0, name);
  EXPECT_EQ(progress_text(v, 15 + 18 + 10), "entry 3 of 12: " + name + ": L0, 7.2s of 120s");
  // 9 columns: "..." (3), ".txt" (4) and one character (2); never half of one.
  EXPECT_EQ(progress_text(v, 15 + 18 + 9),
            "entry 3 of 12: ...\xe8\xaa\x9e.txt: L0, 7.2s of 120s");
}

}  // namespace
