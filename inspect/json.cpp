// Stored names as JSON strings, with escapes that keep every byte recoverable
// and let no control byte (C0, DEL or C1) through raw.
#include <cstdio>

#include "base/messages.h"
#include "inspect/inspect.h"

namespace {

void append_u_escape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

}  // namespace

std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const unsigned c = static_cast<unsigned char>(bytes[i]);
    const size_t len = utf8_length(bytes, i);
    if (len == 0) {
      append_u_escape(out, 0xdc00 + c);
      ++i;
      continue;
    }
    if (is_encoded_c1(bytes, i)) {
      append_u_escape(out, static_cast<unsigned char>(bytes[i + 1]));  // U+0080..U+009F
    } else if (len > 1) {
      out.append(bytes.substr(i, len));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      append_u_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    i += len;
  }
  out += '"';
  return out;
}
