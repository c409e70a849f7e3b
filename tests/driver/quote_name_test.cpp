// quote_name: what a stored name looks like on a terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "driver/driver.h"

namespace {

TEST(QuoteName, Table) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"plain/path.txt", "plain/path.txt"},
      {"", ""},
      {"x: FAILED\nimportant.db", "x: FAILED\\nimportant.db"},
      {"\033[2J", "\\033[2J"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {"\a\b\f\r\v", "\\a\\b\\f\\r\\v"},
      {std::string("nul\0x", 5), "nul\\000x"},
      {"\x01\x1f\x7f", "\\001\\037\\177"},
      {" ~", " ~"},  // the printable ends stay
      // Valid UTF-8 stays, continuation bytes 0x80..0x9f included.
      {"caf\xc3\xa9 \xe2\x80\x9c\xc4\x81\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x9c\xc4\x81\xf0\x9f\x98\x80"},
      // Encoded C1 controls, U+0080..U+009F (CSI is U+009B); U+00A0 stays.
      {"\xc2\x9b" "31m", "\\302\\23331m"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\302\\200\\302\\237\xc2\xa0"},
      // Lone bytes: 0x80..0x9f are C1 controls on an 8-bit terminal, the rest stays.
      {"\x9b" "2J", "\\2332J"},
      {"\x80\x9f\xa0\xff", "\\200\\237\xa0\xff"},
      // Invalid sequences: the lead byte stays, a stray 0x80..0x9f is escaped.
      {"\xc0\x9b", "\xc0\\233"},                        // overlong ESC
      {"\xe2\x80", "\xe2\\200"},                        // cut short
      {"\xed\xa0\x80", "\xed\xa0\\200"},                 // surrogate
      {"\xf4\x90\x80\x80", "\xf4\\220\\200\\200"},     // above U+10FFFF
      {"\xe0\x9b\x80", "\xe0\\233\\200"},               // overlong 3-byte form
      {"end\xc2", "end\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_name(c.name), c.shown) << c.shown;
}

// Undoes the quoting: C escapes back to bytes.
std::string unquote(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    const char* named = "abfnrtv";
    const char* bytes = "\a\b\f\n\r\t\v";
    if (const char* at = std::strchr(named, e); at && e) {
      out += bytes[at - named];
    } else if (e == '\\') {
      out += '\\';
    } else {
      out += static_cast<char>((e - '0') * 64 + (s[i + 1] - '0') * 8 + (s[i + 2] - '0'));
      i += 2;
    }
  }
  return out;
}

// On random names the quoting is reversible, and what it prints holds no
// C0 control, no DEL and no C1 control, either as a lone byte or as UTF-8.
TEST(QuoteName, RandomNamesRoundTripWithoutControls) {
  std::mt19937 rng(19);
  const unsigned char alphabet[] = {'a', '\\', '\n', 0x1b, 0x7f, 0x80, 0x9b, 0x9f, 0xa0, 0xc2,
                                    0xc3, 0xe2, 0xed, 0xf0, 0xf4, 0x90, 0xbf, 0xff, 0x00};
  for (int round = 0; round < 20000; ++round) {
    std::string name(rng() % 12, '\0');
    for (char& ch : name) ch = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    const std::string shown = quote_name(name);
    ASSERT_EQ(unquote(shown), name) << shown;
    for (size_t i = 0; i < shown.size(); ++i) {
      const auto c = static_cast<unsigned char>(shown[i]);
      ASSERT_TRUE(c >= 0x20 && c != 0x7f) << shown;
      const auto next = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
      ASSERT_FALSE(c == 0xc2 && next >= 0x80 && next <= 0x9f) << shown;
      // A byte 0x80..0x9f survives only as a continuation byte after a lead byte.
      if (c >= 0x80 && c <= 0x9f) {
        ASSERT_GT(i, 0u) << shown;
        ASSERT_GE(static_cast<unsigned char>(shown[i - 1]), 0x80u) << shown;
      }
    }
  }
}

}  // namespace
