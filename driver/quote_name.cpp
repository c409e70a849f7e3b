// Stored names on a terminal: a name from an archive may hold any byte, and
// a raw newline or escape sequence would forge report lines or drive the
// terminal. Control bytes and DEL become C escapes, as tar prints member
// names by default; a backslash is doubled so the quoting stays unambiguous.
#include <string>
#include <string_view>

#include "driver/driver.h"

std::string quote_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const char* esc = nullptr;
    switch (c) {
      case '\a': esc = "\\a"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\v': esc = "\\v"; break;
      case '\\': esc = "\\\\"; break;
      default: break;
    }
    if (esc) {
      out += esc;
    } else if (c < 0x20 || c == 0x7f) {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += ch;
    }
  }
  return out;
}
