// Command line: which words are refused with which message and status, and
// which accepted forms reach the run with the intended value.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace {

// Compared whole in CliRefused, so nothing, not even the usage text, may follow this line there;
// CliProgramName checks it only as the start of stderr.
const char* const kLevelMsg = "quarn_deep_repair: level must be 0..3\n";
const char* const kBudgetMsg = "quarn_deep_repair: --time-budget must be > 0\n";
// Any diagnostic of the option scanner, then the usage text.
constexpr const char* kDiagnosticThenUsage = nullptr;

// a.qurn: two plain files; l1.qurn: one entry that only L1 and above recover.
void make_fixtures(const ScratchDir& dir) {
  // The two contents are compared byte for byte in DefaultOutputDirectoryIsRepaired, and the entry
  // order sets the order of the expected output lines, so a change here has to be made there too.
  ArchivePlan plain;
  plain.entries = {file_entry("f.txt", "hello\n"), file_entry("g.txt", "second file\n")};
  make_archive(dir / "a.qurn", plain);
  ArchivePlan l1;
  l1.entries = {needs_l1_entry("l1.bin")};
  make_archive(dir / "l1.qurn", l1);
}

// The table fills this aggregate by position, so the field order matters. The args hold only the
// words after the program name, which ToolEnv carries separately as argv0.
struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  bool posixly_correct;
  int status;
  const char* err;  // exact stderr, or kDiagnosticThenUsage
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure instead
// of a raw byte dump of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CliRefused : public ::testing::TestWithParam<RefusedCase> {};

// None of these may open the archive or create an output directory.
TEST_P(CliRefused, ExitsBeforeTheRun) {
  const RefusedCase& c = GetParam();
  ScratchDir dir;
  make_fixtures(dir);
  ToolEnv env;
  // With this variable set, getopt stops at the first operand instead of looking for options
  // behind it, so later words count as operands.
  if (c.posixly_correct) env.vars.push_back({"POSIXLY_CORRECT", "1"});
  const ToolResult r = run_tool(c.args, dir.path(), env);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  // A null pointer marks the looser check, so this compares addresses and not text. It has to come
  // before the exact comparison, which needs a real string.
  if (c.err == kDiagnosticThenUsage) {
    const std::string usage(kUsage);
    // Strictly greater, because some diagnostic must precede the usage text. It is an ASSERT since
    // the subtraction below would wrap on a shorter stderr and substr would throw.
    ASSERT_GT(r.err.size(), usage.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_NE(r.err.rfind("quarn_deep_repair: ", 0), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  // Both names are checked because some cases pass "-o out" while others leave the default
  // directory, "repaired", in force.
  EXPECT_FALSE(exists(dir / "out"));
  EXPECT_FALSE(exists(dir / "repaired"));
}

// Options act from left to right and the first decisive one ends the scan: "-h -l 9" prints the
// usage with status 0, while "-l 9 -h" gives the level message with status 1. The two
// POSIXLY_CORRECT rows expect the usage because scanning stops at a.qurn: "a.qurn -l 9" then
// counts as three operands, and the 9 is never checked as a level.
const RefusedCase kRefused[] = {
    {"NoArguments", {}, false, 1, kUsage},
    {"NoOperandAfterOptions", {"-o", "out", "-v"}, false, 1, kUsage},
    {"TwoValidOperands", {"-o", "out", "a.qurn", "l1.qurn"}, false, 1, kUsage},
    {"HelpWithMissingOperandNotOpened", {"-h", "missing.qurn"}, false, 0, kUsage},
    {"HelpLong", {"--help", "a.qurn"}, false, 0, kUsage},
    {"HelpBeforeBadLevelWins", {"-h", "-l", "9", "a.qurn"}, false, 0, kUsage},
    {"HelpBeforeUnknownOptionWins", {"-h", "--bogus"}, false, 0, kUsage},
    {"BadLevelBeforeHelpWins", {"-l", "9", "-h"}, false, 1, kLevelMsg},
    {"LevelMinusOne", {"-o", "out", "-l", "-1", "a.qurn"}, false, 1, kLevelMsg},
    {"LevelFourAttached", {"-o", "out", "-l4", "a.qurn"}, false, 1, kLevelMsg},
    {"LevelAfterOperandStillChecked", {"-o", "out", "a.qurn", "-l", "7"}, false, 1, kLevelMsg},
    {"LevelOverflowingInt", {"-o", "out", "-l", "2147483648", "a.qurn"}, false, 1, kLevelMsg},
    {"BudgetZero", {"-o", "out", "--time-budget", "0", "a.qurn"}, false, 1, kBudgetMsg},
    {"BudgetNegative", {"-o", "out", "--time-budget=-5", "a.qurn"}, false, 1, kBudgetMsg},
    {"BudgetWithoutDigits", {"-o", "out", "--time-budget", "abc", "a.qurn"}, false, 1, kBudgetMsg},
    {"BudgetEmpty", {"-o", "out", "--time-budget=", "a.qurn"}, false, 1, kBudgetMsg},
    {"BudgetAbbreviatedZero", {"-o", "out", "--time=0.0", "a.qurn"}, false, 1, kBudgetMsg},
    {"UnknownLongOption", {"--bogus", "a.qurn"}, false, 1, kDiagnosticThenUsage},
    {"UnknownShortOption", {"-x", "a.qurn"}, false, 1, kDiagnosticThenUsage},
    {"VerboseHasNoLongForm", {"--verbose", "a.qurn"}, false, 1, kDiagnosticThenUsage},
    {"MissingLevelArgument", {"a.qurn", "-l"}, false, 1, kDiagnosticThenUsage},
    {"MissingEntryArgument", {"a.qurn", "--entry"}, false, 1, kDiagnosticThenUsage},
    {"HelpTakesNoArgument", {"--help=x", "a.qurn"}, false, 1, kDiagnosticThenUsage},
    {"PosixlyCorrectStopsAtOperand", {"-o", "out", "a.qurn", "-v"}, true, 1, kUsage},
    {"PosixlyCorrectLevelAfterOperandIsAnOperand", {"-o", "out", "a.qurn", "-l", "9"}, true, 1,
     kUsage},
};

// The name becomes part of the test's name, so each must be unique within its table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CliRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& p) { return std::string(p.param.name); });

// The program name in messages is fixed, whatever name the process was
// started by; the option scanner's own diagnostics included.
TEST(CliProgramName, MessagesIgnoreArgvZero) {
  // No fixtures are made here, so the operand x names no file. Status 1 instead of the 2 given for
  // an archive that cannot be opened shows that the words were refused first.
  const struct {
    const char* argv0;
    std::vector<std::string> args;
    std::string err_start;
  } cases[] = {
      {"./qdr", {"-l", "8", "x"}, kLevelMsg},
      {"./build/cli/quarn_deep_repair", {"--bogus", "x"},
       "quarn_deep_repair: unrecognized option '--bogus'\n"},
      {"/usr/bin/qdr", {"x", "-l"}, "quarn_deep_repair: option requires an argument -- 'l'\n"},
      {"qdr", {"--e"}, "quarn_deep_repair: option '--entry' requires an argument\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ToolEnv env;
    env.argv0 = c.argv0;
    const ToolResult r = run_tool(c.args, dir.path(), env);
    EXPECT_EQ(r.status, 1) << c.argv0;
    // Only the start is compared, as the usage text may follow a scanner diagnostic. If stderr is
    // shorter, substr returns what there is and the comparison fails without throwing.
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << c.argv0;
  }
}

struct AcceptedCase {
  const char* name;
  std::vector<std::string> args;
  bool posixly_correct;
  int status;
  // Expected stdout line by line, with {T} where a measured time changes from run to run.
  std::vector<std::string> out;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class CliAccepted : public ::testing::TestWithParam<AcceptedCase> {};

// The literal 0.000s for L2 and L3 is part of the check: the search has to end at L1. This string,
// kL1Refused and kPlainDetails must stay above kAccepted, whose initializer copies them; dynamic
// initialization within a file runs in order of definition.
const std::string kL1Recovered =
    "l1.bin: RECOVERED at L1 in {T}s (L0 {T}s, L1 {T}s, L2 0.000s, L3 0.000s) cands 1 "
    "crc-rejects 0 sha-rejects 0 bch-corrected 9";
const std::string kL1Refused =
    "l1.bin: FAILED (stage nocand) after {T}s, cands 0 crc-rejects 0 sha-rejects 0";
// Only L0 has a varying time, since a plain file is recovered there and the higher levels spend
// none.
const std::vector<std::string> kPlainDetails = {
    "  L0: {T}s trials 0 split 0 codewords 0", "  L1: 0.000s trials 0 split 0 codewords 0",
    "  L2: 0.000s trials 0 split 0 codewords 0", "  L3: 0.000s trials 0 split 0 codewords 0",
    "  blocks 0/0 failed"};

// Each entry's result line is followed by its five detail lines, and the summary comes last: 2 x
// (1 + 5) + 1 = 13 lines.
std::vector<std::string> verbose_plain() {
  std::vector<std::string> v{plain_recovered("f.txt")};
  v.insert(v.end(), kPlainDetails.begin(), kPlainDetails.end());
  v.push_back(plain_recovered("g.txt"));
  v.insert(v.end(), kPlainDetails.begin(), kPlainDetails.end());
  v.push_back(summary(2, 2, 0, 0, 0));
  return v;
}

// The output shows the value that reached the run: the level decides whether
// l1.bin is recovered at L1 or refused with no candidate at L0.
TEST_P(CliAccepted, ValueReachesTheRun) {
  const AcceptedCase& c = GetParam();
  ScratchDir dir;
  make_fixtures(dir);
  ToolEnv env;
  if (c.posixly_correct) env.vars.push_back({"POSIXLY_CORRECT", "1"});
  const ToolResult r = run_tool(c.args, dir.path(), env);
  // Stderr stays empty even in the cases that end with status 3: an entry that cannot be recovered
  // is reported on stdout.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(lines_match(r.out, c.out));
}

// Level cases use l1.qurn, whose result differs between level 0 and the levels above. In
// LevelLastOccurrenceWins, "-l 0" followed by "-l 1" recovers the entry; had the first held, the
// status would be 3. A level without digits counts as 0 and is in range, whereas the same word as
// a budget is refused, because a budget must be above 0. Entry cases expect one result line where
// a.qurn has two files.
const AcceptedCase kAccepted[] = {
    {"LevelTrailingJunkIsThree", {"-o", "out", "-l", "3x", "l1.qurn"}, false, 0,
     {kL1Recovered, summary(1, 0, 1, 0, 0)}},
    {"LevelWithoutDigitsIsZero", {"-o", "out", "-l", "abc", "l1.qurn"}, false, 3,
     {kL1Refused, summary(0, 0, 0, 1, 0)}},
    {"LevelAttachedZero", {"-o", "out", "-l0", "l1.qurn"}, false, 3,
     {kL1Refused, summary(0, 0, 0, 1, 0)}},
    {"LevelLastOccurrenceWins", {"-l", "0", "-o", "out", "-l", "1", "l1.qurn"}, false, 0,
     {kL1Recovered, summary(1, 0, 1, 0, 0)}},
    {"LevelPlusSign", {"-o", "out", "-l", "+1", "l1.qurn"}, false, 0,
     {kL1Recovered, summary(1, 0, 1, 0, 0)}},
    {"DefaultLevelIsThree", {"-o", "out", "l1.qurn"}, false, 0,
     {kL1Recovered, summary(1, 0, 1, 0, 0)}},
    {"BudgetHalfSecond", {"-o", "out", "--time-budget", "0.5", "a.qurn"}, false, 0,
     {plain_recovered("f.txt"), plain_recovered("g.txt"), summary(2, 2, 0, 0, 0)}},
    {"BudgetAbbreviatedEquals", {"-o", "out", "--time=0.5", "a.qurn"}, false, 0,
     {plain_recovered("f.txt"), plain_recovered("g.txt"), summary(2, 2, 0, 0, 0)}},
    {"BudgetAbbreviatedNextWord", {"-o", "out", "--time", "1e2", "a.qurn"}, false, 0,
     {plain_recovered("f.txt"), plain_recovered("g.txt"), summary(2, 2, 0, 0, 0)}},
    {"EntryAbbreviatedEquals", {"-o", "out", "--e=g.txt", "a.qurn"}, false, 0,
     {plain_recovered("g.txt"), summary(1, 1, 0, 0, 0)}},
    {"EntryAbbreviatedNextWord", {"-o", "out", "--e", "g.txt", "a.qurn"}, false, 0,
     {plain_recovered("g.txt"), summary(1, 1, 0, 0, 0)}},
    {"EntryFull", {"--entry", "f.txt", "-o", "out", "a.qurn"}, false, 0,
     {plain_recovered("f.txt"), summary(1, 1, 0, 0, 0)}},
    {"VerboseAfterOperand", {"-o", "out", "a.qurn", "-v"}, false, 0, verbose_plain()},
    {"VerboseGroupedWithOutDir", {"-vo", "out", "a.qurn"}, false, 0, verbose_plain()},
    {"PosixlyCorrectOptionsFirst", {"-v", "-o", "out", "a.qurn"}, true, 0, verbose_plain()},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliAccepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& p) { return std::string(p.param.name); });

// After "--" an option-like word is the archive name.
TEST(CliOperands, DoubleDashMakesHelpAnOperand) {
  ScratchDir dir;
  // Without the "--", -h would print the usage and end with status 0. Here it reaches the open
  // call, which fails with status 2 as the test creates no such file.
  const ToolResult r = run_tool({"-o", "out", "--", "-h"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quarn_deep_repair: cannot open -h: No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST(CliOperands, DefaultOutputDirectoryIsRepaired) {
  ScratchDir dir;
  make_fixtures(dir);
  const ToolResult r = run_tool({"a.qurn"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // Reads the written files themselves, where the CliAccepted cases compare only the output and
  // status.
  EXPECT_EQ(read_file(dir / "repaired/f.txt"), "hello\n");
  EXPECT_EQ(read_file(dir / "repaired/g.txt"), "second file\n");
}

}  // namespace
