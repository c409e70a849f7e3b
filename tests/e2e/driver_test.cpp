// The run over one archive: refusals before the entry pass, then the pass
// itself with its report lines, messages, exit status and output tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include <sys/stat.h>

#include "e2e/harness.h"
#include "payload/payload.h"
#include "sanitizers.h"

namespace {

// ---- Before the entry pass ----------------------------------------------------

struct EarlyCase {
  const char* name;
  // Runs in the fresh scratch folder before the "before" listing is taken, so what it creates is
  // not counted as a change.
  void (*setup)(const ScratchDir&);
  std::vector<std::string> args;
  int status;
  // Compared with the whole of stderr, so a second message or a missing newline fails the case.
  const char* err;
};

// A valid plan with a single small entry. The setups below change one thing in it, so a refusal
// can be traced to that one change.
ArchivePlan one_file(ArchiveFormat format = ArchiveFormat::qurn) {
  ArchivePlan s;
  s.format = format;
  s.entries = {file_entry("f.txt", "hello\n")};
  return s;
}

// For cases whose argument names something outside the fixture: a file that does not exist, or
// /proc/self/mem.
void no_setup(const ScratchDir&) {}
// One byte short of the four-byte magic, so the file cannot even be identified.
void three_bytes(const ScratchDir& d) { write_bytes(d / "x.qurn", bytes_of("QUR")); }
void empty_file(const ScratchDir& d) { write_bytes(d / "x.qurn", {}); }
void unknown_magic(const ScratchDir& d) {
  ArchivePlan s = one_file();
  s.magic = std::array<uint8_t, 4>{'Q', 'U', 'R', 'X'};
  make_archive(d / "x.qurn", s);
}
// The magic of a kodr plan with its bytes in the opposite order must be treated as unknown, not as
// the same format in another byte order.
void reversed_kodr(const ScratchDir& d) {
  ArchivePlan s = one_file(ArchiveFormat::kodr);
  s.magic = std::array<uint8_t, 4>{'R', 'D', 'O', 'K'};
  make_archive(d / "x.kodr", s);
}
void kodr_version_2(const ScratchDir& d) {
  ArchivePlan s = one_file(ArchiveFormat::kodr);
  s.version = 2;
  make_archive(d / "x.kodr", s);
}
void qurn_version_6(const ScratchDir& d) {
  ArchivePlan s = one_file();
  s.version = 6;
  make_archive(d / "x.qurn", s);
}
// The archive is complete up to its end marker; a single extra byte after it is enough to have the
// whole archive refused.
void trailing_byte(const ScratchDir& d) {
  ArchivePlan s = one_file();
  s.trailing = {0};
  make_archive(d / "x.qurn", s);
}
void no_end_marker(const ScratchDir& d) {
  ArchivePlan s = one_file(ArchiveFormat::kodr);
  s.end_marker = false;
  make_archive(d / "x.kodr", s);
}
// The bad path is the second entry, behind a good f.txt. As the test allows no change to the tree,
// the tool has to look at the whole entry list before it writes the first file.
void dotdot_path(const ScratchDir& d) {
  ArchivePlan s = one_file();
  s.entries.push_back(file_entry("../escape.txt", "out of the tree\n"));
  make_archive(d / "x.qurn", s);
}
// The path starts with a harmless component: "a" goes down one level, the first ".." returns to
// the output root and the second leaves it. A check of the leading component alone would miss it.
void dotdot_inside_path(const ScratchDir& d) {
  ArchivePlan s = one_file(ArchiveFormat::kodr);
  s.entries.push_back(file_entry("a/../../escape.txt", "out of the tree\n"));
  make_archive(d / "x.kodr", s);
}
// An absolute path that would land inside the scratch folder, beside out/.
void absolute_path(const ScratchDir& d) {
  ArchivePlan s = one_file();
  s.entries.push_back(file_entry(d / "abs.txt", "out of the tree\n"));
  make_archive(d / "x.qurn", s);
}
// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here; the
// timeout in the test turns such a wait into a failure.
void fifo_archive(const ScratchDir& d) { ASSERT_EQ(mkfifo((d / "x.qurn").c_str(), 0644), 0); }
void directory_archive(const ScratchDir& d) { std::filesystem::create_directory(d / "x.qurn"); }
// A regular file stands where the parent of the output directory should be. The archive itself is
// valid, so creating blocker/out is the one step that can fail.
void blocker_file(const ScratchDir& d) {
  write_bytes(d / "blocker", bytes_of("x"));
  make_archive(d / "x.qurn", one_file());
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the struct's bytes.
void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

class DriverEarly : public ::testing::TestWithParam<EarlyCase> {};

// No summary, no output directory, nothing new anywhere in the folder.
TEST_P(DriverEarly, RefusesWithoutTouchingTheTree) {
  const EarlyCase& c = GetParam();
  ScratchDir dir;
  c.setup(dir);
  // Must come after setup and before the run: the fixture files belong to the baseline, and
  // whatever the tool adds shows up in the second listing.
  const std::vector<std::string> before = list_tree(dir.path());
  ToolEnv env;
  env.timeout_seconds = 60;  // a FIFO must not make the run wait
  const ToolResult r = run_tool(c.args, dir.path(), env);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(list_tree(dir.path()), before);
}

// Status 2 goes with system errors (open, read, creating the output directory) and status 3 with
// archives whose content is refused. The names become test names, so they must be unique and hold
// only letters, digits or underscores.
const EarlyCase kEarly[] = {
    {"CannotOpen", no_setup, {"-o", "out", "missing.qurn"}, 2,
     "quarn_deep_repair: cannot open missing.qurn: No such file or directory\n"},
    {"ArchiveIsAFifo", fifo_archive, {"-o", "out", "x.qurn"}, 2,
     "quarn_deep_repair: cannot open x.qurn: Not a regular file\n"},
    {"ArchiveIsADirectory", directory_archive, {"-o", "out", "x.qurn"}, 2,
     "quarn_deep_repair: cannot open x.qurn: Is a directory\n"},
    // A regular file whose first read fails (EIO): the error is not a short file.
    {"ReadErrorCarriesItsSystemText", no_setup, {"-o", "out", "/proc/self/mem"}, 2,
     "quarn_deep_repair: cannot read /proc/self/mem: Input/output error\n"},
    {"ThreeBytes", three_bytes, {"-o", "out", "x.qurn"}, 3,
     "quarn_deep_repair: x.qurn is too short to be an archive\n"},
    {"EmptyFile", empty_file, {"-o", "out", "x.qurn"}, 3,
     "quarn_deep_repair: x.qurn is too short to be an archive\n"},
    {"UnknownMagic", unknown_magic, {"-o", "out", "x.qurn"}, 3,
     "quarn_deep_repair: x.qurn is not an QURN or KODR archive\n"},
    {"ReversedKodrMagic", reversed_kodr, {"-o", "out", "x.kodr"}, 3,
     "quarn_deep_repair: x.kodr is not an QURN or KODR archive\n"},
    {"KodrVersion2", kodr_version_2, {"-o", "out", "x.kodr"}, 3,
     "quarn_deep_repair: x.kodr is not an ko_dr archive (bad magic/version)\n"},
    {"QurnVersion6", qurn_version_6, {"-o", "out", "x.qurn"}, 3,
     "quarn_deep_repair: x.qurn is an QURN archive of unsupported version 6 (this version "
     "reads v5 only)\n"},
    {"TrailingByteAfterEndMarker", trailing_byte, {"-o", "out", "x.qurn"}, 3,
     "quarn_deep_repair: x.qurn has trailing bytes after the end marker\n"},
    {"MissingEndMarker", no_end_marker, {"-o", "out", "x.kodr"}, 3,
     "quarn_deep_repair: x.kodr is truncated or has a corrupt entry header\n"},
    {"DotDotPathRefused", dotdot_path, {"-o", "out", "x.qurn"}, 3,
     "quarn_deep_repair: x.qurn is truncated or has a corrupt entry header\n"},
    {"DotDotComponentRefused", dotdot_inside_path, {"-o", "out", "x.kodr"}, 3,
     "quarn_deep_repair: x.kodr is truncated or has a corrupt entry header\n"},
    {"AbsolutePathRefused", absolute_path, {"-o", "out", "x.qurn"}, 3,
     "quarn_deep_repair: x.qurn is truncated or has a corrupt entry header\n"},
    {"OutputDirectoryUnderAFile", blocker_file, {"-o", "blocker/out", "x.qurn"}, 2,
     "quarn_deep_repair: cannot create output directory blocker/out: Not a directory\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DriverEarly, ::testing::ValuesIn(kEarly),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- The entry pass --------------------------------------------------------------

struct PassCase {
  // Becomes the test name, so it must be unique within pass_cases() and hold no spaces or
  // punctuation.
  std::string name;
  ArchivePlan plan;
  std::vector<std::string> options;  // before "-o out archive"
  // Created before the run, together with their parents. An entry such as "out/f.txt" therefore
  // also means that out/ already exists when the tool starts.
  std::vector<std::string> pre_dirs;   // made under the scratch folder first
  std::vector<std::string> pre_files;  // each holds one byte
  int status = 0;
  // Expected stdout, line by line in order; {T} is written where a time differs from run to run,
  // while a literal 0.000s is expected as it stands.
  std::vector<std::string> out;
  // Compared exactly, so the default empty string demands that the run prints nothing on stderr.
  std::string err;
  // May be given in any order, since the test sorts it. Directories end in "/" and a plain name is
  // a file, which is how a blocking file "d" differs from a directory "d/".
  std::vector<std::string> tree;             // list_tree of out/
  // Checked on top of the tree; a file listed in tree but not here is tested for existence only.
  std::map<std::string, std::string> files;  // contents under out/
};

// Repeats a 39-byte line until at least n bytes are there, then cuts to exactly n. For 3000 that
// is 77 lines, 3003 bytes, less the last 3.
std::string compressible(size_t n) {
  std::string s;
  while (s.size() < n) s += "a line of text that lzip squeezes well\n";
  s.resize(n);
  return s;
}

// A linear congruential generator with a fixed seed, so each run of the tests sees the same bytes.
// The unsigned arithmetic wraps modulo 2^32 by definition, and the top byte is used because the
// low bits of such a generator repeat quickly.
std::string pseudo_random(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Flips one bit of the correct CRC, so the stored value differs from the true one whatever the
// data. The entry is taken by value and the caller's copy stays intact.
WriterEntry with_crc16_wrong(WriterEntry e) {
  e.crc16_field = static_cast<uint16_t>(crc16_ccitt(e.data) ^ 0x0100);
  return e;
}

// Leaves the CRC field alone, so the candidate gets past the CRC check and is turned down by the
// hash: one candidate, no CRC reject, one SHA reject.
WriterEntry with_sha_wrong(WriterEntry e) {
  e.sha256_field = std::array<uint8_t, 32>{};
  return e;
}

// Each flip names a block and a bit within it. The 499 data bytes take bits 0 to 3991, so a bit
// number from 3992 on falls in the 96 parity bits.
WriterEntry bch_entry(const std::string& path, const std::string& data,
                      std::vector<BchBitFlip> flips) {
  WriterEntry e = file_entry(path, data);
  e.bch_code = 20;  // m 12, t 8: blocks of 499 data bytes and 12 parity bytes
  e.bch_flips = std::move(flips);
  return e;
}

// Detail lines of levels that did no work. Their time is the literal 0.000s, so a level that ran
// when it should not have is likely to be noticed.
const std::vector<std::string> kZeroLevels = {"  L1: 0.000s trials 0 split 0 codewords 0",
                                              "  L2: 0.000s trials 0 split 0 codewords 0",
                                              "  L3: 0.000s trials 0 split 0 codewords 0"};
// L0 does run in the verbose cases below, so its time varies and is written as {T}.
const std::string kL0Details = "  L0: {T}s trials 0 split 0 codewords 0";

std::string failed(const std::string& path, const std::string& stage, int cands, int crc,
                   int sha) {
  return path + ": FAILED (stage " + stage + ") after {T}s, cands " + std::to_string(cands) +
         " crc-rejects " + std::to_string(crc) + " sha-rejects " + std::to_string(sha);
}

// What a case does not set afterwards keeps its default and is still checked: no stdout lines, no
// stderr text and an empty output tree.
PassCase named(std::string name, std::vector<std::string> options = {}, int status = 0) {
  PassCase c;
  c.name = std::move(name);
  c.options = std::move(options);
  c.status = status;
  return c;
}

// Each block builds one case from named(), fills in the plan and the expected results, and appends
// a copy. Cases that share a loop take their names from the loop variable to keep them unique.
std::vector<PassCase> pass_cases() {
  std::vector<PassCase> v;
  const std::string big = compressible(3000), noise = pseudo_random(1200);
  {
    PassCase c = named("EmptyArchiveSummaryOnly");
    // The summary arguments are, in order, files recovered, those recovered at L0, those recovered
    // at L1, entries failed, and directories.
    c.out = {summary(0, 0, 0, 0, 0)};
    v.push_back(c);
  }
  for (ArchiveFormat fmt : {ArchiveFormat::qurn, ArchiveFormat::kodr}) {
    PassCase c = named(fmt == ArchiveFormat::qurn ? "QurnPlainAndLzip" : "KodrPlainAndLzip");
    c.plan.format = fmt;
    WriterEntry z = file_entry("z.txt", big);
    z.compression = 6;
    c.plan.entries = {file_entry("f.txt", "hello\n"), z, file_entry("empty", "")};
    // Report lines follow the order of the entries in the archive, whereas the tree below is a
    // sorted listing. The empty file is reported and created like the others.
    c.out = {plain_recovered("f.txt"), plain_recovered("z.txt"), plain_recovered("empty"),
             summary(3, 3, 0, 0, 0)};
    c.tree = {"empty", "f.txt", "z.txt"};
    c.files = {{"f.txt", "hello\n"}, {"z.txt", big}, {"empty", ""}};
    v.push_back(c);
  }
  // A directory stands between two files, so the filter cases show that entries on both sides of a
  // match are passed over and not counted.
  const std::vector<WriterEntry> three = {file_entry("f.txt", "first\n"), dir_entry("d/sub"),
                                          file_entry("g.txt", "third\n")};
  {
    PassCase c = named("FilterMatchesFile", {"--entry", "g.txt"});
    c.plan.entries = three;
    c.out = {plain_recovered("g.txt"), summary(1, 1, 0, 0, 0)};
    c.tree = {"g.txt"};
    c.files = {{"g.txt", "third\n"}};
    v.push_back(c);
  }
  {
    // The parent d/ is created on the way but not counted: the summary says one directory although
    // two appear.
    PassCase c = named("FilterMatchesDirectoryOnly", {"--entry", "d/sub"});
    c.plan.entries = three;
    c.out = {summary(0, 0, 0, 0, 1)};
    c.tree = {"d/", "d/sub/"};
    v.push_back(c);
  }
  // Near misses of "g.txt" and one unrelated name. The filter is compared exactly, with no
  // cleaning up of "./" or a trailing slash, no case folding and no prefix match. A filter that
  // matches nothing still ends with status 0.
  const std::pair<const char*, const char*> misses[] = {{"UnknownName", "nothing"},
                                                        {"DotSlashPrefix", "./g.txt"},
                                                        {"TrailingSlash", "g.txt/"},
                                                        {"OtherCase", "G.txt"},
                                                        {"ProperPrefix", "g.tx"}};
  for (const auto& [label, filter] : misses) {
    PassCase c = named(std::string("FilterMatchesNothing") + label, {"--entry", filter});
    c.plan.entries = three;
    c.out = {summary(0, 0, 0, 0, 0)};
    v.push_back(c);
  }
  {
    // Neither a/ nor a/b/ has an entry of its own. Both are made for the file's sake, and the
    // directory count stays 0.
    PassCase c = named("ParentsCreatedForFile");
    c.plan.entries = {file_entry("a/b/c.txt", "deep\n")};
    c.out = {plain_recovered("a/b/c.txt"), summary(1, 1, 0, 0, 0)};
    c.tree = {"a/", "a/b/", "a/b/c.txt"};
    c.files = {{"a/b/c.txt", "deep\n"}};
    v.push_back(c);
  }
  {
    // The child comes before its parent, and x/y comes twice, the second time with a trailing
    // slash. The count is of entries, so it is 3 for two directories on disk.
    PassCase c = named("DirectoriesNestedAndRepeated");
    c.plan.entries = {dir_entry("x/y"), dir_entry("x"), dir_entry("x/y/")};
    c.out = {summary(0, 0, 0, 0, 3)};
    c.tree = {"x/", "x/y/"};
    v.push_back(c);
  }
  {
    // A failed entry neither stops the run nor leaves a file: ok.txt after it is still recovered,
    // and the status reports the failure.
    PassCase c = named("WrongCrc16FailsAtStageCrc", {}, 3);
    c.plan.entries = {with_crc16_wrong(file_entry("w.txt", "wrong crc\n")),
                      file_entry("ok.txt", "fine\n")};
    c.out = {failed("w.txt", "crc", 1, 1, 0), plain_recovered("ok.txt"), summary(1, 1, 0, 1, 0)};
    c.tree = {"ok.txt"};
    v.push_back(c);
  }
  {
    PassCase c = named("WrongShaFailsAtStageSha", {}, 3);
    c.plan.format = ArchiveFormat::kodr;
    c.plan.entries = {with_sha_wrong(file_entry("w.txt", "wrong sha\n"))};
    c.out = {failed("w.txt", "sha", 1, 0, 1), summary(0, 0, 0, 1, 0)};
    v.push_back(c);
  }
  {
    PassCase c = named("StoredLengthDisagreesFailsAtStageLen", {}, 3);
    WriterEntry e = file_entry("l.txt", "length\n");
    // "length\n" has 7 bytes and the field says 8. The entry is refused before a candidate is
    // formed, which is why all counts are 0 and the time is a literal 0.000s.
    e.payload_size_field = 8;
    c.plan.entries = {e};
    c.out = {"l.txt: FAILED (stage len) after 0.000s, cands 0 crc-rejects 0 sha-rejects 0",
             summary(0, 0, 0, 1, 0)};
    v.push_back(c);
  }
  // One wrong size is merely too large and the other is the largest 64-bit value, which must also
  // be printed in full. The five bytes of "hello" decode, so the mismatch is reported on stderr
  // and the entry counts as failed without a report line on stdout.
  for (uint64_t wrong : {uint64_t{99}, UINT64_MAX}) {
    PassCase c = named(wrong == 99 ? "SizeMismatchLarger" : "SizeMismatchHuge", {}, 3);
    WriterEntry e = file_entry("s.txt", "hello");
    e.file_size_field = wrong;
    c.plan.entries = {e};
    c.out = {summary(0, 0, 0, 1, 0)};
    c.err = "quarn_deep_repair: s.txt: size mismatch after repair (got 5, expected " +
            std::to_string(wrong) + ")\n";
    v.push_back(c);
  }
  {
    // A compressed payload may not expand past the file size the header
    // claims: the candidate is a SHA reject, not a size mismatch.
    PassCase c = named("CompressedPayloadBeyondFileSizeIsRejected", {}, 3);
    WriterEntry e = file_entry("z.txt", compressible(50000));
    e.compression = 9;
    // One byte below the real 50000, the smallest excess there can be.
    e.file_size_field = 49999;
    c.plan.entries = {e};
    c.out = {failed("z.txt", "sha", 1, 0, 1), summary(0, 0, 0, 1, 0)};
    v.push_back(c);
  }
  {
    // A write error is not a failed repair: f.txt is counted neither as recovered nor as failed,
    // the run goes on to g.txt, and only the status and stderr tell of it.
    PassCase c = named("WriteBlockedByDirectoryIsStatus2", {}, 2);
    c.pre_dirs = {"out/f.txt"};
    c.plan.entries = {file_entry("f.txt", "blocked\n"), file_entry("g.txt", "written\n")};
    c.out = {plain_recovered("g.txt"), summary(1, 1, 0, 0, 0)};
    c.err = "quarn_deep_repair: cannot write out/f.txt: Is a directory\n";
    c.tree = {"f.txt/", "g.txt"};
    c.files = {{"g.txt", "written\n"}};
    v.push_back(c);
  }
  {
    // With both kinds of trouble in one run, status 3 wins over status 2, even though the write
    // error comes last.
    PassCase c = named("WriteBlockedAndFailedEntryIsStatus3", {}, 3);
    c.pre_dirs = {"out/f.txt"};
    c.plan.entries = {with_crc16_wrong(file_entry("bad.txt", "bad\n")),
                      file_entry("f.txt", "blocked\n")};
    c.out = {failed("bad.txt", "crc", 1, 1, 0), summary(0, 0, 0, 1, 0)};
    c.err = "quarn_deep_repair: cannot write out/f.txt: Is a directory\n";
    c.tree = {"f.txt/"};
    v.push_back(c);
  }
  {
    // Two messages for one entry: creating the parent fails first, and the write is then still
    // attempted and reported too. The blocking file "d" stays in place.
    PassCase c = named("ParentBlockedByFile", {}, 2);
    c.pre_files = {"out/d"};
    c.plan.entries = {file_entry("d/f.txt", "x\n")};
    c.out = {summary(0, 0, 0, 0, 0)};
    c.err =
        "quarn_deep_repair: cannot create out/d: Not a directory\n"
        "quarn_deep_repair: cannot write out/d/f.txt: Not a directory\n";
    c.tree = {"d"};
    v.push_back(c);
  }
  {
    // Unlike a file that cannot be written, a directory that cannot be created leaves the status
    // at 0, and its entry is still counted as a directory.
    PassCase c = named("DirectoryBlockedByFileKeepsStatus");
    c.pre_files = {"out/d"};
    c.plan.entries = {dir_entry("d"), file_entry("e.txt", "e\n")};
    c.out = {plain_recovered("e.txt"), summary(1, 1, 0, 0, 1)};
    c.err = "quarn_deep_repair: cannot create directory out/d: Not a directory\n";
    c.tree = {"d", "e.txt"};
    v.push_back(c);
  }
  {
    PassCase c = named("VerbosePlainEntryHasNoBlocks", {"-v"});
    c.plan.entries = {file_entry("f.txt", "hello\n")};
    c.out = {plain_recovered("f.txt"), kL0Details};
    // Verbose output follows the entry's report line: the four levels in order, then the block
    // count, with the run's summary last of all.
    c.out.insert(c.out.end(), kZeroLevels.begin(), kZeroLevels.end());
    c.out.push_back("  blocks 0/0 failed");
    c.out.push_back(summary(1, 1, 0, 0, 0));
    c.tree = {"f.txt"};
    v.push_back(c);
  }
  {
    // Three blocks; 3 bit errors in block 0 (one in its parity), 2 in block 2.
    PassCase c = named("BchCorrectedAtL0", {"-v"});
    // 1200 bytes make blocks of 499, 499 and 202 bytes. Bit 3995 of block 0 lies past its 3992
    // data bits, so it hits the parity. Both damaged blocks stay within the 8 errors the code
    // corrects, so 3 + 2 = 5 bits are corrected and 0 of 3 blocks fail.
    c.plan.entries = {bch_entry("b.bin", noise, {{0, 5}, {0, 2000}, {0, 3995}, {2, 0}, {2, 9}})};
    c.out = {"b.bin: RECOVERED at L0 in {T}s (L0 {T}s, L1 0.000s, L2 0.000s, L3 0.000s) "
             "cands 1 crc-rejects 0 sha-rejects 0 bch-corrected 5",
             kL0Details};
    c.out.insert(c.out.end(), kZeroLevels.begin(), kZeroLevels.end());
    c.out.push_back("  blocks 0/3 failed");
    c.out.push_back(summary(1, 1, 0, 0, 0));
    c.tree = {"b.bin"};
    c.files = {{"b.bin", noise}};
    v.push_back(c);
  }
  {
    // Two codewords of 239 + 16 bytes; one symbol hit in each.
    PassCase c = named("ReedSolomonSuffix");
    c.plan.format = ArchiveFormat::kodr;
    WriterEntry e = file_entry("r.txt", noise.substr(0, 400));
    e.rs_level = 2;
    // The count is of symbols, that is bytes, not bits: each of the two damaged bytes counts once.
    e.stored_damage = {{0, 0xff}, {300, 0x10}};
    c.plan.entries = {e};
    c.out = {plain_recovered("r.txt") + " (RS corrected 2 symbols)", summary(1, 1, 0, 0, 0)};
    c.tree = {"r.txt"};
    c.files = {{"r.txt", noise.substr(0, 400)}};
    v.push_back(c);
  }
  {
    PassCase c = named("ReedSolomonOverBchWithLzip");
    c.plan.format = ArchiveFormat::kodr;
    // The two BCH flips are not seen by Reed-Solomon, which reports only the one byte damaged
    // below. So the Reed-Solomon layer is the outer one and is undone first, then BCH, then lzip.
    WriterEntry e = bch_entry("rb.txt", big, {{0, 17}, {0, 100}});
    e.compression = 9;
    e.rs_level = 1;
    e.stored_damage = {{10, 0x01}};
    c.plan.entries = {e};
    c.out = {"rb.txt: RECOVERED at L0 in {T}s (L0 {T}s, L1 0.000s, L2 0.000s, L3 0.000s) "
             "cands 1 crc-rejects 0 sha-rejects 0 bch-corrected 2 (RS corrected 1 symbols)",
             summary(1, 1, 0, 0, 0)};
    c.tree = {"rb.txt"};
    c.files = {{"rb.txt", big}};
    v.push_back(c);
  }
  {
    PassCase c = named("VerboseL1Recovery", {"-v"});
    c.plan.entries = {needs_l1_entry("l1.bin")};
    c.out = {"l1.bin: RECOVERED at L1 in {T}s (L0 {T}s, L1 {T}s, L2 0.000s, L3 0.000s) cands "
             "1 crc-rejects 0 sha-rejects 0 bch-corrected 9",
             kL0Details, "  L1: {T}s trials 896 split 9 codewords 9", kZeroLevels[1],
             kZeroLevels[2], "  blocks 1/1 failed", summary(1, 0, 1, 0, 0)};
    c.tree = {"l1.bin"};
    v.push_back(c);
  }
  {
    // The same entry as above, but "-l 0" stops after L0. No candidate is produced, so no checksum
    // is tried and the failure is at stage nocand, with L1 at zero time.
    PassCase c = named("LevelZeroTriesNoCandidate", {"-v", "-l", "0"}, 3);
    c.plan.entries = {needs_l1_entry("l1.bin")};
    c.out = {failed("l1.bin", "nocand", 0, 0, 0), kL0Details};
    c.out.insert(c.out.end(), kZeroLevels.begin(), kZeroLevels.end());
    c.out.push_back("  blocks 1/1 failed");
    c.out.push_back(summary(0, 0, 0, 1, 0));
    v.push_back(c);
  }
  return v;
}

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class DriverPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(DriverPass, ReportsAndTree) {
  const PassCase& c = GetParam();
  ScratchDir dir;
  const std::string archive = c.plan.format == ArchiveFormat::kodr ? "a.kodr" : "a.qurn";
  make_archive(dir / archive, c.plan);
  for (const std::string& d : c.pre_dirs) std::filesystem::create_directories(dir / d);
  for (const std::string& f : c.pre_files) {
    // In the cases with pre_files nothing has made out/ yet, so the parent has to be created
    // first.
    std::filesystem::create_directories(std::filesystem::path(dir / f).parent_path());
    write_bytes(dir / f, bytes_of("x"));
  }
  const std::string before = read_file(dir / archive);

  std::vector<std::string> args = c.options;
  // The case's options go in front. The paths are relative because the tool runs with the scratch
  // folder as its working directory, which also fixes the paths seen in its messages.
  args.insert(args.end(), {"-o", "out", archive});
  const ToolResult r = run_tool(args, dir.path());
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(lines_match(r.out, c.out));

  // Sorted in a copy, as the case itself is const.
  std::vector<std::string> tree = c.tree;
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(list_tree(dir / "out"), tree);
  for (const auto& [rel, content] : c.files) EXPECT_EQ(read_file(dir / ("out/" + rel)), content) << rel;
  // The archive is only read, and nothing appears outside the output directory.
  EXPECT_EQ(read_file(dir / archive), before);
  // The listing has the output directory itself as "out/", so it is filtered out with its contents
  // and the archive is all that may remain.
  std::vector<std::string> outside;
  for (const std::string& p : list_tree(dir.path()))
    if (p.rfind("out/", 0) != 0) outside.push_back(p);
  EXPECT_EQ(outside, std::vector<std::string>{archive});
  // Holds even when no entry was written, as with the empty archive.
  EXPECT_TRUE(is_dir(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverPass, ::testing::ValuesIn(pass_cases()),
                         [](const auto& p) { return p.param.name; });

// ---- Out of memory -------------------------------------------------------------


// An entry whose 1 GiB of stored bytes (a hole in a sparse file) is far more
// than a 256 MiB address-space limit: the bytes are read in chunks, never
// held, so the entry reaches the engine (which refuses its length) instead
// of ending the run out of memory.
TEST(DriverMemory, StoredBytesBeyondTheLimitAreNotHeld) {
  // AddressSanitizer reserves a very large range of addresses for its shadow memory, so the tool
  // could not start under the limit set below.
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer runtime needs more address space";
  constexpr uint64_t kStored = uint64_t{1} << 30;
  ScratchDir dir;
  ArchivePlan s;
  WriterEntry e = file_entry("big.bin", "");
  // The header claims 1 GiB while the empty override makes the writer store no bytes; the gap is
  // put into the file by hand further down.
  e.stored_size_field = kStored;
  e.stored_override = std::vector<uint8_t>{};
  s.entries = {e, file_entry("after.txt", "still reached\n")};
  s.end_marker = false;
  std::vector<WrittenEntry> written;
  make_archive(dir / "big.qurn", s);
  // Writes the same plan a second time just to learn the offsets. The split is right only as long
  // as both calls lay the archive out alike.
  write_archive(s, &written);
  // The hole goes between big.bin's header and after.txt's header.
  const std::string bytes = read_file(dir / "big.qurn");
  const size_t split = static_cast<size_t>(written[0].stored_offset);
  FILE* f = std::fopen((dir / "big.qurn").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, split, f), split);
  // Seeking past the end and then writing leaves a gap that reads as zeros and, on file systems
  // with sparse files, takes up almost no disk space.
  ASSERT_EQ(fseeko(f, static_cast<off_t>(kStored), SEEK_CUR), 0);
  ASSERT_EQ(std::fwrite(bytes.data() + split, 1, bytes.size() - split, f), bytes.size() - split);
  ASSERT_EQ(std::fwrite("\0\0", 1, 2, f), 2u);  // the end marker
  // Buffered bytes reach the file at the latest here, so a write error may show only now; the tool
  // must not start before this.
  ASSERT_EQ(std::fclose(f), 0);

  ToolEnv env;
  env.address_space_limit = uint64_t{256} << 20;
  const ToolResult r = run_tool({"-o", "out", "big.qurn"}, dir.path(), env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
  // Recovering after.txt shows that the tool moved past exactly 1 GiB and found the next header.
  EXPECT_TRUE(lines_match(r.out, {"big.bin: FAILED (stage len) after 0.000s, cands 0 "
                                  "crc-rejects 0 sha-rejects 0",
                                  plain_recovered("after.txt"), summary(1, 1, 0, 1, 0)}));
  EXPECT_FALSE(exists(dir / "out/big.bin"));
  EXPECT_EQ(read_file(dir / "out/after.txt"), "still reached\n");
}

// ---- Permission bits -----------------------------------------------------------

struct ModeCase {
  uint32_t mode;
  // Set for the tool's process through ToolEnv, to show whether it leaks into the final mode.
  mode_t umask;
  unsigned expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << std::oct << "mode " << c.mode << " umask " << c.umask;
}

class DriverMode : public ::testing::TestWithParam<ModeCase> {};

// Mode 0 keeps what creation gave (0666 less the umask); otherwise exactly
// the low 12 bits, whatever the umask and any file-type bits.
TEST_P(DriverMode, AppliesLowTwelveBits) {
  const ModeCase& c = GetParam();
  ScratchDir dir;
  ArchivePlan s;
  s.format = ArchiveFormat::kodr;
  s.entries = {file_entry("m.txt", "mode test", c.mode)};
  make_archive(dir / "a.kodr", s);
  ToolEnv env;
  env.umask = c.umask;
  const ToolResult r = run_tool({"-o", "out", "a.kodr"}, dir.path(), env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_bits(dir / "out/m.txt"), c.expected)
      << std::oct << "mode " << c.mode << " umask " << c.umask;
}

// With mode 0 the umask decides: 0666 less 027 is 0640, less 077 is 0600. Otherwise the umask has
// no say: 0777 stays 0777 under 077, and the setuid, setgid and sticky bits survive. File-type
// bits are cut off, so 0100644 gives 0644 and 0170777 gives 0777.
INSTANTIATE_TEST_SUITE_P(Modes, DriverMode,
                         ::testing::Values(ModeCase{0, 027, 0640}, ModeCase{0, 077, 0600},
                                           ModeCase{0, 0, 0666}, ModeCase{0640, 022, 0640},
                                           ModeCase{0777, 077, 0777}, ModeCase{04755, 022, 04755},
                                           ModeCase{02750, 022, 02750},
                                           ModeCase{01644, 022, 01644},
                                           ModeCase{0100644, 077, 0644},
                                           ModeCase{0170777, 022, 07777 & 0170777}),
                         [](const auto& p) {
                           // Test names may hold only letters, digits and underscores, hence the
                           // octal numbers joined by "_". The longest here, mode170777_umask022,
                           // fits easily.
                           char name[48];
                           std::snprintf(name, sizeof name, "mode%o_umask%03o", p.param.mode,
                                         static_cast<unsigned>(p.param.umask));
                           return std::string(name);
                         });

}  // namespace
