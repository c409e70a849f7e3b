// quarn_inspect with several copies of an archive (--copy) and rescue maps
// (--bad-map): damage that no single copy survives, recovered from the
// copies together or from the erasures a map names; and malformed maps
// refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "bch/bch.h"
#include "e2e/harness.h"
#include "sanitizers.h"

namespace {

ToolResult inspect(const std::vector<std::string>& args, const ScratchDir& d) {
  ToolEnv env;
  env.binary = QDR_INSPECT_BINARY;
  env.argv0 = "quarn_inspect";
  env.timeout_seconds = 120;
  return run_tool(args, d.path(), env);
}

using Bytes = std::vector<uint8_t>;


WriterEntry entry(const std::string& path, Bytes data, int rs_level, uint16_t code) {
  WriterEntry e;
  e.path = path;
  e.data = std::move(data);
  e.rs_level = rs_level;
  e.bch_code = code;
  return e;
}

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

// The archive bytes of a plan of one entry, with what the writer computed.
Bytes one_entry_archive(ArchivePlan& plan, const WriterEntry& e, std::vector<WrittenEntry>& w,
                        ArchiveFormat format = ArchiveFormat::qurn) {
  plan.format = format;
  plan.entries = {e};
  return write_archive(plan, &w);
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The file as recovered into out/, compared whole.
void expect_recovered(const ScratchDir& d, const WriterEntry& e) {
  ASSERT_TRUE(exists(d / ("out/" + e.path))) << e.path;
  EXPECT_TRUE(read_file(d / ("out/" + e.path)) == text_of(e.data)) << e.path << " differs";
}

// ---- Copies ------------------------------------------------------------------

constexpr uint64_t kSector = 4096;

// Zeroes whole 4 KiB sectors, chosen at random at the given rate, among
// sectors first..last-1, none of them in `avoid`; returns those zeroed.
std::set<uint64_t> zero_sectors(Bytes& file, double rate, uint64_t first, std::mt19937& rng,
                                const std::set<uint64_t>& avoid) {
  const uint64_t last = file.size() / kSector;
  const uint64_t want = std::max<uint64_t>(2, static_cast<uint64_t>(rate * static_cast<double>(last)));
  std::set<uint64_t> hit;
  while (hit.size() < want) {
    const uint64_t s = first + rng() % (last - first);
    if (!avoid.count(s)) hit.insert(s);
  }
  for (uint64_t s : hit) std::fill_n(file.begin() + static_cast<long>(s * kSector), kSector, 0);
  return hit;
}

// Flips `per_block` distinct bits in every stored BCH block of an entry
// (code 20: 511 stored bytes per full block, no pad bits).
void flip_bits_per_block(Bytes& file, const WrittenEntry& w, int per_block, std::mt19937& rng) {
  constexpr uint64_t kStoredBlock = 511;
  for (uint64_t at = 0; at < w.stored_size; at += kStoredBlock) {
    const uint64_t len = std::min(kStoredBlock, w.stored_size - at);
    std::set<uint64_t> bits;
    while (static_cast<int>(bits.size()) < per_block) bits.insert(rng() % (8 * len));
    for (uint64_t b : bits) file[w.stored_offset + at + b / 8] ^= static_cast<uint8_t>(0x80u >> (b % 8));
  }
}

struct CopyCase {
  const char* name;
  ArchiveFormat format;
  std::vector<WriterEntry> entries;
  // Makes the damaged copies from the good file.
  std::function<std::vector<Bytes>(const Bytes&, const std::vector<WrittenEntry>&)> damage;
  int alone_level;  // the highest level each copy alone is run with
};

std::vector<CopyCase> copy_cases() {
  std::vector<CopyCase> cases;
  cases.push_back({"two KODR copies with zeroed sectors",
                   ArchiveFormat::kodr,
                   {entry("big.bin", random_bytes(4 << 20, 1), 2, 20)},
                   [](const Bytes& good, const std::vector<WrittenEntry>& w) {
                     std::mt19937 rng(20);
                     Bytes a = good, b = good;
                     // Sector 0 holds the headers; each copy's sectors are
                     // independent, so every byte survives in one of them.
                     std::set<uint64_t> in_a = zero_sectors(a, 0.005, 1, rng, {});
                     std::set<uint64_t> in_b = zero_sectors(b, 0.005, 1, rng, in_a);
                     // And neighbours s in a, s + 1 in b whose boundary cuts a
                     // codeword in the middle: neither copy holds it whole.
                     uint64_t s = 100;
                     while (in_a.count(s) || in_a.count(s + 1) || in_b.count(s) ||
                            ((s + 1) * kSector - w[0].stored_offset) % 255 < 100 ||
                            ((s + 1) * kSector - w[0].stored_offset) % 255 > 155)
                       ++s;
                     EXPECT_LT((s + 2) * kSector, good.size());
                     std::fill_n(a.begin() + static_cast<long>(s * kSector), kSector, 0);
                     std::fill_n(b.begin() + static_cast<long>((s + 1) * kSector), kSector, 0);
                     return std::vector<Bytes>{a, b};
                   },
                   3});
  cases.push_back({"two QURN copies with zeroed sectors that meet inside a block",
                   ArchiveFormat::qurn,
                   {entry("blocks.bin", random_bytes(256 << 10, 8), 0, 20)},
                   [](const Bytes& good, const std::vector<WrittenEntry>& w) {
                     Bytes a = good, b = good;
                     uint64_t s = 3;  // the boundary of s and s + 1 in mid-block
                     while (((s + 1) * kSector - w[0].stored_offset) % 511 < 150 ||
                            ((s + 1) * kSector - w[0].stored_offset) % 511 > 350)
                       ++s;
                     EXPECT_LT((s + 6) * kSector, good.size());
                     std::fill_n(a.begin() + static_cast<long>(s * kSector), kSector, 0);
                     std::fill_n(b.begin() + static_cast<long>((s + 1) * kSector), kSector, 0);
                     std::fill_n(b.begin() + static_cast<long>((s + 5) * kSector), kSector, 0);
                     return std::vector<Bytes>{a, b};
                   },
                   3});
  cases.push_back({"three QURN copies with independent bit errors",
                   ArchiveFormat::qurn,
                   {entry("bits.bin", random_bytes(3 * 499, 2), 0, 20)},
                   [](const Bytes& good, const std::vector<WrittenEntry>& w) {
                     std::mt19937 rng(30);
                     std::vector<Bytes> out(3, good);
                     // 2t errors per block: beyond Chase-2 (t + 2) in every copy.
                     for (Bytes& c : out) flip_bits_per_block(c, w[0], 16, rng);
                     return out;
                   },
                   3});
  return cases;
}

TEST(InspectCopies, DamageNoCopySurvivesAloneIsRecoveredFromTheCopies) {
  for (const CopyCase& c : copy_cases()) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    ArchivePlan plan;
    plan.format = c.format;
    plan.entries = c.entries;
    std::vector<WrittenEntry> w;
    const Bytes good = write_archive(plan, &w);
    const std::vector<Bytes> copies = c.damage(good, w);
    std::vector<std::string> args = {"--salvage", "out"};
    for (size_t i = 0; i < copies.size(); ++i) {
      const std::string name = "copy" + std::to_string(i);
      write_bytes(d / name, copies[i]);
      // Each copy alone fails, at every level the case allows.
      const ToolResult alone = inspect({"--salvage", "alone" + std::to_string(i), "-l",
                                        std::to_string(c.alone_level), "--time-budget", "5", name},
                                       d);
      EXPECT_EQ(alone.status, 3) << name << "\n" << alone.out << alone.err;
      EXPECT_NE(alone.out.find(": FAILED (stage "), std::string::npos) << name << "\n" << alone.out;
      if (i > 0) {
        args.push_back("--copy");
        args.push_back(name);
      }
    }
    args.push_back("copy0");
    const ToolResult r = inspect(args, d);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const WriterEntry& e : c.entries) expect_recovered(d, e);
  }
}

// Among thousands of blocks with 2t errors in every copy, a few decode on
// their own to a wrong codeword; the copies outvote them.
TEST(InspectCopies, AWrongCodewordOneCopyDecodesToIsOutvoted) {
  ScratchDir d;
  ArchivePlan plan;
  std::vector<WrittenEntry> w;
  const Bytes good = one_entry_archive(plan, entry("many.bin", random_bytes(16 << 20, 9), 0, 20), w);
  std::mt19937 rng(31);
  std::vector<std::string> args = {"--salvage", "out", "-l", "0"};
  for (int i = 0; i < 3; ++i) {
    Bytes c = good;
    flip_bits_per_block(c, w[0], 16, rng);
    write_bytes(d / ("c" + std::to_string(i)), c);
    if (i > 0) args.insert(args.end(), {"--copy", "c" + std::to_string(i)});
  }
  args.push_back("c0");
  // Each copy alone: some blocks decode, every one of them wrongly.
  const ToolResult list = inspect({"--long", "c0", "--copy", "c1", "--copy", "c2"}, d);
  const size_t at = list.out.find("copy_blocks_failed=");
  ASSERT_NE(at, std::string::npos) << list.out;
  int failed[3] = {};
  ASSERT_EQ(std::sscanf(list.out.c_str() + at, "copy_blocks_failed=%d,%d,%d", &failed[0], &failed[1],
                        &failed[2]), 3);
  const int blocks = (16 << 20) / 499 + 1;
  EXPECT_LT(std::min({failed[0], failed[1], failed[2]}), blocks);
  const ToolResult r = inspect(args, d);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_recovered(d, plan.entries[0]);
}

// Entry 1's header is damaged in the archive, entry 2's in the copy: the
// listing reads every header from the copy where it verifies and says so.
TEST(InspectCopies, HeadersDamagedAtDifferentEntriesAreTakenFromTheOtherCopy) {
  ScratchDir d;
  ArchivePlan plan;
  plan.entries = {entry("a.txt", bytes_of("first entry\n"), 0, 0),
                  entry("b.txt", bytes_of("second entry\n"), 0, 0),
                  entry("c.bin", random_bytes(2000, 3), 0, 20)};
  std::vector<WrittenEntry> w;
  const Bytes good = write_archive(plan, &w);
  Bytes archive = good, copy = good;
  archive[w[1].header_offset + 10] ^= 0x40;  // inside file_size: header CRC fails
  copy[w[2].header_offset + 3] ^= 0x01;      // the BCH code byte
  write_bytes(d / "a.qurn", archive);
  write_bytes(d / "copy.qurn", copy);

  const ToolResult list = inspect({"--long", "--copy", "copy.qurn", "a.qurn"}, d);
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  std::vector<std::string> headers;
  std::istringstream in(list.out);
  for (std::string l; std::getline(in, l);) {
    EXPECT_FALSE(starts_with(l, "skipped")) << l;
    const size_t at = l.find(" copy_headers=");
    if (at != std::string::npos) headers.push_back(l.substr(at + 14, l.find(' ', at + 14) - at - 14));
    if (starts_with(l, "entry")) {
      EXPECT_NE(l.find(" copy_blocks_failed=0,0 "), std::string::npos) << l;
    }
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"ok,ok", "bad,ok", "ok,bad"}));
  // Without the copy the walk skips the damaged header.
  EXPECT_EQ(inspect({"a.qurn"}, d).status, 3);

  const ToolResult r = inspect({"--salvage", "out", "--copy", "copy.qurn", "a.qurn"}, d);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const WriterEntry& e : plan.entries) expect_recovered(d, e);
}

// The archive's own file header is damaged: the copy's stands in for it.
TEST(InspectCopies, AFileHeaderDamagedInTheArchiveIsTakenFromACopy) {
  ScratchDir d;
  ArchivePlan plan;
  std::vector<WrittenEntry> w;
  const Bytes good = one_entry_archive(plan, entry("f.txt", bytes_of("kept\n"), 0, 0), w);
  Bytes bad = good;
  bad[0] ^= 0x20;  // the magic
  write_bytes(d / "bad.qurn", bad);
  write_bytes(d / "good.qurn", good);
  const ToolResult alone = inspect({"bad.qurn"}, d);
  EXPECT_EQ(alone.status, 3);
  EXPECT_EQ(alone.err,
            "quarn_inspect: bad.qurn is not an QURN or KODR archive (--format qurn|kodr reads it as one)\n");
  const ToolResult both = inspect({"--copy", "bad.qurn", "bad.qurn"}, d);
  EXPECT_EQ(both.err, alone.err) << "no copy verifies: the archive's message";
  const ToolResult r = inspect({"--salvage", "out", "--copy", "good.qurn", "bad.qurn"}, d);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(d / "out/f.txt"), "kept\n");
}

// The listing's per-copy failed-block counts, each copy surveyed alone.
TEST(InspectCopies, ListingCountsTheFailedBlocksOfEachCopy) {
  ScratchDir d;
  ArchivePlan plan;
  std::vector<WrittenEntry> w;
  const Bytes good = one_entry_archive(plan, entry("bits.bin", random_bytes(4 * 499, 4), 0, 20), w);
  Bytes a = good, b = good;
  // Blocks 0 and 2 of a and block 3 of b get t + 1 errors.
  for (auto [copy, block] : {std::pair{&a, 0}, {&a, 2}, {&b, 3}})
    for (int bit = 0; bit < 9; ++bit)
      (*copy)[w[0].stored_offset + 511 * static_cast<uint64_t>(block) + 7 * static_cast<uint64_t>(bit)] ^= 0x10;
  write_bytes(d / "a.qurn", a);
  write_bytes(d / "b.qurn", b);
  const ToolResult r = inspect({"--long", "--copy", "b.qurn", "a.qurn"}, d);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" blocks_failed=0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" copy_headers=ok,ok copy_blocks_failed=2,1 "), std::string::npos) << r.out;
}

// Three blocks beyond t + 1 in both copies, at other bits: beyond L1 to L3
// (three failed blocks). L4 finds a block's t + 2 words through the bits
// where the copies disagree, which lead its anchors, long before a search
// through every position would reach them.
TEST(InspectCopies, Level4SearchesThroughTheBitsWhereTwoCopiesDisagreeFirst) {
  if (kAddressSanitizer) GTEST_SKIP() << "the budget is sized for an optimised build";
  const BchCode& code = *bch_code_find(46);
  const uint64_t data = bch_block_data_bytes(code);
  const uint64_t stored = data + bch_block_stored_size(0, code);
  const uint64_t n_bits = 8 * data + code.parity_bits;
  ScratchDir d;
  ArchivePlan plan;
  std::vector<WrittenEntry> w;
  const Bytes good = one_entry_archive(plan, entry("l4.bin", random_bytes(5 * data, 11), 0, 46), w);
  std::mt19937 rng(12);
  for (const char* name : {"a", "b"}) {
    Bytes c = good;
    for (uint64_t block : {0, 2, 4}) {
      std::set<uint64_t> bits;
      // Past the lowest positions, which every anchor list is topped up with.
      while (static_cast<int>(bits.size()) < code.t + 2) bits.insert(256 + rng() % (n_bits - 256));
      for (uint64_t b : bits)
        c[w[0].stored_offset + block * stored + b / 8] ^= static_cast<uint8_t>(0x80u >> (b % 8));
    }
    write_bytes(d / name, c);
  }
  // Alone, no copy is within reach of L1 to L3. (Whether a copy's own L4
  // search ends within the budget depends on the machine's speed, so it is
  // not held here.)
  for (const char* name : {"a", "b"}) {
    const ToolResult alone =
        inspect({"--salvage", std::string("alone_") + name, "-l", "3", name}, d);
    EXPECT_EQ(alone.status, 3) << alone.out << alone.err;
  }
  const ToolResult r =
      inspect({"--salvage", "out", "-l", "4", "--time-budget", "3", "--copy", "b", "a"}, d);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("l4.bin: RECOVERED at L4", 0), 0u) << r.out;
  expect_recovered(d, plan.entries[0]);
}

// ---- Rescue maps -------------------------------------------------------------

std::string hex(uint64_t v) {
  std::ostringstream o;
  o << "0x" << std::hex << v;
  return o.str();
}

// A mapfile in the documented layout: the given ranges not read ('-', '*',
// '/' in turn), everything else read.
std::string mapfile(uint64_t file_size, const std::vector<std::pair<uint64_t, uint64_t>>& bad) {
  std::string m = "# Mapfile written by the test\n# current_pos  current_status  current_pass\n";
  m += hex(file_size) + "     +               1\n#      pos        size  status\n";
  const char* statuses = "-*/";
  uint64_t at = 0;
  int i = 0;
  for (auto [b, e] : bad) {
    if (b > at) m += hex(at) + "  " + hex(b - at) + "  +\n";
    m += std::to_string(b) + "  " + std::to_string(e - b) + "  " + statuses[i++ % 3] + "\n";
    at = e;
  }
  if (at < file_size) m += hex(at) + "  " + hex(file_size - at) + "  +\n";
  return m;
}

struct MapCase {
  const char* name;
  WriterEntry entry;
  ArchiveFormat format;
  uint64_t erased_from;  // stored byte of the entry
  uint64_t erased_len;
};

Bytes with_ff_at(Bytes b, uint64_t from, uint64_t len) {
  std::fill_n(b.begin() + static_cast<long>(from), len, 0xFF);
  return b;
}

TEST(InspectBadMap, ErasuresAtTheLimitDecodeOnlyWithTheMap) {
  const MapCase cases[] = {
      // Codeword 1 (stored bytes 255..509) loses 8 x rs_level = 16 bytes.
      {"RS codeword with 16 erased symbols", entry("rs.bin", random_bytes(3000, 5), 2, 20),
       ArchiveFormat::kodr, 255 + 40, 16},
      // The block's data bytes 100, 101 are 0xFF and zeroed: 2t = 16 wrong bits.
      {"BCH block with 2t erased bits", entry("bch.bin", with_ff_at(random_bytes(499, 6), 100, 2), 0, 20),
       ArchiveFormat::qurn, 100, 2},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    ArchivePlan plan;
    std::vector<WrittenEntry> w;
    Bytes file = one_entry_archive(plan, c.entry, w, c.format);
    const uint64_t from = w[0].stored_offset + c.erased_from;
    std::fill_n(file.begin() + static_cast<long>(from), c.erased_len, 0);
    write_bytes(d / "a", file);
    write_bytes(d / "a.map", bytes_of(mapfile(file.size(), {{from, from + c.erased_len}})));

    const ToolResult without = inspect({"--salvage", "plain", "--time-budget", "5", "a"}, d);
    EXPECT_EQ(without.status, 3) << without.out << without.err;
    const ToolResult r = inspect({"--salvage", "out", "-l", "0", "--bad-map", "a.map", "a"}, d);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.entry.path + ": RECOVERED at L0"), std::string::npos) << r.out;
    expect_recovered(d, c.entry);
    // Two maps of one file combine: each names half of the range.
    const uint64_t half = c.erased_len / 2;
    write_bytes(d / "1.map", bytes_of(mapfile(file.size(), {{from, from + half}})));
    write_bytes(d / "2.map", bytes_of(mapfile(file.size(), {{from + half, from + c.erased_len}})));
    const ToolResult halves =
        inspect({"--salvage", "out2", "-l", "0", "--bad-map", "1.map", "--bad-map", "2.map", "a"}, d);
    EXPECT_EQ(halves.status, 0) << halves.out << halves.err;
    const ToolResult one_half = inspect({"--salvage", "out3", "-l", "0", "--bad-map", "1.map", "a"}, d);
    EXPECT_EQ(one_half.status, 3) << one_half.out;
    // A map that marks 4 KiB of intact bytes, far more than any codeword or
    // block can take as erasures, costs nothing: they are read as stored.
    std::vector<WrittenEntry> w2;
    ArchivePlan plan2;
    write_bytes(d / "intact", one_entry_archive(plan2, c.entry, w2, c.format));
    write_bytes(d / "wide.map", bytes_of(mapfile(file.size(), {{w2[0].stored_offset,
                                                                w2[0].stored_offset + 4096}})));
    const ToolResult wide =
        inspect({"--salvage", "out4", "-l", "0", "--bad-map", "wide.map", "intact"}, d);
    EXPECT_EQ(wide.status, 0) << wide.out << wide.err;
  }
}

// Two copies damaged inside the same block, each with its map: the erased
// bytes of one are read from the other, also from a copy cut short.
TEST(InspectBadMap, ErasedRangesOfOneCopyAreReadFromAnother) {
  ScratchDir d;
  ArchivePlan plan;
  std::vector<WrittenEntry> w;
  const Bytes good = one_entry_archive(plan, entry("x.bin", random_bytes(2 * 499, 7), 0, 20), w);
  const uint64_t s = w[0].stored_offset;
  Bytes a = good, b = good;
  std::fill_n(a.begin() + static_cast<long>(s), 200, 0);        // block 0, first 200 bytes
  std::fill_n(b.begin() + static_cast<long>(s + 200), 200, 0);  // block 0, the next 200
  b.resize(s + 600);                                            // and cut inside block 1
  write_bytes(d / "a", a);
  write_bytes(d / "b", b);
  write_bytes(d / "a.map", bytes_of(mapfile(a.size(), {{s, s + 200}})));
  write_bytes(d / "b.map", bytes_of(mapfile(b.size(), {{s + 200, s + 400}})));
  for (const char* alone : {"a", "b"}) {
    const std::string map = std::string(alone) + ".map";
    EXPECT_EQ(inspect({"--salvage", std::string("alone_") + alone, "-l", "0", "--bad-map", map, alone}, d).status, 3)
        << alone;
  }
  const ToolResult r = inspect({"--salvage", "out", "-l", "0", "--copy", "b", "--bad-map", "a.map",
                                "--bad-map", "b=b.map", "a"}, d);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expect_recovered(d, plan.entries[0]);
  // The copy cut short as the archive operand: the rest of the entry and the
  // end marker come from the other copy.
  const ToolResult cut = inspect({"--salvage", "out2", "-l", "0", "--copy", "a", "--bad-map", "a=a.map",
                                  "--bad-map", "b.map", "b"}, d);
  EXPECT_EQ(cut.status, 0) << cut.out << cut.err;
  EXPECT_TRUE(read_file(d / "out2/x.bin") == text_of(plan.entries[0].data));
  // Alone, the cut copy lists its entry as truncated, with its columns.
  const ToolResult list = inspect({"--long", "--bad-map", "b.map", "b"}, d);
  EXPECT_EQ(list.status, 3);
  EXPECT_NE(list.out.find(" verdict=unreadable copy_headers=ok copy_blocks_failed=2 "), std::string::npos)
      << list.out;
}

// ---- Codewords that decode from no copy ----------------------------------------

// rs_level 1: 8 parity bytes, so inner byte i of an entry sits at stored
// byte 255 * (i / 247) + i % 247. Code 20 blocks are 511 inner bytes, so
// codeword 2 (inner 494..740) holds the end of block 0 and the start of 1.
uint64_t stored_of_inner(const WrittenEntry& w, uint64_t i) {
  return w.stored_offset + 255 * (i / 247) + i % 247;
}

void invert_inner(Bytes& file, const WrittenEntry& w, uint64_t from, uint64_t len) {
  for (uint64_t i = from; i < from + len; ++i) file[stored_of_inner(w, i)] ^= 0xFF;
}

using Files = std::vector<std::pair<std::string, Bytes>>;
struct OuterCase {
  const char* name;
  std::function<Files(const Bytes&, const WrittenEntry&)> files;
  std::vector<std::vector<std::string>> alone;  // inputs that fail with stage rs
  std::vector<std::string> together;            // inputs that recover the entry
};

// A codeword beyond repair in every copy and in their vote: its blocks
// still decode from the copy that holds them, or from their erased bits.
TEST(InspectCopies, BlocksOfACodewordThatDecodesFromNoCopyAreDecodedFromTheCopies) {
  const OuterCase cases[] = {
      {"two copies damaged in one codeword, each in another block",
       [](const Bytes& good, const WrittenEntry& w) {
         Bytes a = good, b = good;
         invert_inner(a, w, 496, 12);  // block 0: 12 bytes, 3 x the codeword's 4
         invert_inner(b, w, 600, 12);  // block 1
         return Files{{"a", a}, {"b", b}};
       },
       {{"a"}, {"b"}},
       {"--copy", "b", "a"}},
      {"one copy whose map erases 2t bits of two blocks in a codeword with errors",
       [](const Bytes& good, const WrittenEntry& w) {
         Bytes a = good;
         invert_inner(a, w, 500, 2);  // 16 wrong bits in block 0, erased by the map
         invert_inner(a, w, 520, 2);  // and in block 1
         // Three errors in the codeword's parity: 2 x 3 + 4 erasures > 8.
         for (uint64_t k = 0; k < 3; ++k) a[w.stored_offset + 2 * 255 + 247 + k] ^= 0x01;
         const uint64_t e0 = stored_of_inner(w, 500), e1 = stored_of_inner(w, 520);
         return Files{{"a", a}, {"a.map", bytes_of(mapfile(a.size(), {{e0, e0 + 2}, {e1, e1 + 2}}))}};
       },
       {{"a"}},
       {"--bad-map", "a.map", "a"}},
  };
  for (const OuterCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    ArchivePlan plan;
    std::vector<WrittenEntry> w;
    const Bytes good =
        one_entry_archive(plan, entry("rs.bin", random_bytes(3 * 499, 10), 1, 20), w, ArchiveFormat::kodr);
    for (const auto& [name, bytes] : c.files(good, w[0])) write_bytes(d / name, bytes);
    int n = 0;
    for (const std::vector<std::string>& inputs : c.alone) {
      std::vector<std::string> args = {"--salvage", "alone" + std::to_string(n++), "-l", "3"};
      args.insert(args.end(), inputs.begin(), inputs.end());
      const ToolResult alone = inspect(args, d);
      EXPECT_EQ(alone.status, 3) << alone.out << alone.err;
      EXPECT_NE(alone.out.find("rs.bin: FAILED (stage rs)"), std::string::npos) << alone.out;
    }
    std::vector<std::string> args = {"--salvage", "out", "-l", "0"};
    args.insert(args.end(), c.together.begin(), c.together.end());
    const ToolResult r = inspect(args, d);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("rs.bin: RECOVERED at L0"), std::string::npos) << r.out;
    expect_recovered(d, plan.entries[0]);
  }
}

TEST(InspectBadMap, MalformedMapsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string map;
    std::string err;
  };
  const Case cases[] = {
      {"unsorted", "0 +\n0x1000 0x10 +\n0 0x10 -\n", "bad.map: line 3: blocks not sorted by position"},
      {"overlapping", "0 +\n0 0x10 +\n0x8 0x10 -\n", "bad.map: line 3: block overlaps the previous one"},
      {"bad status", "0 +\n0 16 x\n", "bad.map: line 2: bad status 'x' (expected one of + - * / ?)"},
      {"out of range", "0 +\n0 0x8000000000000000 -\n", "bad.map: line 2: size '0x8000000000000000' out of range"},
      {"empty", "", "bad.map: line 1: no status line (empty mapfile)"},
  };
  ScratchDir d;
  ArchivePlan plan;
  plan.entries = {entry("f.txt", bytes_of("data\n"), 0, 0)};
  make_archive(d / "a.qurn", plan);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(d / "bad.map", bytes_of(c.map));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--salvage", "out", "--bad-map", "bad.map", "a.qurn"},
          std::vector<std::string>{"--bad-map", "bad.map", "a.qurn"},
          std::vector<std::string>{"--salvage", "out", "--copy", "a.qurn", "--bad-map",
                                   "a.qurn=bad.map", "a.qurn"}}) {
      const ToolResult r = inspect(args, d);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "quarn_inspect: " + c.err + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(exists(d / "out"));
    }
  }
  const ToolResult two = inspect({"--copy", "a.qurn", "a.qurn", "a.qurn"}, d);
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "quarn_inspect: --copy and --bad-map take one archive\n"
                     "Try 'quarn_inspect --help' for more information.\n");
  const ToolResult missing = inspect({"--salvage", "out", "--bad-map", "none.map", "a.qurn"}, d);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "quarn_inspect: cannot open none.map: No such file or directory\n");
  EXPECT_FALSE(exists(d / "out"));
}

}  // namespace
