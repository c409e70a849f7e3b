// Rescue mapfile parser: the not-read ranges of well-formed maps, and each
// kind of malformed map refused with its line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/mapfile.h"

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Turns the ranges into plain pairs, which gtest can compare and print when a check fails.
Ranges as_pairs(const std::vector<ErasedRange>& v) {
  Ranges out;
  for (const ErasedRange& r : v) out.emplace_back(r.begin, r.end);
  return out;
}

// The expected ranges may be listed block by block; the test joins the adjacent ones before
// comparing.
struct GoodCase {
  const char* name;
  const char* text;
  Ranges bad;
};

// The first line that is not a comment is the status line, so its position and status describe no
// block. In the first map the decimal 1143296 is 0x117200, the end of the block before it, so the
// blocks marked - / * ? follow one another without a gap.
const GoodCase kGood[] = {
    {"every status, hex and decimal",
     "# Mapfile. Created by a rescue run\n"
     "# current_pos  current_status  current_pass\n"
     "0x00120000     ?               1\n"
     "#      pos        size  status\n"
     "0x00000000  0x00117000  +\n"
     "0x00117000  0x00000200  -\n"
     "1143296     4096        /\n"
     "0x00118200  0x00007E00  *\n"
     "0x00120000  0x00001000  ?\n"
     "0x00121000  0x10  +\n",
     {{0x117000, 0x117200}, {0x117200, 0x118200}, {0x118200, 0x121000}}},
    {"status line without pass, CRLF and blank lines", "0 +\r\n\r\n0 10 +\r\n10 5 -\r\n",
     {{10, 15}}},
    {"gaps count as read", "0 +\n0 4 -\n100 4 *\n", {{0, 4}, {100, 104}}},
    {"a map with only the status line", "# nothing tried\n0x0 ?\n", {}},
    {"last line without newline", "0 +\n0x10 0x10 -", {{16, 32}}},
    {"uppercase hex digits and prefix", "0X0 F\n0XA 0XF -\n", {{10, 25}}},
    {"the largest end", "0 +\n0 0x7fffffffffffffff -\n", {{0, 0x7fffffffffffffffu}}},
};

TEST(Mapfile, WellFormedMapsGiveTheirNotReadRanges) {
  for (const GoodCase& c : kGood) {
    std::vector<ErasedRange> bad;
    MapfileError err;
    ASSERT_EQ(mapfile_parse(c.text, bad, err), 0) << c.name << ": line " << err.line << ": "
                                                  << err.message;
    // Adjacent not-read blocks of different statuses merge into one range.
    Ranges want;
    // Joins a range to the previous one when it starts where that ends. The three ranges of the
    // first case become the single range 0x117000 to 0x121000.
    for (const auto& r : c.bad) {
      if (!want.empty() && want.back().second == r.first) want.back().second = r.second;
      else want.push_back(r);
    }
    EXPECT_EQ(as_pairs(bad), want) << c.name;
  }
}

struct BadCase {
  const char* name;
  const char* text;
  int line;
  const char* message;
};

// Lines count from 1, and a missing status line is reported one past the last line, so two comment
// lines give 3. Positions and ends stop at 2^63 - 1: in the end case both fields are in range, but
// their sum, 2^63 + 1, is not.
const BadCase kBad[] = {
    {"empty", "", 1, "no status line (empty mapfile)"},
    {"comments only", "# a\n# b\n", 3, "no status line (empty mapfile)"},
    {"unsorted", "0 +\n0x100 0x10 +\n0 0x10 -\n", 3, "blocks not sorted by position"},
    {"overlapping", "0 +\n0 0x10 +\n0x8 0x10 -\n", 3, "block overlaps the previous one"},
    {"bad block status", "0 +\n0 16 x\n", 2, "bad status 'x' (expected one of + - * / ?)"},
    {"two-character status", "0 +\n0 16 +-\n", 2, "bad status '+-' (expected one of + - * / ?)"},
    {"bad run status", "0 Q\n", 1, "bad current_status 'Q'"},
    {"position out of range", "0 +\n0x8000000000000000 1 -\n", 2,
     "pos '0x8000000000000000' out of range"},
    {"decimal size out of range", "0 +\n0 99999999999999999999 -\n", 2,
     "size '99999999999999999999' out of range"},
    {"end out of range", "0 +\n0x7fffffffffffffff 2 -\n", 2, "block end out of range"},
    {"malformed number", "0 +\n0x1g 16 -\n", 2, "malformed pos '0x1g'"},
    {"bare prefix", "0 +\n0x 16 -\n", 2, "malformed pos '0x'"},
    {"negative size", "0 +\n0 -16 -\n", 2, "malformed size '-16'"},
    {"missing field", "0 +\n0 16\n", 2, "block line needs pos size status"},
    {"extra field", "0 +\n0 16 + 1\n", 2, "block line needs pos size status"},
    {"status line too short", "0\n", 1, "status line needs current_pos current_status [current_pass]"},
    {"NUL byte", "0 +\n0 1\0 -\n", 2, "NUL byte in a text line"},
};

// The NUL case is found by its name, so renaming it would cut its text at the NUL and test a line
// with a missing field instead. Its full text is 11 bytes: 4 for the status line and 7 for the
// block line.
TEST(Mapfile, MalformedMapsAreRefusedWithTheirLine) {
  for (const BadCase& c : kBad) {
    // The NUL case needs its full length; the others end at their terminator.
    const std::string text = std::string(c.name) == "NUL byte" ? std::string(c.text, 11)
                                                                : std::string(c.text);
    // Starts with a range in it, so the check for an empty vector shows that a refused map also
    // clears old contents.
    std::vector<ErasedRange> bad = {{1, 2}};
    MapfileError err;
    EXPECT_EQ(mapfile_parse(text, bad, err), -1) << c.name;
    EXPECT_EQ(err.line, c.line) << c.name;
    EXPECT_EQ(err.message, c.message) << c.name;
    EXPECT_TRUE(bad.empty()) << c.name << ": nothing is handed back";
  }
}

TEST(Mapfile, RangesWithinAnEntryAreClippedAndShifted) {
  // The entry covers 100 up to but not including 200. The first range lies before it, 95 to 105 is
  // clipped to 100 to 105 and shifted to 0 to 5, and 199 to 300 keeps only its first byte, 99 to
  // 100.
  const std::vector<ErasedRange> map = {{0, 10}, {95, 105}, {150, 160}, {199, 300}};
  const std::vector<ErasedRange> got = erased_ranges_within(map, 100, 100);
  EXPECT_EQ(as_pairs(got), (Ranges{{0, 5}, {50, 60}, {99, 100}}));
  // This entry covers 10 to 95. The ranges ending at 10 and starting at 95 only touch it, and as
  // ends are exclusive they contribute nothing.
  EXPECT_TRUE(erased_ranges_within(map, 10, 85).empty());
}

}  // namespace
