// quote_name: what a stored name looks like on a terminal.
#include <gtest/gtest.h>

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
      // Bytes from 0x80 up (UTF-8 or not) are left as they are.
      {"caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_name(c.name), c.shown) << c.shown;
}

}  // namespace
