// The engine behind its two source and sink forms: every entry below runs
// once on stored bytes in memory with the file data collected in memory, and
// once on the same bytes inside a file (read with pread at an offset) with
// the file data streamed into a file, and must give the same outcome, every
// counter, stage and byte of file data alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kCodeM10T8 = 11;  // 117 data bytes, 10 parity bytes per block
constexpr int kT = 8;
constexpr size_t kLead = 1234;  // bytes of another entry before the stored bytes

// An unlinked temporary file: junk, the stored bytes, junk.
struct ArchiveFile {
  int fd = -1;
  explicit ArchiveFile(const Bytes& stored, size_t keep = SIZE_MAX) {
    fd = unnamed_temp_file();
    Bytes all(kLead, 0xc3);
    all.insert(all.end(), stored.begin(), stored.begin() + std::min(keep, stored.size()));
    if (keep == SIZE_MAX) all.insert(all.end(), 99, 0x3c);
    if (fd >= 0 && write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) {
      close(fd);
      fd = -1;
    }
  }
  ~ArchiveFile() {
    if (fd >= 0) close(fd);
  }
};

Bytes file_bytes(int fd) {
  Bytes out(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
  if (!out.empty() && pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
    out.clear();
  return out;
}

struct StreamRun {
  int rc = 0;
  Bytes data;
  uint64_t len = 0;
  RepairStats stats;
};

StreamRun run_from_file(const EntryFixture& f, int max_level, size_t keep = SIZE_MAX,
                        TrialCrc trials = TrialCrc::derived) {
  StreamRun r;
  ArchiveFile archive(f.stored, keep);
  const int out_fd = unnamed_temp_file();
  EXPECT_GE(archive.fd, 0);
  EXPECT_GE(out_fd, 0);
  ByteSink sink;
  sink.fd = out_fd;
  r.rc = repair_entry_stream(source_from_file(archive.fd, kLead, f.stored.size()), f, max_level,
                             120, sink, &r.len, &r.stats, trials);
  EXPECT_EQ(sink.error, 0);
  if (r.rc == 0) {
    r.data = file_bytes(out_fd);
    EXPECT_EQ(sink.length, r.len);
  }
  close(out_fd);
  return r;
}

// Every field but the timings.
void expect_same_stats(const RepairStats& a, const RepairStats& b, const std::string& what) {
  EXPECT_EQ(a.level, b.level) << what;
  EXPECT_EQ(a.rs_corrected, b.rs_corrected) << what;
  EXPECT_EQ(a.bch_corrected, b.bch_corrected) << what;
  EXPECT_EQ(a.cands, b.cands) << what;
  EXPECT_EQ(a.crc_rejects, b.crc_rejects) << what;
  EXPECT_EQ(a.sha_rejects, b.sha_rejects) << what;
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(a.trials[l], b.trials[l]) << what << " L" << l;
    EXPECT_EQ(a.split[l], b.split[l]) << what << " L" << l;
    EXPECT_EQ(a.codewords[l], b.codewords[l]) << what << " L" << l;
  }
  EXPECT_EQ(a.blocks_total, b.blocks_total) << what;
  EXPECT_EQ(a.blocks_failed, b.blocks_failed) << what;
  EXPECT_EQ(a.budget_hit, b.budget_hit) << what;
  EXPECT_EQ(a.accelerated, b.accelerated) << what;
  EXPECT_STREQ(a.stage, b.stage) << what;
}

std::vector<BchBitFlip> concat(std::vector<BchBitFlip> a, const std::vector<BchBitFlip>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct SourceCase {
  const char* name;
  WriterEntry entry;
  int max_level;
  const char* stage;  // the outcome both forms must reach
};

WriterEntry entry(size_t size, uint16_t code, int rs_level, uint32_t seed = 7) {
  WriterEntry e;
  e.path = "f.bin";
  e.data = random_bytes(size, seed);
  e.bch_code = code;
  e.rs_level = rs_level;
  return e;
}

std::vector<SourceCase> source_cases() {
  std::vector<SourceCase> cases;
  cases.push_back({"clean, no outer layer", entry(5000, kCodeM10T8, 0), 3, "ok"});
  {
    WriterEntry e = entry(0, 0, 0);
    e.data.assign(40000, 'q');
    for (size_t i = 0; i < e.data.size(); i += 7) e.data[i] = static_cast<uint8_t>('a' + i % 5);
    e.compression = 6;
    e.rs_level = 2;
    e.bch_code = 20;
    cases.push_back({"compressed, outer layer", e, 3, "ok"});
  }
  {
    WriterEntry e = entry(3000, kCodeM10T8, 1);
    for (uint64_t off : {0u, 300u, 1000u, 2500u}) e.stored_damage.push_back({off, 0x41});
    e.bch_flips = spread_flips(4, kT, 3, 101);
    cases.push_back({"outer and L0 corrections", e, 0, "ok"});
  }
  {
    WriterEntry e = entry(2000, kCodeM10T8, 1);
    e.bch_flips = spread_flips(9, kT + 1, 5, 97);
    cases.push_back({"t+1 in a middle block, outer layer", e, 3, "ok"});
  }
  {
    WriterEntry e = entry(600, kCodeM10T8, 3);
    e.bch_flips = concat({{2, 2}}, spread_flips(2, kT + 1, 30, 89));
    cases.push_back({"t+2 with an anchor error", e, 3, "ok"});
  }
  {
    WriterEntry e = entry(1500, kCodeM10T8, 1);
    e.bch_flips = concat(spread_flips(3, kT + 1, 11, 83), spread_flips(8, kT + 1, 7, 91));
    cases.push_back({"t+1 in two blocks", e, 3, "ok"});
  }
  {
    WriterEntry e = entry(600, kCodeM10T8, 1, 9);
    e.bch_flips = concat(concat(spread_flips(0, kT + 1, 3, 77), spread_flips(2, kT + 1, 9, 61)),
                         spread_flips(4, kT + 1, 21, 53));
    cases.push_back({"three failed blocks", e, 3, nullptr});
  }
  {
    // The passes hand the bytes on in 256 KiB pieces of the payload: blocks
    // 2240 and 4481 straddle the first two boundaries (117 data bytes each),
    // one beyond t, one corrected, and the entry ends inside a third piece.
    WriterEntry e = entry(600000, kCodeM10T8, 1, 13);
    e.bch_flips = concat(spread_flips(2240, kT + 1, 3, 71), spread_flips(4481, kT, 5, 67));
    cases.push_back({"blocks across the pieces of a pass", e, 3, "ok"});
  }
  {
    WriterEntry e = entry(500, kCodeM10T8, 1);
    e.crc16_field = 0x1234;  // every block decodes; L1 visits all of them
    cases.push_back({"wrong CRC, every block decoded", e, 1, "crc"});
  }
  {
    WriterEntry e = entry(500, kCodeM10T8, 0);
    e.sha256_field = std::array<uint8_t, 32>{};
    cases.push_back({"wrong digest", e, 0, "sha"});
  }
  {
    WriterEntry e = entry(900, 0, 2);
    cases.push_back({"no BCH layer", e, 3, "ok"});
    e.crc16_field = 0;
    cases.push_back({"no BCH layer, wrong CRC", e, 3, "crc"});
  }
  {
    WriterEntry e = entry(700, kCodeM10T8, 1);
    for (uint64_t off : {600u, 603u, 610u, 620u, 630u}) e.stored_damage.push_back({off, 0x5a});
    cases.push_back({"outer layer beyond repair in a later codeword", e, 3, "rs"});
  }
  return cases;
}

TEST(RepairEntryStream, FileSourceAndSinkMatchMemory) {
  for (const SourceCase& c : source_cases()) {
    const EntryFixture f = make_fixture(c.entry);
    const RepairRun mem = run_repair_entry(f, c.max_level);
    const StreamRun file = run_from_file(f, c.max_level);
    EXPECT_EQ(file.rc, mem.rc) << c.name;
    expect_same_stats(file.stats, mem.stats, c.name);
    if (c.stage) {
      EXPECT_STREQ(mem.stats.stage, c.stage) << c.name;
    }
    if (mem.rc == 0) {
      EXPECT_EQ(mem.data, c.entry.data) << c.name;
      EXPECT_EQ(file.data, mem.data) << c.name;
      EXPECT_EQ(file.len, mem.data.size()) << c.name;
    }
    // Trials that rebuild and check the whole payload from the file agree too.
    const StreamRun ref = run_from_file(f, c.max_level, SIZE_MAX, TrialCrc::full_payload);
    EXPECT_EQ(ref.rc, mem.rc) << c.name << " (reference trials)";
    expect_same_stats(ref.stats, mem.stats, std::string(c.name) + " (reference trials)");
    EXPECT_EQ(ref.data, file.data) << c.name << " (reference trials)";
  }
}

// Code 14 (m 11, t 4) has 44 parity bits in 6 bytes: 4 pad bits that no
// decoder looks at but the recount after L1 counts, since the re-encoding
// has them zero. Blocks that kept their hard decoding count their
// corrections plus their stored pad bits without being re-encoded; the
// reference trials re-encode every block and must agree.
TEST(RepairEntryStream, RecountCountsStoredPadBits) {
  WriterEntry e = entry(1000, 14, 0);         // 250 data bytes, 256 stored per block
  e.bch_flips = spread_flips(2, 5, 5, 401);   // t + 1 in block 2
  e.bch_flips.push_back({1, 40});             // one corrected bit in block 1
  e.stored_damage = {{255, 0x05}, {2 * 256 + 255, 0x08}};  // pad bits of blocks 0 and 2
  const EntryFixture f = make_fixture(e);
  for (bool reference : {false, true}) {
    const StreamRun r =
        run_from_file(f, 3, SIZE_MAX, reference ? TrialCrc::full_payload : TrialCrc::derived);
    ASSERT_EQ(r.rc, 0) << r.stats.stage;
    EXPECT_GE(r.stats.level, 1);
    EXPECT_EQ(r.stats.bch_corrected, 5 + 1 + 2 + 1) << "reference " << reference;
    EXPECT_EQ(r.data, e.data);
  }
}

// A file that ends inside the entry's stored bytes is not a damaged entry:
// the engine stops with kRepairReadFailed, whichever pass meets the end.
TEST(RepairEntryStream, ShortFileIsAReadFailure) {
  WriterEntry e = entry(4000, kCodeM10T8, 1);
  const EntryFixture f = make_fixture(e);
  for (size_t keep : {size_t{0}, size_t{100}, f.stored.size() - 1}) {
    const StreamRun r = run_from_file(f, 3, keep);
    EXPECT_EQ(r.rc, kRepairReadFailed) << keep;
    EXPECT_EQ(r.stats.cands, 0) << keep;
  }
}

}  // namespace
