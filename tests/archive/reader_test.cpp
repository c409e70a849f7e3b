// Entry-header and file-header readers on their own: every field from its
// offset, what a call consumes, and the cleared header after a failure.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdio>

#include "archive/archive.h"
#include "archive/temp_files.h"

namespace {

using qdr_test::bytes_of;
using qdr_test::TempFile;

// Both readers share one contract, which lets the tests loop over the formats: 0 for an entry, 1
// at the end marker, -1 on failure.
int read_entry(ArchiveFormat f, FILE* file, EntryHeader& h) {
  return f == ArchiveFormat::kodr ? kodr_read_entry_header(file, h)
                                  : qurn_read_entry_header(file, h);
}

// Writes the bytes to a temporary file and opens it for reading. The stream may be null when the
// open fails, hence the check in the destructor.
struct OpenArchive {
  explicit OpenArchive(const std::vector<uint8_t>& bytes) : file(bytes) {
    f = std::fopen(file.c_str(), "rb");
  }
  ~OpenArchive() {
    // Runs before the members are destroyed, so the stream is closed while the TempFile still
    // exists.
    if (f) std::fclose(f);
  }
  TempFile file;
  FILE* f = nullptr;
};

// Distinct values in every field, so a field read from the wrong offset or
// with the wrong width shows.
WriterEntry distinct_fields(ArchiveFormat f) {
  WriterEntry e;
  e.path = "some/path.bin";
  e.data = bytes_of("stored bytes");
  // Has bits above the nine permission bits, so a mode cut down to the permissions would show.
  e.mode = 0104755;
  // Eight different bytes, so a swapped byte order or a short read changes the value.
  e.mtime = 0x2122232425262728ull;
  e.compression_field = 7;
  e.file_size_field = 0x0102030405060708ull;
  // The one size that has to be true: the reader test skips this many bytes to reach the end
  // marker.
  e.stored_size_field = e.data.size();
  e.payload_size_field = 0x1112131415161718ull;
  std::array<uint8_t, 32> sha;
  for (int i = 0; i < 32; ++i) sha[i] = static_cast<uint8_t>(0xA0 + i);
  e.sha256_field = sha;
  e.crc16_field = 0xBEEF;
  if (f == ArchiveFormat::kodr) {
    // Set for KODR only; for a QURN entry the reader is expected to report rs_level 0.
    e.rs_level_field = 3;
    // The extra bit 0x80 must come through unchanged next to the BCH flag. With that flag set the
    // code is checked, so it has to be a valid one such as 82.
    e.flags_field = kFlagBch | 0x80;
    e.bch_code_field = 82;
  } else {
    e.flags_field = 0x80;        // no BCH flag: the code is not checked,
    e.bch_code_field = 0xA1B2;   // so both of its bytes can be tested
  }
  return e;
}

TEST(EntryReader, FillsEveryFieldAndStopsBeforeTheStoredBytes) {
  for (ArchiveFormat f : {ArchiveFormat::kodr, ArchiveFormat::qurn}) {
    SCOPED_TRACE(f == ArchiveFormat::kodr ? "KODR" : "QURN");
    ArchivePlan plan;
    plan.format = f;
    plan.entries.push_back(distinct_fields(f));
    std::vector<WrittenEntry> written;
    OpenArchive a(write_archive(plan, &written));
    ASSERT_TRUE(a.f);
    // The entry reader starts at the current position, so the 16 bytes of the file header are
    // skipped first.
    ASSERT_EQ(fseeko(a.f, 16, SEEK_SET), 0);
    EntryHeader h;
    ASSERT_EQ(read_entry(f, a.f, h), 0);
    const WriterEntry& e = plan.entries[0];
    EXPECT_EQ(h.path, e.path);
    EXPECT_EQ(h.compression, 7);
    EXPECT_EQ(h.rs_level, f == ArchiveFormat::kodr ? 3 : 0);
    EXPECT_EQ(h.flags, *e.flags_field);
    EXPECT_EQ(h.bch_code, *e.bch_code_field);
    EXPECT_EQ(h.file_size, *e.file_size_field);
    EXPECT_EQ(h.stored_size, *e.stored_size_field);
    EXPECT_EQ(h.payload_size, *e.payload_size_field);
    EXPECT_TRUE(std::equal(h.sha256, h.sha256 + 32, e.sha256_field->begin()));
    EXPECT_EQ(h.mode, 0104755u);
    EXPECT_EQ(h.mtime, e.mtime);
    EXPECT_EQ(h.crc16, 0xBEEF);
    // The reader has consumed the header and path and nothing more, so a caller can read the
    // stored bytes from here.
    EXPECT_EQ(static_cast<uint64_t>(ftello(a.f)), written[0].stored_offset);

    // The reader does not skip the stored bytes; the caller has to move past them before asking
    // for the next entry.
    ASSERT_EQ(fseeko(a.f, static_cast<off_t>(h.stored_size), SEEK_CUR), 0);
    EXPECT_EQ(read_entry(f, a.f, h), 1);
    // Reading the end marker consumes two bytes after the stored data.
    EXPECT_EQ(ftello(a.f), static_cast<off_t>(written[0].stored_offset + e.data.size() + 2));
  }
}

TEST(EntryReader, QurnAssemblesTheCodeFromBytes3And5) {
  struct Case {
    uint16_t code;
    int rc;
  };
  // 256 has a low byte of 0 and needs the high byte to be told from code 0. 0x0101 has the low
  // byte 1, so a reader that ignored byte 5 would take it for the valid code 1 instead of refusing
  // it.
  for (const Case& c : {Case{1, 0}, Case{256, -1}, Case{0x0101, -1}, Case{82, 0}}) {
    SCOPED_TRACE(c.code);
    WriterEntry e;
    e.path = "p";
    e.flags_field = kFlagBch;
    e.bch_code_field = c.code;
    ArchivePlan plan;
    plan.entries.push_back(e);
    std::vector<uint8_t> bytes = write_archive(plan);
    // The first entry begins at offset 16, so these are its bytes 3 and 5, low byte first. For
    // 0x0101 both hold 1.
    EXPECT_EQ(bytes[16 + 3], c.code & 0xff);
    EXPECT_EQ(bytes[16 + 5], c.code >> 8);
    OpenArchive a(bytes);
    ASSERT_EQ(fseeko(a.f, 16, SEEK_SET), 0);
    EntryHeader h;
    EXPECT_EQ(qurn_read_entry_header(a.f, h), c.rc);
    // A refused code is not left in the header for the caller to find.
    EXPECT_EQ(h.bch_code, c.rc == 0 ? c.code : 0);
  }
}

// A failed read leaves nothing behind, whatever the header held before.
TEST(EntryReader, FailureLeavesTheHeaderCleared) {
  for (ArchiveFormat f : {ArchiveFormat::kodr, ArchiveFormat::qurn}) {
    // Two separate causes of failure, a path the rules refuse and a wrong header CRC, must both
    // end in the same cleared state.
    for (bool refused_path : {false, true}) {
      SCOPED_TRACE(std::string(f == ArchiveFormat::kodr ? "KODR" : "QURN") +
                   (refused_path ? ": refused path" : ": bad CRC"));
      WriterEntry e = distinct_fields(f);
      // A ".." component is refused at the end of a path as well as inside it.
      if (refused_path) e.path = "x/..";
      else e.bad_header_crc = true;
      ArchivePlan plan;
      plan.format = f;
      plan.entries.push_back(e);
      OpenArchive a(write_archive(plan));
      ASSERT_EQ(fseeko(a.f, 16, SEEK_SET), 0);
      EntryHeader h;
      // Every field gets a nonzero value first; a fresh header would pass the checks below without
      // any clearing.
      h.path = "left over";
      h.compression = h.rs_level = h.flags = 1;
      h.bch_code = h.crc16 = 1;
      h.file_size = h.stored_size = h.payload_size = h.mtime = 1;
      h.mode = 1;
      // The last byte of the digest, so clearing only its beginning would show.
      h.sha256[31] = 1;
      EXPECT_EQ(read_entry(f, a.f, h), -1);
      EXPECT_EQ(h.path, "");
      EXPECT_EQ(h.compression | h.rs_level | h.flags, 0);
      EXPECT_EQ(h.bch_code | h.crc16, 0);
      // The fields are ORed together, so a single one left nonzero fails the check.
      EXPECT_EQ(h.file_size | h.stored_size | h.payload_size | h.mtime | h.mode, 0u);
      EXPECT_EQ(h.sha256[31], 0);
    }
  }
}

TEST(EntryReader, ShortReads) {
  for (ArchiveFormat f : {ArchiveFormat::kodr, ArchiveFormat::qurn}) {
    ArchivePlan plan;
    plan.format = f;
    WriterEntry e;
    e.path = "name";
    plan.entries.push_back(e);
    // Without data and end marker the path is the last thing in the file, so dropping one byte
    // leaves "nam" of "name".
    plan.end_marker = false;
    const std::vector<uint8_t> whole = write_archive(plan);
    // Cut inside path_len, inside the header, inside the path.
    for (size_t keep : {size_t{17}, size_t{16 + 40}, whole.size() - 1}) {
      SCOPED_TRACE(std::to_string(keep) + " bytes kept");
      // The 17-byte cut leaves the file header and a single byte of path_len.
      OpenArchive a(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(keep)));
      ASSERT_EQ(fseeko(a.f, 16, SEEK_SET), 0);
      EntryHeader h;
      EXPECT_EQ(read_entry(f, a.f, h), -1);
      // Not even the part of the path that could be read is handed out.
      EXPECT_EQ(h.path, "");
    }
  }
}

TEST(FileHeaderReader, VersionAndAux) {
  ArchivePlan plan;
  plan.aux = 0xDEADBEEFu;
  for (ArchiveFormat f : {ArchiveFormat::kodr, ArchiveFormat::qurn}) {
    plan.format = f;
    OpenArchive a(write_archive(plan));
    int version = -1;
    uint32_t aux = 0;
    const int rc = f == ArchiveFormat::kodr ? kodr_read_file_header(a.f, &version, &aux)
                                            : qurn_read_file_header(a.f, &version, &aux);
    EXPECT_EQ(rc, 0);
    // The formats have their own version numbers, 1 for KODR and 5 for QURN.
    EXPECT_EQ(version, f == ArchiveFormat::kodr ? 1 : 5);
    EXPECT_EQ(aux, 0xDEADBEEFu);
    // Both file headers are 16 bytes long, which is the offset the entry tests seek to.
    EXPECT_EQ(ftello(a.f), 16);
  }
  plan.format = ArchiveFormat::qurn;
  // Changes only the version; the format has been set back to QURN and the rest of the plan is
  // reused.
  plan.version = 6;
  OpenArchive a(write_archive(plan));
  int version = -1;
  uint32_t aux = 0;
  // A version the reader does not accept gives -2 rather than the -1 of the entry readers.
  EXPECT_EQ(qurn_read_file_header(a.f, &version, &aux), -2);
  // The version is stored even though the call fails, so a caller can name it in a message.
  EXPECT_EQ(version, 6);
}

}  // namespace
