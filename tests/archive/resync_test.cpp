// archive_resync: the forward search for the next entry header that the
// format's reader accepts, or the end marker in the last two bytes.
#include <gtest/gtest.h>

#include <random>

#include "archive/archive.h"
#include "archive/temp_files.h"

namespace {

using qdr_test::TempFile;

struct Resynced {
  int rc = -9;
  uint64_t found = 0;
};

Resynced resync(const std::vector<uint8_t>& bytes, uint32_t magic, uint64_t from) {
  TempFile file(bytes);
  FILE* f = std::fopen(file.c_str(), "rb");
  Resynced r;
  r.rc = archive_resync(f, magic, from, bytes.size(), &r.found);
  std::fclose(f);
  return r;
}

// Filler bytes, then the given bytes (a plain loop: g++ 12 misjudges the
// bounds of a vector insert here).
std::vector<uint8_t> filler_then(uint64_t n, const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> out(n, 0xee);
  for (uint8_t b : tail) out.push_back(b);
  return out;
}

WriterEntry file(const std::string& path, std::vector<uint8_t> data) {
  WriterEntry e;
  e.path = path;
  e.data = std::move(data);
  return e;
}

// The bytes of a valid entry header (of a one-entry archive) inside data.
std::vector<uint8_t> embedded_header(ArchiveFormat format, const std::string& path,
                                     uint64_t stored) {
  ArchivePlan inner;
  inner.format = format;
  inner.entries = {file(path, std::vector<uint8_t>(stored, 'x'))};
  std::vector<uint8_t> a = write_archive(inner);
  return {a.begin() + 16, a.end() - 2 - static_cast<long>(stored)};
}

TEST(ArchiveResync, FindsTheNextHeaderPastDamage) {
  for (ArchiveFormat format : {ArchiveFormat::qurn, ArchiveFormat::kodr}) {
    ArchivePlan s;
    s.format = format;
    s.entries = {file("a", std::vector<uint8_t>(300, 1)), file("b", {2, 3}), file("c", {4})};
    s.entries[1].header_damage.push_back({20, 0x01});
    std::vector<WrittenEntry> w;
    const std::vector<uint8_t> bytes = write_archive(s, &w);
    const uint32_t magic = format == ArchiveFormat::qurn ? kQurnMagic : kKodrMagic;
    const Resynced r = resync(bytes, magic, w[1].header_offset + 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.found, w[2].header_offset);
    // From the start of a good header the search stops at once.
    EXPECT_EQ(resync(bytes, magic, w[0].header_offset).found, w[0].header_offset);
    // Past the last header only the end marker is left.
    EXPECT_EQ(resync(bytes, magic, w[2].header_offset + 1).found, bytes.size() - 2);
  }
}

TEST(ArchiveResync, RefusesWhatTheReaderWouldRefuse) {
  const std::vector<uint8_t> good = embedded_header(ArchiveFormat::qurn, "x", 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
  };
  std::vector<Case> cases;
  std::vector<uint8_t> crc = good;
  crc[40] ^= 1;  // inside sha256: only the CRC-32 notices
  cases.push_back({"BadCrc", crc});
  cases.push_back({"DotDotPath", embedded_header(ArchiveFormat::qurn, "..", 4)});
  cases.push_back({"AbsolutePath", embedded_header(ArchiveFormat::qurn, "/x", 4)});
  // A record that would end 100 bytes past the end of the file.
  cases.push_back({"RecordPastTheEnd", embedded_header(ArchiveFormat::qurn, "x", 200)});
  // A KODR header where a QURN one is searched for.
  cases.push_back({"OtherFormat", embedded_header(ArchiveFormat::kodr, "x", 4)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = filler_then(16, c.header);
    bytes.resize(bytes.size() + 100, 0xee);
    bytes.push_back(0xee);
    bytes.push_back(0xee);  // no end marker either
    const Resynced r = resync(bytes, kQurnMagic, 1);
    EXPECT_EQ(r.rc, 1) << r.found;
  }
  // The same surroundings with the good header: found where it starts.
  std::vector<uint8_t> bytes = filler_then(16, good);
  bytes.resize(bytes.size() + 100, 0xee);
  EXPECT_EQ(resync(bytes, kQurnMagic, 1).found, 16u);
}

TEST(ArchiveResync, EndMarkerCountsOnlyInTheLastTwoBytes) {
  // Zeros after the file header: a path_len of 0 is never an entry header.
  std::vector<uint8_t> bytes = filler_then(16, std::vector<uint8_t>(44, 0));
  EXPECT_EQ(resync(bytes, kQurnMagic, 17).found, 58u);
  bytes.back() = 1;
  EXPECT_EQ(resync(bytes, kQurnMagic, 17).rc, 1);
}

TEST(ArchiveResync, HeaderAcrossTheWindowEdgeIsFound) {
  // The search reads the file in windows of 1 MiB; a header that straddles
  // the edge of the first window must still be seen whole.
  const std::vector<uint8_t> h = embedded_header(ArchiveFormat::qurn, "edge", 3);
  const uint64_t at = (uint64_t{1} << 20) + 16 - 40;
  std::vector<uint8_t> bytes = filler_then(at, h);
  for (uint8_t b : {'x', 'x', 'x', '\0', '\0'}) bytes.push_back(b);
  EXPECT_EQ(resync(bytes, kQurnMagic, 16).found, at);
}

}  // namespace

namespace {

// The plain search the fast one must agree with: the format's reader at
// every position, the record ending within the file, or the end marker.
Resynced plain_search(const std::vector<uint8_t>& bytes, uint32_t magic, uint64_t from) {
  TempFile file(bytes);
  FILE* f = std::fopen(file.c_str(), "rb");
  Resynced r{1, 0};
  for (uint64_t pos = from; pos + 2 <= bytes.size(); ++pos) {
    if (pos == bytes.size() - 2) {
      if (bytes[pos] == 0 && bytes[pos + 1] == 0) r = {0, pos};
      break;
    }
    EntryHeader h;
    if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) break;
    const int rc = magic == kKodrMagic ? kodr_read_entry_header(f, h) : qurn_read_entry_header(f, h);
    if (rc == 0 && static_cast<uint64_t>(ftello(f)) + h.stored_size <= bytes.size()) {
      r = {0, pos};
      break;
    }
  }
  std::fclose(f);
  return r;
}

std::vector<uint8_t> near_valid(uint64_t n, unsigned phase) {
  std::vector<uint8_t> b(n);
  for (uint64_t i = 0; i < n; ++i) b[i] = (i + phase) % 38 < 17 ? 0x01 : 0x00;
  return b;
}

// A CRC-valid QURN header that the reader refuses (BCH flag, code 0).
std::vector<uint8_t> refused_header() {
  std::vector<uint8_t> h(kQurnEntryHeaderSize + 1, 0);
  h[0] = 1;
  h[4] = kFlagBch;
  const uint32_t crc = crc32(h.data(), kQurnEntryHeaderSize - 4);
  for (int i = 0; i < 4; ++i) h[kQurnEntryHeaderSize - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  h.back() = 'x';
  return h;
}

void put_at(std::vector<uint8_t>& bytes, uint64_t at, const std::vector<uint8_t>& what) {
  for (size_t i = 0; i < what.size(); ++i) bytes[at + i] = what[i];
}

// Backgrounds that pass the cheap field checks at most positions (so the
// header CRC is rolled from one position to the next, not computed afresh)
// or hold CRC-valid headers the reader refuses, with a good header planted
// at many offsets: the search stops exactly where the plain one does.
TEST(ArchiveResync, AgreesWithThePlainSearchOnHostileBytes) {
  for (ArchiveFormat format : {ArchiveFormat::qurn, ArchiveFormat::kodr}) {
    const uint32_t magic = format == ArchiveFormat::qurn ? kQurnMagic : kKodrMagic;
    const std::vector<uint8_t> good = embedded_header(format, "found", 3);
    for (unsigned phase = 0; phase < 38; phase += 5) {
      for (uint64_t at : {uint64_t{100}, uint64_t{1001}, uint64_t{3333}}) {
        SCOPED_TRACE(::testing::Message() << "phase " << phase << " at " << at);
        std::vector<uint8_t> bytes = near_valid(5000, phase);
        put_at(bytes, at, good);
        bytes[bytes.size() - 1] = 0xee;
        const Resynced want = plain_search(bytes, magic, 16);
        ASSERT_EQ(want.rc, 0);
        ASSERT_EQ(want.found, at);
        const Resynced got = resync(bytes, magic, 16);
        EXPECT_EQ(got.rc, want.rc);
        EXPECT_EQ(got.found, want.found);
      }
    }
    // Refused headers back to back, one good header among them.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 60; ++i) {
      const std::vector<uint8_t> r = refused_header();
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    const uint64_t at = 37 * refused_header().size() + 11;
    put_at(bytes, at, good);
    bytes.push_back(0xee);
    bytes.push_back(0xee);
    const Resynced want = plain_search(bytes, magic, 0);
    const Resynced got = resync(bytes, magic, 0);
    EXPECT_EQ(got.rc, want.rc);
    EXPECT_EQ(got.found, want.found);
    if (format == ArchiveFormat::qurn) {
      EXPECT_EQ(got.found, at);
    }
  }
}

// Near-valid bytes across the edge of the first 1 MiB window: the rolled
// CRC starts again in the next window, and a header just past the edge (its
// path and record reaching into the window's overlap) is still found.
TEST(ArchiveResync, RollingCrcSurvivesTheWindowEdge) {
  const std::vector<uint8_t> good = embedded_header(ArchiveFormat::qurn, "edge", 3);
  const uint64_t edge = (uint64_t{1} << 20) + 16;
  for (int64_t offset : {-79, -40, -1, 0, 1, 37}) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> bytes = near_valid(edge + 4000, 3);
    const uint64_t at = edge + static_cast<uint64_t>(offset);
    put_at(bytes, at, good);
    bytes.back() = 0xee;
    const Resynced want = plain_search(bytes, kQurnMagic, edge - 3000);
    ASSERT_EQ(want.found, at);
    const Resynced got = resync(bytes, kQurnMagic, 16);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.found, at);
  }
}

// entry_header_acceptable against the reader, header by header.
TEST(EntryHeaderAcceptable, AgreesWithTheReader) {
  std::mt19937 rng(3);
  for (ArchiveFormat format : {ArchiveFormat::qurn, ArchiveFormat::kodr}) {
    const uint32_t magic = format == ArchiveFormat::qurn ? kQurnMagic : kKodrMagic;
    for (const char* path : {"ok", "..", "/abs", "a/../b", "fine/..x"}) {
      std::vector<uint8_t> h = embedded_header(format, path, 0);
      for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> v = h;
        if (round > 0) v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        TempFile file(v);
        FILE* f = std::fopen(file.c_str(), "rb");
        EntryHeader eh;
        const int rc = magic == kKodrMagic ? kodr_read_entry_header(f, eh)
                                           : qurn_read_entry_header(f, eh);
        const bool whole = rc == 0 && static_cast<uint64_t>(ftello(f)) <= v.size();
        std::fclose(f);
        EXPECT_EQ(entry_header_acceptable(v.data(), v.size(), magic), whole)
            << path << " round " << round;
      }
    }
  }
}

}  // namespace
