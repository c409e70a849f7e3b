// quarn_inspect --salvage -l 4 end to end: entries with three or more blocks
// beyond t, which the repair tool reports FAILED, recovered at L4 with its
// report lines; and an entry with one block out of every decoder's reach,
// which fails on its own (not on the budget) with nothing written.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <set>
#include <sstream>

#include "bch/bch.h"
#include "e2e/harness.h"

namespace {

ToolResult run_inspect(const std::vector<std::string>& args, const ScratchDir& d) {
  ToolEnv env;
  env.binary = QDR_INSPECT_BINARY;
  env.argv0 = "quarn_inspect";
  return run_tool(args, d.path(), env);
}

// The line with every number that follows a space (counts, timings) as "#":
// the shape of a report line whose counts depend on the search.
std::string shape(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    const auto digit = [&](size_t k) { return std::isdigit(static_cast<unsigned char>(line[k])); };
    const bool number = (i == 0 || line[i - 1] == ' ') && digit(i);
    if (!number) {
      out += line[i];
      continue;
    }
    out += '#';
    while (i + 1 < line.size() && (digit(i + 1) || line[i + 1] == '.')) ++i;
  }
  return out;
}

std::vector<std::string> lines_in(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A file entry of `blocks` full blocks of the code whose blocks 0, 2, 4, ...
// (failed of them) carry the given numbers of random bit errors.
WriterEntry damaged(const std::string& path, uint16_t id, size_t blocks,
                    const std::vector<int>& errors_beyond_t, int compression, uint32_t seed) {
  const BchCode& code = *bch_code_find(id);
  const uint64_t D = bch_block_data_bytes(code);
  WriterEntry e;
  e.path = path;
  e.bch_code = id;
  e.compression = compression;
  std::mt19937 rng(seed);
  // lzip keeps about half of random nibbles: twice the bytes give the blocks.
  e.data.resize(blocks * D * (compression ? 2 : 1));
  for (auto& b : e.data) b = static_cast<uint8_t>(compression ? 'a' + rng() % 16 : rng());
  const uint64_t N = 8 * D + code.parity_bits;
  for (size_t k = 0; k < errors_beyond_t.size(); ++k) {
    std::set<uint64_t> bits;
    while (static_cast<int>(bits.size()) < code.t + errors_beyond_t[k]) bits.insert(rng() % N);
    for (uint64_t b : bits) e.bch_flips.push_back({2 * k, b});
  }
  return e;
}

struct Case {
  const char* name;
  ArchiveFormat format;
  int rs_level;
  int compression;
  uint16_t code;
  std::vector<int> beyond_t;  // per failed block
};

TEST(InspectLevel4, RecoversWhatTheRepairToolCannot) {
  const Case cases[] = {
      {"QURN, stored, code 11, 3 blocks", ArchiveFormat::qurn, 0, 0, 11, {1, 2, 1}},
      {"QURN, lzip, code 20, 4 blocks", ArchiveFormat::qurn, 0, 6, 20, {2, 1, 1, 2}},
      {"KODR with RS 2, stored, code 20, 3 blocks", ArchiveFormat::kodr, 2, 0, 20, {1, 1, 2}},
      {"KODR with RS 1, lzip, code 11, 5 blocks", ArchiveFormat::kodr, 1, 6, 11, {2, 2, 1, 1, 2}},
  };
  uint32_t seed = 7;
  for (const Case& c : cases) {
    ScratchDir d;
    ArchivePlan plan;
    plan.format = c.format;
    WriterEntry e = damaged("f.bin", c.code, 2 * c.beyond_t.size() + 1, c.beyond_t, c.compression,
                            ++seed);
    e.rs_level = c.rs_level;
    plan.entries = {e};
    make_archive(d / "a.arc", plan);

    const ToolResult tool = run_tool({"-o", "rep", "a.arc"}, d.path());
    EXPECT_EQ(tool.status, 3) << c.name;
    EXPECT_EQ(tool.out.rfind("f.bin: FAILED (stage ", 0), 0u) << c.name << "\n" << tool.out;

    const ToolResult r = run_inspect({"--salvage", "out", "-l", "4", "-v", "a.arc"}, d);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    const std::vector<std::string> lines = lines_in(r.out);
    ASSERT_EQ(lines.size(), 8u) << c.name << "\n" << r.out;
    EXPECT_EQ(shape(lines[0]),
              std::string("f.bin: RECOVERED at L4 in #s (L0 #s, L1 #s, L2 #s, L3 #s, L4 #s) "
                          "cands # crc-rejects # sha-rejects # bch-corrected #") +
                  (lines[0].find("(RS") == std::string::npos ? "" : " (RS corrected # symbols)"))
        << c.name;
    EXPECT_EQ(shape(lines[5]), "  L4: #s failed-blocks # alternatives # cands t+1 # t+2 # t+3 # "
                               "farther # combinations # crc-survivors # sha-rejects #")
        << c.name;
    const std::string blocks = std::to_string(c.beyond_t.size());
    EXPECT_NE(lines[5].find(" failed-blocks " + blocks + " alternatives 0 "), std::string::npos)
        << lines[5];
    EXPECT_EQ(lines[5].find(" crc-survivors 0 "), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6].rfind("  blocks " + blocks + "/", 0), 0u) << c.name;
    EXPECT_EQ(shape(lines[7]),
              "deep repair: # recovered (L0 #, L1 #, L2 #, L3 #, L4 #), # failed, # directories, "
              "#s total")
        << c.name;
    const std::string summary = "deep repair: 1 recovered (L0 0, L1 0, L2 0, L3 0, L4 1), 0 failed";
    EXPECT_EQ(lines[7].rfind(summary, 0), 0u) << lines[7];
    EXPECT_EQ(read_file(d / "out/f.bin"), std::string(e.data.begin(), e.data.end())) << c.name;
  }
}

TEST(InspectLevel4, AnEntryBeyondEveryDecoderFailsOnItsOwnWithNothingWritten) {
  ScratchDir d;
  ArchivePlan plan;
  // Block 0 at t + 4: no candidate round reaches it (code 20 has no t + 3
  // round), so every combination fails and L4 ends by itself.
  plan.entries = {damaged("lost.bin", 20, 7, {4, 1, 1, 2}, 0, 3)};
  make_archive(d / "a.qurn", plan);
  const ToolResult r =
      run_inspect({"--salvage", "out", "-l", "4", "-v", "--time-budget", "60", "a.qurn"}, d);
  EXPECT_EQ(r.status, 3);
  const std::vector<std::string> lines = lines_in(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  const std::string stage = lines[0].substr(0, lines[0].find(')') + 1);
  EXPECT_TRUE(stage == "lost.bin: FAILED (stage crc)" || stage == "lost.bin: FAILED (stage sha)")
      << lines[0];
  EXPECT_EQ(lines[5].rfind("  L4: ", 0), 0u) << r.out;
  EXPECT_NE(lines[5].find(" failed-blocks 4 "), std::string::npos) << lines[5];
  EXPECT_EQ(lines[6], "  blocks 4/7 failed") << "no budget stop";
  EXPECT_EQ(list_tree(d / "out"), std::vector<std::string>{});
}

}  // namespace
