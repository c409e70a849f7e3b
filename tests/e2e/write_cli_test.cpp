// quarn_write's command line: what it refuses and how it says so, the
// warning when --compress is not kept, and the code table of --list-codes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "e2e/harness.h"

namespace {

// Runs the writer binary in a scratch folder and judges it from outside, by exit status, both
// captured output streams and whether a.qurn exists there. Both the table of refused command lines
// and the single tests go through run_write, which sets the binary and its argv[0] and leaves the
// rest to run_tool. The code listing is also compared with the BCH table linked into this test.
ToolResult run_write(const std::vector<std::string>& args, const std::string& cwd) {
  ToolEnv env;
  env.binary = QDR_WRITE_BINARY;
  env.argv0 = "quarn_write";
  return run_tool(args, cwd, env);
}

// Ends the errors about the options themselves; the flip cases, where the options parse but don't
// fit the entry's data, expect their message without it.
const char kTry[] = "Try 'quarn_write --help' for more information.\n";

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // the whole of standard error
};

// Blocks and bits count from 0, so the flip cases probe the first index that doesn't exist. With
// 117 data bytes per block, 300 bytes split into 117 + 117 + 66, which is blocks 0 to 2, and 3:0
// is refused.
const RefusedCase kRefused[] = {
    {"UnknownOptionFirst", {"a.qurn", "--bogus", "1"},
     std::string("quarn_write: unknown option '--bogus'\n") + kTry},
    {"UnknownOptionInAnEntry", {"a.qurn", "--entry", "x", "--text", "t", "--bogus"},
     std::string("quarn_write: unknown option '--bogus'\n") + kTry},
    {"UnknownShortOption", {"-x", "a.qurn"},
     std::string("quarn_write: unknown option '-x'\n") + kTry},
    {"EntryOptionBeforeAnyEntry", {"a.qurn", "--text", "t"},
     std::string("quarn_write: option '--text' comes before any --entry or --dir\n") + kTry},
    {"MissingValue", {"a.qurn", "--entry"},
     std::string("quarn_write: option '--entry' needs a value\n") + kTry},
    // 40 bytes with code 11 (k 117) make one block.
    {"FlipOfAMissingBlock",
     {"a.qurn", "--entry", "s.bin", "--text", std::string(40, 'x'), "--bch", "11", "--flip", "1:5"},
     "quarn_write: s.bin: bch flip 1:5: no such block (the entry has 1 block)\n"},
    {"FlipBeyondTheLastBlock",
     {"a.qurn", "--entry", "s.bin", "--text", std::string(300, 'x'), "--bch", "11", "--flip",
      "3:0"},
     "quarn_write: s.bin: bch flip 3:0: no such block (the entry has 3 blocks)\n"},
    // 40 data bytes and 10 parity bytes: bits 0..399.
    {"FlipOfAMissingBit",
     {"a.qurn", "--entry", "s.bin", "--text", std::string(40, 'x'), "--bch", "11", "--flip",
      "0:400"},
     "quarn_write: s.bin: bch flip 0:400: bit beyond block (block 0 has 400 bits)\n"},
};

class WriteRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WriteRefused, ExitsOneWithTheMessageAndWritesNothing) {
  const RefusedCase& c = GetParam();
  ScratchDir d;
  const ToolResult r = run_write(c.args, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(d / "a.qurn"));
}

// The case name becomes part of the gtest name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, WriteRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WriteCompress, WarnsOnlyWhenTheStreamIsDropped) {
  ScratchDir d;
  // Four bytes never shrink under lzip; a run of one letter always does.
  const ToolResult r = run_write({"a.qurn", "--entry", "short", "--text", "abcd", "--compress",
                                  "6", "--entry", "long", "--text", std::string(4000, 'a'),
                                  "--compress", "6", "--dir", "d"},
                                 d.path());
  EXPECT_EQ(r.status, 0);
  // Comparing the whole stream also proves that the long entry and the folder cause no warning.
  EXPECT_EQ(r.err,
            "quarn_write: warning: short: --compress 6 dropped: the lzip stream is not shorter "
            "than the data, so the entry is stored uncompressed\n");
  EXPECT_TRUE(exists(d / "a.qurn"));
}

TEST(WriteListCodes, PrintsEveryCodeOfTheTable) {
  ScratchDir d;
  const ToolResult r = run_write({"--list-codes"}, d.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string header;
  std::getline(lines, header);
  EXPECT_NE(header.find("data bytes/block"), std::string::npos) << header;
  int rows = 0;
  unsigned id, m, t, k, r_bits;
  while (lines >> id >> m >> t >> k >> r_bits) {
    const BchCode* c = bch_code_find(static_cast<uint16_t>(id));
    // Must be an ASSERT, since the lines below dereference c.
    ASSERT_NE(c, nullptr) << "id " << id;
    EXPECT_EQ(m, c->m) << "id " << id;
    EXPECT_EQ(t, c->t) << "id " << id;
    EXPECT_EQ(k, bch_block_data_bytes(*c)) << "id " << id;
    EXPECT_EQ(r_bits, c->parity_bits) << "id " << id;
    // rows still counts only the earlier rows here, so the first row must have id 1.
    EXPECT_EQ(static_cast<int>(id), rows + 1);  // in id order, none left out
    rows++;
  }
  // Extraction also stops at text that isn't a number, but then without reaching the end of the
  // stream.
  EXPECT_TRUE(lines.eof()) << "a line that is not a row";
  EXPECT_EQ(rows, kBchCodeCount);
}

}  // namespace
