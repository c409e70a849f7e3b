// Stored names as JSON strings, with escapes that keep every byte recoverable.
#include <cstdio>

#include "inspect/inspect.h"

namespace {

void append_u_escape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes
// there are not one: overlong forms, surrogates and code points above
// U+10FFFF are refused, as a strict decoder does.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (c >= 0xc2 && c <= 0xdf) len = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((b(k) & 0xc0) != 0x80) return 0;
  return len;
}

}  // namespace

std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const unsigned c = static_cast<unsigned char>(bytes[i]);
    const size_t len = utf8_sequence(bytes, i);
    if (len == 0) {
      append_u_escape(out, 0xdc00 + c);
      ++i;
      continue;
    }
    if (len > 1) {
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
