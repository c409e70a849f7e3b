// Entries larger than the memory the tool is given: the engine streams the
// stored bytes and the file data, so the size of an entry is bounded by the
// disk, not by memory. Also: a stored size claimed beyond the end of the
// archive (a header rewritten after the index scan) is refused before
// anything is read or allocated for it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/messages.h"
#include "driver/driver.h"
#include "e2e/harness.h"
#include "repair/engine_fixture.h"
#include "sanitizers.h"

namespace {


constexpr uint64_t kEntryBytes = uint64_t{128} << 20;
constexpr uint64_t kToolLimit = uint64_t{32} << 20;  // a quarter of one entry

std::string random_text(uint64_t n, uint32_t seed) {
  const std::vector<uint8_t> v = random_bytes(n, seed);
  return std::string(v.begin(), v.end());
}

// Two 128 MiB entries (code 20, Reed-Solomon level 1), one clean and one with
// a block t + 1 bit errors deep in the middle, repaired under a 32 MiB
// address-space limit.
TEST(StreamedEntries, RecoveredUnderAnAddressSpaceLimitFarBelowTheirSize) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer runtime needs more address space";
  ScratchDir dir;
  ArchivePlan plan;
  plan.format = ArchiveFormat::kodr;
  WriterEntry clean = file_entry("clean.bin", random_text(kEntryBytes, 1));
  clean.bch_code = 20;
  clean.rs_level = 1;
  WriterEntry damaged = file_entry("sub/damaged.bin", random_text(kEntryBytes, 2));
  damaged.bch_code = 20;
  damaged.rs_level = 1;
  damaged.bch_flips = spread_flips(150000, 9, 7, 389);  // t = 8
  plan.entries = {clean, damaged};
  make_archive(dir / "big.kodr", plan);

  const std::string blocks = std::to_string((kEntryBytes + 498) / 499);  // 499 data bytes each
  ToolEnv env;
  env.address_space_limit = kToolLimit;
  const ToolResult r = run_tool({"-v", "-o", "out", "big.kodr"}, dir.path(), env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(lines_match(
      r.out,
      {"clean.bin: RECOVERED at L0 in {T}s (L0 {T}s, L1 0.000s, L2 0.000s, L3 0.000s) cands 1 "
       "crc-rejects 0 sha-rejects 0 bch-corrected 0",
       "  L0: {T}s trials 0 split 0 codewords 0", "  L1: 0.000s trials 0 split 0 codewords 0",
       "  L2: 0.000s trials 0 split 0 codewords 0", "  L3: 0.000s trials 0 split 0 codewords 0",
       "  blocks 0/" + blocks + " failed",
       // L0 is the block pass that found the failed block: its own time.
       "sub/damaged.bin: RECOVERED at L1 in {T}s (L0 {T}s, L1 {T}s, L2 0.000s, L3 0.000s) "
       "cands 1 crc-rejects 0 sha-rejects 0 bch-corrected 9",
       "  L0: {T}s trials 0 split 0 codewords 0", "  L1: {T}s trials 4088 split 9 codewords 9",
       "  L2: 0.000s trials 0 split 0 codewords 0", "  L3: 0.000s trials 0 split 0 codewords 0",
       "  blocks 1/" + blocks + " failed", summary(2, 1, 1, 0, 0)}));
  EXPECT_TRUE(read_file(dir / "out/clean.bin") == std::string(clean.data.begin(), clean.data.end()));
  EXPECT_TRUE(read_file(dir / "out/sub/damaged.bin") ==
              std::string(damaged.data.begin(), damaged.data.end()));
  EXPECT_EQ(list_tree(dir / "out"),
            (std::vector<std::string>{"clean.bin", "sub/", "sub/damaged.bin"}));
}

// ---- A stored size beyond the archive --------------------------------------------

struct PassResult {
  int status = -1;
  std::string out, err;
};

// The entry pass alone in a child process under an address-space limit, on
// an archive whose headers were never checked by a scan: as if the archive
// had been rewritten between the scan and the pass.
PassResult entry_pass_without_scan(const ScratchDir& dir, const std::string& archive,
                                   const char* filter, uint64_t limit) {
  const std::string out_path = dir / "pass.out", err_path = dir / "pass.err";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(125);
    const rlimit lim{limit, limit};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(125);
    set_program_name("quarn_deep_repair");
    FILE* f = std::fopen(archive.c_str(), "rb");
    if (!f || fseeko(f, 16, SEEK_SET) != 0) _exit(125);
    int status = 124;
    try {
      status = run_entry_pass(f, archive.c_str(), kQurnFormat, (dir / "out").c_str(), 3, 120,
                              filter, 0, 0);
    } catch (...) {
      // Whatever escapes (an allocation the limit refused) is a failure here.
    }
    std::fflush(nullptr);
    _exit(status);
  }
  PassResult r;
  int ws = 0;
  if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

TEST(StoredSizeBeyondTheArchive, EndsWithTruncatedDataWithoutAllocatingIt) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer runtime needs more address space";
  struct Case {
    const char* name;
    uint64_t claim;      // stored_size written into the header of "big"
    const char* filter;  // --entry
  } cases[] = {
      {"6 GiB claimed, entry selected", uint64_t{6} << 30, nullptr},
      {"6 GiB claimed, entry filtered out", uint64_t{6} << 30, "after.txt"},
      {"just past the end", 0, nullptr},  // 0: one byte more than the archive holds
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    ArchivePlan plan;  // QURN
    plan.entries = {file_entry("big", "payload of the entry"), file_entry("after.txt", "x")};
    std::vector<WrittenEntry> written;
    write_archive(plan, &written);
    const uint64_t archive_size = written[1].stored_offset + written[1].stored_size + 2;
    plan.entries[0].stored_size_field =
        c.claim != 0 ? c.claim : archive_size - written[0].stored_offset + 1;
    make_archive(dir / "a.qurn", plan);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);

    const PassResult r = entry_pass_without_scan(dir, dir / "a.qurn", c.filter, uint64_t{512} << 20);
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_EQ(r.err, "quarn_deep_repair: truncated data for big\n") << c.name;
    EXPECT_TRUE(lines_match(r.out, {summary(0, 0, 0, 0, 0)})) << c.name;
    EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
