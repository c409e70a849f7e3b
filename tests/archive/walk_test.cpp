// The entry walk and the format choice: both policies over the same damaged
// archives, event by event, and the magic-to-format table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/temp_files.h"

namespace {

using qdr_test::TempFile;

// Walks whole archives entry by entry and compares the events, written as short strings, with the
// list expected for each policy. The writer makes the bytes, walk_all steps an ArchiveWalk over
// them until its end event, and describe turns each event into text; expand puts the real offsets
// into the expected strings, since these are known only after writing. The remaining tests check
// the fields of an entry event directly, then the choice of format from the first bytes and the
// check of the file header.
std::string describe(const WalkEvent& ev) {
  switch (ev.kind) {
    case WalkEvent::entry:
      return "entry " + std::to_string(ev.offset) + " " + ev.header.path +
             (ev.truncated ? " truncated" : "");
    case WalkEvent::skipped:
      return "skipped " + std::to_string(ev.range.offset) + "-" + std::to_string(ev.range.end) +
             " " + ev.range.reason;
    case WalkEvent::damaged: return "damaged " + std::to_string(ev.offset);
    case WalkEvent::end: break;
  }
  return ev.trailing ? "end trailing" : "end";
}

std::vector<std::string> walk_all(const std::vector<uint8_t>& bytes, const EntryFormat& format,
                                  WalkPolicy policy) {
  TempFile file(bytes);
  FILE* f = std::fopen(file.c_str(), "rb");
  std::vector<std::string> out;
  ArchiveWalk w;
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_EQ(walk_start(w, f, format, policy), 0);
  EXPECT_EQ(w.size, bytes.size());
  // Bounds a walk that never reaches its end event; the longest list expected has five events, so
  // 20 is ample.
  for (int guard = 0; guard < 20; ++guard) {
    // A new event for each step, so no field from the step before can show up in the text.
    WalkEvent ev;
    if (walk_next(w, ev) != 0) {
      // No expected list contains this string, so a read error makes the comparison fail.
      out.push_back("read error");
      break;
    }
    out.push_back(describe(ev));
    if (ev.kind == WalkEvent::end) break;
  }
  std::fclose(f);
  return out;
}

WriterEntry file(const std::string& path, const std::string& text) {
  WriterEntry e;
  e.path = path;
  e.data.assign(text.begin(), text.end());
  return e;
}

// What the two policies give on one archive; `b` and `c` stand for the header
// offsets of the second and third entries, `E` for the end marker's, `S`
// for the file size.
struct WalkCase {
  // One kind of damage with the events expected under WalkPolicy::stop and WalkPolicy::resync.
  // damage is a plain function pointer, so the lambdas in the table cannot capture anything.
  const char* name;
  void (*damage)(ArchivePlan&);
  std::vector<std::string> stop, resync;
};

// Replaces the marks {a}, {b}, {c}, {E} and {S} by numbers: with w[1] at offset 105, "damaged {b}"
// becomes "damaged 105". Reads w[0] to w[2], so the archive must have at least three entries.
std::string expand(std::string s, const std::vector<WrittenEntry>& w, uint64_t end_marker,
                   uint64_t size) {
  const std::pair<char, uint64_t> subs[] = {
      {'a', w[0].header_offset}, {'b', w[1].header_offset}, {'c', w[2].header_offset},
      {'E', end_marker}, {'S', size}};
  for (const auto& [key, value] : subs) {
    const std::string k = std::string("{") + key + "}";
    // Searches again from the start after each replacement and still ends, because the digits put
    // in contain no braces.
    for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), std::to_string(value));
  }
  return s;
}

// On a bad second entry, stop reports it as damaged and ends, while resync reports the range up to
// the third header with a reason and goes on from there. Bytes after the end marker are a flag on
// the end event under stop, but under resync a skipped range that begins at the marker itself,
// followed by a plain end. A cut of 4 takes the marker and the last 2 data bytes, which both
// policies report as a truncated entry.
const WalkCase kWalkCases[] = {
    {"intact", [](ArchivePlan&) {},
     {"entry {a} one", "entry {b} two", "entry {c} three", "end"},
     {"entry {a} one", "entry {b} two", "entry {c} three", "end"}},
    {"second header damaged", [](ArchivePlan& p) { p.entries[1].header_damage.push_back({20, 1}); },
     {"entry {a} one", "damaged {b}", "end"},
     {"entry {a} one", "skipped {b}-{c} header", "entry {c} three", "end"}},
    {"unsafe stored path", [](ArchivePlan& p) { p.entries[1].path = "../up"; },
     {"entry {a} one", "damaged {b}", "end"},
     {"entry {a} one", "skipped {b}-{c} unsafe-path", "entry {c} three", "end"}},
    {"absolute stored path", [](ArchivePlan& p) { p.entries[1].path = "/abs"; },
     {"entry {a} one", "damaged {b}", "end"},
     {"entry {a} one", "skipped {b}-{c} unsafe-path", "entry {c} three", "end"}},
    {"bytes after the end marker", [](ArchivePlan& p) { p.trailing = {7, 7, 7}; },
     {"entry {a} one", "entry {b} two", "entry {c} three", "end trailing"},
     {"entry {a} one", "entry {b} two", "entry {c} three", "skipped {E}-{S} trailing", "end"}},
    {"last entry cut short", [](ArchivePlan& p) { p.cut_bytes = 4; },
     {"entry {a} one", "entry {b} two", "entry {c} three truncated", "end"},
     {"entry {a} one", "entry {b} two", "entry {c} three truncated", "end"}},
};

TEST(ArchiveWalk, PoliciesPartOnlyWhereTheArchiveIsDamaged) {
  for (const EntryFormat* format : {&kQurnFormat, &kKodrFormat}) {
    for (const WalkCase& c : kWalkCases) {
      SCOPED_TRACE(std::string(format->name) + ": " + c.name);
      ArchivePlan plan;
      plan.format = format == &kKodrFormat ? ArchiveFormat::kodr : ArchiveFormat::qurn;
      // Three entries, so the damaged middle one has a good one before it and a good one to resume
      // at.
      plan.entries = {file("one", "first\n"), file("two", "second file\n"), file("three", "third!\n")};
      // Must come before write_archive, so that the reported offsets belong to the damaged layout:
      // the path "../up" is two bytes longer than "two" and moves the third header by two.
      c.damage(plan);
      std::vector<WrittenEntry> w;
      const std::vector<uint8_t> bytes = write_archive(plan, &w);
      // Worked out from the third entry and not as size minus 2, which would be wrong for the
      // archives with trailing or cut bytes.
      const uint64_t end_marker = w[2].stored_offset + w[2].stored_size;
      std::vector<std::string> stop, resync;
      for (const std::string& s : c.stop) stop.push_back(expand(s, w, end_marker, bytes.size()));
      for (const std::string& s : c.resync) resync.push_back(expand(s, w, end_marker, bytes.size()));
      EXPECT_EQ(walk_all(bytes, *format, WalkPolicy::stop), stop);
      EXPECT_EQ(walk_all(bytes, *format, WalkPolicy::resync), resync);
    }
  }
}

// An entry's StoredEntry part is filled by the reader, with the offset of its
// stored bytes, so the engine can be handed the header as it is.
TEST(ArchiveWalk, EntryCarriesWhereItsStoredBytesAre) {
  // Leaves the format at the plan's default, which has to be QURN because the walk below reads
  // with kQurnFormat.
  ArchivePlan plan;
  plan.entries = {file("one", "first\n"), file("two", "second file\n")};
  // Only the second entry gets BCH, so has_bch must change from one event to the next.
  plan.entries[1].bch_code = 20;
  std::vector<WrittenEntry> w;
  const std::vector<uint8_t> bytes = write_archive(plan, &w);
  TempFile tmp(bytes);
  FILE* f = std::fopen(tmp.c_str(), "rb");
  ArchiveWalk walk;
  ASSERT_EQ(walk_start(walk, f, kQurnFormat, WalkPolicy::stop), 0);
  for (size_t i = 0; i < 2; ++i) {
    WalkEvent ev;
    ASSERT_EQ(walk_next(walk, ev), 0);
    ASSERT_EQ(ev.kind, WalkEvent::entry);
    // header.offset points at the stored bytes, unlike ev.offset, which is the position of the
    // entry header.
    EXPECT_EQ(ev.header.offset, w[i].stored_offset) << i;
    EXPECT_EQ(ev.header.stored_size, w[i].stored_size) << i;
    EXPECT_EQ(ev.header.payload_size, w[i].payload_size) << i;
    EXPECT_EQ(ev.header.has_bch, i == 1) << i;
  }
  std::fclose(f);
}

TEST(FormatChoice, MagicNamesTheFormat) {
  const struct {
    std::string bytes;
    int rc;
    // Null in the failing cases, so it may be read only after rc has been compared with 0.
    const char* name;  // when rc is 0
  } cases[] = {
      {"QURN\5rest", 0, "qurn"}, {"KODR\1rest", 0, "kodr"}, {"KODR", 0, "kodr"},
      {"QUR", kDetectShort, nullptr}, {"", kDetectShort, nullptr},
      {"qurn\5rest", kDetectUnknown, nullptr}, {"NRUQ", kDetectUnknown, nullptr},
  };
  // Four bytes decide: "KODR" alone is enough, three bytes are too short rather than unknown, and
  // lower-case or reversed letters are unknown.
  for (const auto& c : cases) {
    TempFile tmp(qdr_test::bytes_of(c.bytes));
    FILE* f = std::fopen(tmp.c_str(), "rb");
    const EntryFormat* format = nullptr;
    EXPECT_EQ(detect_format(f, &format), c.rc) << c.bytes;
    if (c.rc == 0) {
      // Stops the test here on null, since the next line reads through the pointer.
      ASSERT_NE(format, nullptr) << c.bytes;
      EXPECT_STREQ(format->name, c.name) << c.bytes;
      // The same object, not just an equal name, must come back from both lookups, so formats can
      // be compared by address as the policy test does.
      EXPECT_EQ(format_named(c.name), format) << c.bytes;
    }
    std::fclose(f);
  }
  // Names match exactly: the upper-case magic, an empty name and a trailing space find nothing.
  for (const char* name : {"QURN", "", "zip", "kodr "}) EXPECT_EQ(format_named(name), nullptr) << name;
}

// The file header check behind the format's magic: version 1 for KODR, 5 for
// QURN; the magic of the other format is refused too.
TEST(FormatChoice, FileHeaderCheckTakesTheVersion) {
  const struct {
    ArchiveFormat written;
    uint8_t version;
    // The format whose check is run, which need not be the one written: the last case gives a
    // valid QURN v5 header to the KODR check.
    const EntryFormat* read_as;
    int rc;
  } cases[] = {
      {ArchiveFormat::qurn, 5, &kQurnFormat, 0}, {ArchiveFormat::qurn, 4, &kQurnFormat, -1},
      {ArchiveFormat::kodr, 1, &kKodrFormat, 0}, {ArchiveFormat::kodr, 2, &kKodrFormat, -1},
      {ArchiveFormat::qurn, 5, &kKodrFormat, -1},
  };
  for (const auto& c : cases) {
    ArchivePlan plan;
    plan.format = c.written;
    plan.version = c.version;
    TempFile tmp(write_archive(plan));
    FILE* f = std::fopen(tmp.c_str(), "rb");
    // The version is turned into an int for the failure text because a uint8_t would be printed as
    // a character.
    EXPECT_EQ(check_file_header(f, *c.read_as), c.rc)
        << c.read_as->name << " reading version " << int{c.version};
    std::fclose(f);
  }
}

}  // namespace
