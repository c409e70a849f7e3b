// The README's shipped example: the damaged archive must keep repairing to
// exactly its source files, one entry at L0 and one at L1, and the README's
// listing of it must be what quarn_inspect prints.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

TEST(ShippedExample, RepairsToItsSources) {
  ScratchDir dir;
  const std::string examples = std::string(QDR_SOURCE_DIR) + "/examples";
  // Output goes to the scratch folder, so the examples in the source tree are only read.
  ToolResult r = run_tool({"-v", "-o", dir / "out", examples + "/damaged.kodr"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The trial, candidate and correction counts are exact, so a change in the search or in the
  // archive shows up even if both files still come out right. The directory entry has no line of
  // its own and appears only in the summary.
  EXPECT_TRUE(lines_match(
      r.out,
      {"notes/field-notes.txt: RECOVERED at L0 in {T}s (L0 {T}s, L1 0.000s, L2 0.000s, L3 "
       "0.000s) cands 1 crc-rejects 0 sha-rejects 0 bch-corrected 7 (RS corrected 3 symbols)",
       "  L0: {T}s trials 0 split 0 codewords 0", "  L1: 0.000s trials 0 split 0 codewords 0",
       "  L2: 0.000s trials 0 split 0 codewords 0", "  L3: 0.000s trials 0 split 0 codewords 0",
       "  blocks 0/5 failed",
       "sensor.bin: RECOVERED at L1 in {T}s (L0 {T}s, L1 {T}s, L2 0.000s, L3 0.000s) cands 1 "
       "crc-rejects 0 sha-rejects 0 bch-corrected 9",
       "  L0: {T}s trials 0 split 0 codewords 0", "  L1: {T}s trials 1016 split 9 codewords 9",
       "  L2: 0.000s trials 0 split 0 codewords 0", "  L3: 0.000s trials 0 split 0 codewords 0",
       "  blocks 1/13 failed",
       "deep repair: 2 recovered (L0 1, L1 1, L2 0, L3 0), 0 failed, 1 directories, {T}s total"}));
  EXPECT_EQ(read_file(dir / "out/notes/field-notes.txt"),
            read_file(examples + "/source/field-notes.txt"));
  EXPECT_EQ(read_file(dir / "out/sensor.bin"), read_file(examples + "/source/sensor.bin"));
  // The mode comes from the archive entry.
  EXPECT_EQ(mode_bits(dir / "out/sensor.bin"), 0600u);
}

TEST(ShippedExample, ReadmeListingIsWhatInspectPrints) {
  const std::string readme = read_file(std::string(QDR_SOURCE_DIR) + "/README.md");
  // Has to match the README character for character, newline included, as the listing is taken
  // from right behind it.
  const std::string command = "$ build/inspect/quarn_inspect examples/damaged.kodr; echo $?\n";
  const size_t at = readme.find(command);
  ASSERT_NE(at, std::string::npos) << "the README no longer shows the listing";
  const size_t from = at + command.size();
  // Takes everything up to the closing fence of the code block. Without a fence the count would be
  // huge and substr would run to the end of the text.
  const std::string shown = readme.substr(from, readme.find("```", from) - from);

  ScratchDir dir;
  ToolEnv env;
  // Makes run_tool start the inspect program in place of the repair tool.
  env.binary = QDR_INSPECT_BINARY;
  env.argv0 = "quarn_inspect";
  const ToolResult r =
      run_tool({std::string(QDR_SOURCE_DIR) + "/examples/damaged.kodr"}, dir.path(), env);
  EXPECT_EQ(r.err, "");
  // The README's command ends in "echo $?", so the status follows the listing on a line of its
  // own.
  EXPECT_EQ(shown, r.out + std::to_string(r.status) + "\n");
}

}  // namespace
