// Index scans of both formats over archives made by the test writer, each
// fault a named change to a good archive; every message is checked exactly.
#include <gtest/gtest.h>

#include <functional>

#include "archive/archive.h"
#include "archive/temp_files.h"
#include "base/messages.h"

namespace {

using qdr_test::bytes_of;
using qdr_test::scan_bytes;
using qdr_test::scan_file;
using qdr_test::ScanResult;
using qdr_test::TempFile;

// Builds small archives in memory, some of them damaged, and checks what the index scan returns,
// prints and leaves in the index. A test fills an ArchivePlan, write_archive turns it into bytes,
// and scan_bytes or scan_file runs the scan over a temporary file with stderr captured. Good
// archives are compared with the offsets and sizes the writer reports in WrittenEntry; bad ones go
// through expect_scan_fails, which wants one exact message and an empty index. The file header
// tests lay out their bytes by hand instead, and apart from them both formats run through the same
// test bodies.
constexpr ArchiveFormat kFormats[] = {ArchiveFormat::kodr, ArchiveFormat::qurn};

// prefix followed by the number (written out this way because GCC 12 warns
// falsely on "literal" + std::to_string at -O3).
std::string numbered(const char* prefix, size_t i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

const char* format_name(ArchiveFormat f) { return f == ArchiveFormat::kodr ? "KODR" : "QURN"; }

// Size of the fixed part of an entry header. The path comes after it and is not counted, so a
// record is this size plus the path length plus the stored bytes.
uint64_t header_size(ArchiveFormat f) {
  return f == ArchiveFormat::kodr ? kKodrEntryHeaderSize : kQurnEntryHeaderSize;
}

// Fits messages that name the path first. The open failure has its text before the path, so its
// test spells the line out.
std::string message(const std::string& path, const char* text) {
  return std::string(program_name()) + ": " + path + text;
}

// These tails follow the path directly, hence the leading space and the final newline; the
// comparison is exact, so both matter.
const char kTrailing[] = " has trailing bytes after the end marker\n";
const char kCorrupt[] = " is truncated or has a corrupt entry header\n";
const char kTruncated[] = " is truncated\n";

// Sets path and data and leaves the writer's defaults elsewhere, so a test that sets one more
// field changes just that. Both strings are copied by length, so NUL bytes inside them survive.
WriterEntry file_entry(const std::string& path, const std::string& data) {
  WriterEntry e;
  e.path = path;
  e.data = bytes_of(data);
  return e;
}

// The entries are taken by value and moved into the plan; left out, they give an archive with no
// entries.
ArchivePlan archive_of(ArchiveFormat f, std::vector<WriterEntry> entries = {}) {
  ArchivePlan plan;
  plan.format = f;
  plan.entries = std::move(entries);
  return plan;
}

// Scans the archive and checks a failure with exactly `text` on stderr.
void expect_scan_fails(ArchiveFormat f, const std::vector<uint8_t>& bytes, const char* text) {
  // The file is made here and kept until the end of the function because the expected message
  // contains its path.
  TempFile file(bytes);
  ScanResult r = scan_file(f, file.c_str());
  EXPECT_EQ(r.rc, -1);
  // Equality, not a substring search: a second message or a missing newline fails too.
  EXPECT_EQ(r.err, message(file.path(), text));
  // A failed scan must hand back an index with nothing in it, even when entries before the fault
  // were good.
  EXPECT_EQ(r.index.count, 0u);
  EXPECT_EQ(r.index.capacity, 0u);
  EXPECT_TRUE(r.index.entries.empty());
}

TEST(Scan, EmptyArchiveIsHeaderAndEndMarker) {
  for (ArchiveFormat f : kFormats) {
    SCOPED_TRACE(format_name(f));
    ArchivePlan plan = archive_of(f);
    // Four different bytes, so a swapped or dropped byte of aux would change the value read back.
    plan.aux = 0xA1B2C3D4u;
    const std::vector<uint8_t> bytes = write_archive(plan);
    // 16 bytes of file header and 2 bytes of end marker.
    ASSERT_EQ(bytes.size(), 18u);
    ScanResult r = scan_bytes(f, bytes);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // end_offset is where the end marker starts, here right behind the file header; archive_size
    // counts the marker as well.
    EXPECT_EQ(r.info.end_offset, 16u);
    EXPECT_EQ(r.info.archive_size, 18u);
    EXPECT_EQ(r.info.version, f == ArchiveFormat::kodr ? 1 : 5);
    EXPECT_EQ(r.info.aux, 0xA1B2C3D4u);
    EXPECT_EQ(r.index.count, 0u);
  }
}

// How the end of the archive can go wrong, with the message each gives.
TEST(Scan, EndOfArchiveFaults) {
  struct Case {
    const char* name;
    // Called on a plan that already holds dir/a.txt with the five bytes "hello", so entries[0]
    // exists and its true stored size is 5.
    std::function<void(ArchivePlan&)> damage;
    const char* text;  // nullptr: the scan succeeds
  };
  // The message depends on how far a wrong stored size leads. 105 instead of 5 lands 98 bytes past
  // the end of the file, since 5 data bytes and 2 marker bytes are really there, and gives
  // kCorrupt. 2^63 - 1 still fits a signed 64-bit offset by itself, but not once added to the
  // position behind the header; that and UINT64_MAX give kTruncated.
  const Case cases[] = {
      {"intact", [](ArchivePlan&) {}, nullptr},
      {"one byte after the end marker", [](ArchivePlan& s) { s.trailing = {0}; }, kTrailing},
      {"two zero bytes after the end marker", [](ArchivePlan& s) { s.trailing = {0, 0}; },
       kTrailing},
      {"no end marker", [](ArchivePlan& s) { s.end_marker = false; }, kCorrupt},
      {"last byte cut", [](ArchivePlan& s) { s.cut_bytes = 1; }, kCorrupt},
      {"cut inside the last entry header",
       [](ArchivePlan& s) {
         s.end_marker = false;
         // No data and a one-byte path make this record one byte longer than its header, so a cut
         // of 70 takes the path byte and the last 69 header bytes.
         s.entries.push_back(file_entry("x", ""));
         s.cut_bytes = 70;
       },
       kCorrupt},
      {"stored size beyond the end of the file",
       [](ArchivePlan& s) { s.entries[0].stored_size_field = 5 + 100; }, kCorrupt},
      {"stored size two short, landing on zero bytes",
       [](ArchivePlan& s) {
         // The scan steps over "abc" and finds the two zero data bytes where the next header would
         // be, which read as the end marker. The real marker behind them then counts as trailing
         // bytes. The length 5 is needed to keep the zeros in the string.
         s.entries[0].data = bytes_of(std::string("abc\0\0", 5));
         s.entries[0].stored_size_field = 3;
       },
       kTrailing},
      {"stored size beyond any file position",
       [](ArchivePlan& s) { s.entries[0].stored_size_field = UINT64_MAX; }, kTruncated},
      {"stored size one below 2^63",
       [](ArchivePlan& s) { s.entries[0].stored_size_field = (uint64_t{1} << 63) - 1; },
       kTruncated},
  };
  for (ArchiveFormat f : kFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(format_name(f)) + ": " + c.name);
      ArchivePlan plan = archive_of(f, {file_entry("dir/a.txt", "hello")});
      c.damage(plan);
      const std::vector<uint8_t> bytes = write_archive(plan);
      if (c.text) {
        expect_scan_fails(f, bytes, c.text);
      } else {
        ScanResult r = scan_bytes(f, bytes);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.info.end_offset, bytes.size() - 2);
      }
    }
  }
}

// Any byte of the entry header changed without updating its CRC-32,
// including the CRC bytes themselves.
TEST(Scan, EveryHeaderByteIsCoveredByTheHeaderCrc) {
  for (ArchiveFormat f : kFormats) {
    std::vector<WrittenEntry> written;
    const std::vector<uint8_t> good =
        write_archive(archive_of(f, {file_entry("a", "payload")}), &written);
    // Stops at the end of the fixed header; the path byte behind it is left alone.
    for (uint64_t i = 0; i < header_size(f); ++i) {
      SCOPED_TRACE(std::string(format_name(f)) + ": header byte " + std::to_string(i));
      std::vector<uint8_t> bad = good;
      // On the low byte of path_len this makes 1 into 17, while just 10 bytes (path, payload, end
      // marker) follow the header, so that case ends in the same message whichever check comes
      // first. A path_len of 0 could pass for an end marker instead.
      bad[written[0].header_offset + i] ^= 0x10;  // never turns path_len 1 into 0
      expect_scan_fails(f, bad, kCorrupt);
    }
    // The reverse case: the fields keep good values and the stored CRC is the wrong part.
    WriterEntry e = file_entry("a", "payload");
    e.bad_header_crc = true;
    expect_scan_fails(f, write_archive(archive_of(f, {e})), kCorrupt);
  }
}

// Field ranges, BCH code rules and path rules, each by one header change.
TEST(Scan, EntryFieldChecks) {
  struct Case {
    const char* name;
    ArchiveFormat format;
    std::function<void(WriterEntry&)> set;
    // When false, the scan must fail with exactly kCorrupt, the one message for all these field
    // and path faults.
    bool accepted;
  };
  // Makes one case per format under the same name; the trace in the loop below adds the format to
  // tell them apart.
  const auto both = [](const char* name, std::function<void(WriterEntry&)> set, bool ok) {
    return std::vector<Case>{{name, ArchiveFormat::kodr, set, ok},
                             {name, ArchiveFormat::qurn, set, ok}};
  };
  // The inner lambda copies code because it is called long after bch has returned; a reference
  // would dangle.
  const auto bch = [](uint16_t code) {
    return [code](WriterEntry& e) {
      e.flags_field = kFlagBch;
      e.bch_code_field = code;
    };
  };
  // With the BCH flag clear the formats differ: KODR refuses a code of 1, while QURN ignores the
  // field and takes even 0xffff.
  const auto no_bch = [](uint16_t code) {
    return [code](WriterEntry& e) {
      e.flags_field = 0;
      e.bch_code_field = code;
    };
  };
  // Takes a std::string, not a char pointer, so that paths with a NUL inside arrive whole.
  const auto path = [](std::string p) { return [p](WriterEntry& e) { e.path = p; }; };
  std::vector<Case> cases;
  const auto add = [&](std::vector<Case> more) { cases.insert(cases.end(), more.begin(), more.end()); };
  // 9 is the highest value accepted and 10 the first refused; 255 is the top of the byte.
  add(both("compression 9", [](WriterEntry& e) { e.compression_field = 9; }, true));
  add(both("compression 10", [](WriterEntry& e) { e.compression_field = 10; }, false));
  add(both("compression 255", [](WriterEntry& e) { e.compression_field = 255; }, false));
  // With the flag set, 0 and 83 lie just outside the accepted codes and 1 and 82 just inside.
  add(both("BCH flag, code 0", bch(0), false));
  add(both("BCH flag, code 1", bch(1), true));
  add(both("BCH flag, code 82", bch(82), true));
  add(both("BCH flag, code 83", bch(83), false));
  add(both("BCH flag, code 256", bch(256), false));
  // 0xF9 is 11111001 in binary: bits 1 and 2 stay clear, the other six are set, and the entry is
  // still taken.
  add(both("unknown flag bits ignored", [](WriterEntry& e) { e.flags_field = 0xF9; }, true));
  // A ".." component is refused at the start, in the middle, at the end and alone, and so is a
  // leading slash.
  add(both("path ../x", path("../x"), false));
  add(both("path /abs", path("/abs"), false));
  add(both("path a/../b", path("a/../b"), false));
  add(both("path a/..", path("a/.."), false));
  add(both("path ..", path(".."), false));
  // These components contain two dots but are not equal to "..", so a plain search for ".." in the
  // path would be too strict.
  add(both("path ..a/b..", path("..a/b.."), true));
  // Empty and "." components and a trailing slash pass, and the index keeps the path as written,
  // not tidied.
  add(both("path a//./b/", path("a//./b/"), true));
  // The path is text up to its first NUL byte: that text is what is judged.
  add(both("path ..\\0x", path(std::string("..\0x", 4)), false));
  // Length 5 keeps the NUL and the "/.." behind it. The text judged is "a", so this one passes,
  // while the case above is judged as ".." and fails.
  add(both("path a\\0/..", path(std::string("a\0/..", 5)), true));
  // rs_level is tried for KODR alone, with 4 as the last value accepted.
  cases.push_back({"rs_level 4", ArchiveFormat::kodr, [](WriterEntry& e) { e.rs_level_field = 4; }, true});
  cases.push_back({"rs_level 5", ArchiveFormat::kodr, [](WriterEntry& e) { e.rs_level_field = 5; }, false});
  cases.push_back({"no BCH flag, code 1", ArchiveFormat::kodr, no_bch(1), false});
  cases.push_back({"no BCH flag, code 0xffff", ArchiveFormat::qurn, no_bch(0xffff), true});
  cases.push_back({"no BCH flag, code 83", ArchiveFormat::qurn, no_bch(83), true});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(format_name(c.format)) + ": " + c.name);
    // Starts from an entry that would pass, so a refusal can come just from the change made by
    // set.
    WriterEntry e = file_entry("ok/name", "data");
    c.set(e);
    const std::vector<uint8_t> bytes = write_archive(archive_of(c.format, {e}));
    if (c.accepted) {
      ScanResult r = scan_bytes(c.format, bytes);
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.err, "");
      ASSERT_EQ(r.index.count, 1u);
      // c_str() cuts the expected path at its first NUL, as the scan does: "a\0/.." is indexed as
      // "a".
      EXPECT_EQ(r.index.entries[0].path, std::string(e.path.c_str()));
    } else {
      expect_scan_fails(c.format, bytes, kCorrupt);
    }
  }
}

// The smallest record there is: a path_len of 0 is not an entry header, so the path needs at least
// one byte.
TEST(Scan, RecordOfOneBytePathAndNoStoredBytes) {
  for (ArchiveFormat f : kFormats) {
    SCOPED_TRACE(format_name(f));
    const std::vector<uint8_t> bytes = write_archive(archive_of(f, {file_entry("a", "")}));
    ASSERT_EQ(bytes.size(), 16 + header_size(f) + 1 + 2);
    ScanResult r = scan_bytes(f, bytes);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.index.count, 1u);
    EXPECT_EQ(r.index.entries[0].offset, 16u);
    EXPECT_EQ(r.index.entries[0].record_size, header_size(f) + 1);
    EXPECT_EQ(r.info.end_offset, 16 + header_size(f) + 1);
  }
}

// Offsets, record sizes, directory flags and paths of many records, across
// the growth of the index from 64 entries.
TEST(Scan, IndexRecordsEveryEntryAndGrowsByDoubling) {
  for (ArchiveFormat f : kFormats) {
    // 64 entries fill the first allocation exactly, 65 force one doubling to 128, and 129 a second
    // one to 256.
    for (size_t n : {64u, 65u, 129u}) {
      SCOPED_TRACE(std::string(format_name(f)) + ": " + std::to_string(n) + " entries");
      ArchivePlan plan = archive_of(f);
      for (size_t i = 0; i < n; ++i) {
        // Entries 3, 8, 13 and so on are directories, so is_dir has to be right per entry and not
        // just once.
        if (i % 5 == 3) {
          WriterEntry d;
          d.path = numbered("d", i);
          d.is_dir = true;
          plan.entries.push_back(d);
        } else {
          // Data lengths run from 0 to 6 and path lengths grow with the digits of i, so a wrong
          // step over one record shifts the offsets after it.
          plan.entries.push_back(file_entry(numbered("f/", i), std::string(i % 7, 'x')));
        }
      }
      std::vector<WrittenEntry> written;
      const std::vector<uint8_t> bytes = write_archive(plan, &written);
      ScanResult r = scan_bytes(f, bytes);
      ASSERT_EQ(r.rc, 0) << r.err;
      ASSERT_EQ(r.index.count, n);
      ASSERT_EQ(r.index.entries.size(), n);
      // capacity follows the doubling, while entries.size() above equals count and not capacity.
      EXPECT_EQ(r.index.capacity, n <= 64 ? 64u : n <= 128 ? 128u : 256u);
      for (size_t i = 0; i < n; ++i) {
        const ArchiveIndexEntry& x = r.index.entries[i];
        EXPECT_EQ(x.path, plan.entries[i].path);
        EXPECT_EQ(x.offset, written[i].header_offset);
        // Uses the stored size reported by the writer, which is what takes up room in the file,
        // rather than the length of the data.
        EXPECT_EQ(x.record_size, header_size(f) + plan.entries[i].path.size() +
                                     written[i].stored_size);
        EXPECT_EQ(x.is_dir, plan.entries[i].is_dir ? 1 : 0);
      }
      EXPECT_EQ(r.info.end_offset, bytes.size() - 2);
      // Freeing must also reset the counters, leaving the same empty state that a failed scan
      // leaves.
      free_archive_index(r.index);
      EXPECT_EQ(r.index.count, 0u);
      EXPECT_EQ(r.index.capacity, 0u);
      EXPECT_TRUE(r.index.entries.empty());
    }
  }
}

TEST(Scan, MissingFileCannotBeOpened) {
  for (ArchiveFormat f : kFormats) {
    SCOPED_TRACE(format_name(f));
    // The parent directory is missing too, so opening fails with the system's text for a file that
    // does not exist.
    const std::string path = "/nonexistent-qdr-dir/archive";
    ScanResult r = scan_file(f, path.c_str());
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, std::string(program_name()) + ": cannot open " + path +
                         ": No such file or directory\n");
  }
}

// A complete archive without entries: magic in bytes 0 to 3, version in byte 4, zeros up to byte
// 15, then the end marker. With nothing else wrong, the result hangs on magic and version. magic
// must have at least four characters.
std::vector<uint8_t> file_header(const char* magic, uint8_t version) {
  std::vector<uint8_t> h(16, 0);
  std::copy(magic, magic + 4, h.begin());
  h[4] = version;
  h.push_back(0);  // end marker
  h.push_back(0);
  return h;
}

// Meant for n below the size; a larger n would append zero bytes.
std::vector<uint8_t> first_bytes(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

TEST(Scan, KodrFileHeaderFaults) {
  const char* bad = " is not an ko_dr archive (bad magic/version)\n";
  expect_scan_fails(ArchiveFormat::kodr, file_header("KODR", 2), bad);
  expect_scan_fails(ArchiveFormat::kodr, file_header("KODR", 0), bad);
  // Version 1 is right for KODR here, so the magic alone causes the refusal; the next case shows
  // that letter case counts.
  expect_scan_fails(ArchiveFormat::kodr, file_header("QURN", 1), bad);
  expect_scan_fails(ArchiveFormat::kodr, file_header("kODR", 1), bad);
  // Magic and version are intact in both cut files, yet even one missing byte out of 16 refuses
  // the header.
  expect_scan_fails(ArchiveFormat::kodr, first_bytes(file_header("KODR", 1), 10), bad);
  expect_scan_fails(ArchiveFormat::kodr, first_bytes(file_header("KODR", 1), 15), bad);
  expect_scan_fails(ArchiveFormat::kodr, {}, bad);
  // Reserved header bytes are not checked.
  std::vector<uint8_t> reserved = file_header("KODR", 1);
  // Byte 5 comes right after the version and byte 15 is the last of the header.
  reserved[5] = 0xff;
  reserved[15] = 0xff;
  EXPECT_EQ(scan_bytes(ArchiveFormat::kodr, reserved).rc, 0);
}

TEST(Scan, QurnFileHeaderFaults) {
  const char* bad = " is not an quarn archive (bad magic/version)\n";
  expect_scan_fails(ArchiveFormat::qurn, file_header("KODR", 5), bad);
  expect_scan_fails(ArchiveFormat::qurn, first_bytes(file_header("QURN", 5), 12), bad);
  // A header cut short gets the general message even when its version byte says 4, so the advice
  // on v4 archives needs a full header.
  expect_scan_fails(ArchiveFormat::qurn, first_bytes(file_header("QURN", 4), 12), bad);
  expect_scan_fails(ArchiveFormat::qurn, {}, bad);
  expect_scan_fails(ArchiveFormat::qurn, file_header("QURN", 4),
                    " is an QURN v4 archive, which predates the CRC16 migration (v5); re-create "
                    "it with quarn -c -- it cannot be read by this version\n");
  expect_scan_fails(ArchiveFormat::qurn, file_header("QURN", 6),
                    " is an QURN archive of unsupported version 6 (this version reads v5 only)\n");
  // The top value of the byte must be printed as 255, not as a negative number.
  expect_scan_fails(ArchiveFormat::qurn, file_header("QURN", 255),
                    " is an QURN archive of unsupported version 255 (this version reads v5 only)\n");
  // Version 1 is good for KODR but not for QURN.
  expect_scan_fails(ArchiveFormat::qurn, file_header("QURN", 1),
                    " is an QURN archive of unsupported version 1 (this version reads v5 only)\n");
  std::vector<uint8_t> reserved = file_header("QURN", 5);
  reserved[5] = 0xff;
  reserved[10] = 0xff;
  EXPECT_EQ(scan_bytes(ArchiveFormat::qurn, reserved).rc, 0);
}

// A fault in a later entry frees the records the scan had already made.
TEST(Scan, FaultAfterGoodEntriesLeavesNoIndex) {
  for (ArchiveFormat f : kFormats) {
    SCOPED_TRACE(format_name(f));
    ArchivePlan plan = archive_of(f);
    // The first 69 entries are good, so the index has already grown past 64 when the last path is
    // refused.
    for (int i = 0; i < 70; ++i) plan.entries.push_back(file_entry(numbered("f", static_cast<size_t>(i)), "x"));
    plan.entries.back().path = "../escape";
    expect_scan_fails(f, write_archive(plan), kCorrupt);
  }
}

}  // namespace
