// archive_resync: the forward search for the next entry header that the
// format's reader accepts, or the end marker in the last two bytes.
#include <gtest/gtest.h>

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
