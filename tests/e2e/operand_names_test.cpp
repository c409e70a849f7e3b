// Names from the command line on standard error: archive, output and input
// paths given as operands are quoted as stored names are (control bytes and
// C1 controls escaped; other names exactly as typed), in all three programs,
// and the programs name themselves by their fixed names whatever argv[0] is.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace {

enum class Program { repair, inspect, write };

ToolEnv env_of(Program p, const std::string& argv0 = "") {
  ToolEnv env;
  switch (p) {
    case Program::repair: break;
    case Program::inspect:
      env.binary = QDR_INSPECT_BINARY;
      env.argv0 = "quarn_inspect";
      break;
    case Program::write:
      env.binary = QDR_WRITE_BINARY;
      env.argv0 = "quarn_write";
      break;
  }
  if (!argv0.empty()) env.argv0 = argv0;
  return env;
}

// A newline, an escape sequence and an encoded CSI: a forged line if printed raw.
const std::string kForged = "x\nquarn_deep_repair: forged\033[31m\xc2\x9b";
const std::string kForgedShown = "x\\nquarn_deep_repair: forged\\033[31m\\302\\233";

struct OperandCase {
  const char* name;
  Program program;
  std::vector<std::string> args;
  int status;
  std::string err;
};

void PrintTo(const OperandCase& c, std::ostream* os) { *os << c.name; }

// In every case's folder: good.qurn (one small file), short.qurn (3 bytes),
// a regular file "file".
void fixtures(const ScratchDir& d) {
  ArchivePlan plan;
  plan.entries = {file_entry("f.txt", "hello\n")};
  make_archive(d / "good.qurn", plan);
  write_bytes(d / ("short" + kForged), bytes_of("abc"));
  write_bytes(d / "file", bytes_of("not a directory\n"));
}

const std::string kNoFile = ": No such file or directory\n";
const std::string kNotDir = ": Not a directory\n";

const OperandCase kCases[] = {
    {"RepairMissingArchive", Program::repair, {kForged}, 2,
     "quarn_deep_repair: cannot open " + kForgedShown + kNoFile},
    {"RepairShortArchive", Program::repair, {"short" + kForged}, 3,
     "quarn_deep_repair: short" + kForgedShown + " is too short to be an archive\n"},
    {"RepairOutputDirectory", Program::repair, {"-o", "file/" + kForged, "good.qurn"}, 2,
     "quarn_deep_repair: cannot create output directory file/" + kForgedShown + kNotDir},
    // Without control bytes a name prints exactly as typed, backslash and all.
    {"RepairPlainNameUnchanged", Program::repair, {"back\\slash \xc3\xa9.qurn"}, 2,
     "quarn_deep_repair: cannot open back\\slash \xc3\xa9.qurn" + kNoFile},
    {"InspectMissingArchive", Program::inspect, {kForged}, 2,
     "quarn_inspect: cannot open " + kForgedShown + kNoFile},
    {"InspectShortArchive", Program::inspect, {"short" + kForged}, 3,
     "quarn_inspect: short" + kForgedShown + " is too short to be an archive\n"},
    {"InspectSalvageDirectory", Program::inspect, {"--salvage", "file/" + kForged, "good.qurn"},
     2, "quarn_inspect: cannot create output directory file/" + kForgedShown + kNotDir},
    {"WriteOutputArchive", Program::write, {"file/" + kForged, "--entry", "a", "--text", "t"}, 2,
     "quarn_write: cannot write file/" + kForgedShown + kNotDir},
    {"WriteInputFile", Program::write, {"o.qurn", "--entry", "a", "--file", kForged}, 2,
     "quarn_write: cannot read " + kForgedShown + kNoFile},
};

class OperandNames : public ::testing::TestWithParam<OperandCase> {};

TEST_P(OperandNames, AreQuotedOnStandardError) {
  const OperandCase& c = GetParam();
  ScratchDir d;
  fixtures(d);
  const ToolResult r = run_tool(c.args, d.path(), env_of(c.program));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, OperandNames, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The option scanner's diagnostics and the usage text name the program by
// its fixed name, not by a hostile argv[0].
TEST(ProgramName, IsFixedWhateverArgv0) {
  const std::string argv0 = "\033[31mFAKE\n";
  const struct {
    Program program;
    const char* first_line;
  } cases[] = {
      {Program::repair, "quarn_deep_repair: unrecognized option '--bogus'\n"},
      {Program::inspect, "quarn_inspect: unrecognized option '--bogus'\n"},
      {Program::write, "quarn_write: unknown option '--bogus'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    ScratchDir d;
    const ToolResult r = run_tool({"--bogus", "x", "a.qurn"}, d.path(), env_of(c.program, argv0));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.first_line, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("FAKE"), std::string::npos) << r.err;
  }
}

// The option scanner quotes the word it rejects as typed; with a newline or
// an escape sequence in it, that word would forge a line. Its diagnostics go
// out escaped, in every form the scanner has.
TEST(OptionDiagnostics, EscapeControlBytes) {
  const struct {
    Program program;
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {Program::repair, {"--bo" + kForged, "a.qurn"},
       "quarn_deep_repair: unrecognized option '--bo" + kForgedShown + "'\n"},
      {Program::repair, {"-\033", "a.qurn"},
       "quarn_deep_repair: invalid option -- '\\033'\n"},
      {Program::repair, {"--entry=" + kForged.substr(0, 1), "--help=\n", "a.qurn"},
       "quarn_deep_repair: option '--help' doesn't allow an argument\n"},
      {Program::inspect, {"--bo" + kForged, "a.qurn"},
       "quarn_inspect: unrecognized option '--bo" + kForgedShown + "'\n"},
      {Program::inspect, {"-\x9b", "a.qurn"},
       "quarn_inspect: invalid option -- '\\233'\n"},
      {Program::write, {"--bo" + kForged},
       "quarn_write: unknown option '--bo" + kForgedShown + "'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    ScratchDir d;
    const ToolResult r = run_tool(c.args, d.path(), env_of(c.program));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.first_line) << r.err;
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
  }
}

}  // namespace
