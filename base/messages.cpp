// Process-wide program name and the one helper that writes error messages,
// so every message carries the "<program>: " prefix.
#include "base/messages.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/progress.h"

namespace {

void octal_escape(std::string& out, unsigned char c) {
  out += '\\';
  out += static_cast<char>('0' + (c >> 6));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}

const char* named_escape(unsigned char c) {
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: return nullptr;
  }
}

std::string& name_storage() {
  static std::string name = "quarn_deep_repair";
  return name;
}

}  // namespace

size_t utf8_length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  }
  if (n == 0 || s.size() - i < n || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  return n;
}

bool is_encoded_c1(std::string_view s, size_t i) {
  return s.size() - i >= 2 && static_cast<unsigned char>(s[i]) == 0xc2 &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

std::string escape_controls(std::string_view text, bool double_backslash) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (const char* esc = named_escape(c))
        out += esc;
      else if (c < 0x20 || c == 0x7f)
        octal_escape(out, c);
      else if (c == '\\' && double_backslash)
        out += "\\\\";
      else
        out += text[i];
      ++i;
      continue;
    }
    const size_t n = utf8_length(text, i);
    if (n == 0) {  // a lone byte: a C1 control on an 8-bit terminal up to 0x9f
      if (c <= 0x9f)
        octal_escape(out, c);
      else
        out += text[i];
      ++i;
    } else if (is_encoded_c1(text, i)) {
      octal_escape(out, c);
      octal_escape(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

namespace {

// The final newline ends the message; any other control byte came from a
// name or a system text and is escaped. One write, after the progress line
// is cleared.
void write_message(std::string text) {
  const bool newline = !text.empty() && text.back() == '\n';
  if (newline) text.pop_back();
  text = escape_controls(text, false);
  if (newline) text += '\n';
  progress_clear();
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void set_program_name(const char* name) {
  if (name) name_storage() = name;
}

const char* program_name() { return name_storage().c_str(); }

// The message is formatted first and written with one call, so a message is
// never split by output of another stream.
void print_error(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string text = program_name();
  text += ": ";
  if (static_cast<size_t>(n) < sizeof buf) {
    text.append(buf, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    text += big;
  }
  write_message(std::move(text));
}

int getopt_long_escaped(int argc, char** argv, const char* shortopts, const option* longopts) {
  // The scanner writes through the stderr variable; for the one call it
  // points at a memory stream, and whatever it wrote goes out escaped.
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  if (!mem) return getopt_long(argc, argv, shortopts, longopts, nullptr);
  FILE* const saved = stderr;
  stderr = mem;
  const int c = getopt_long(argc, argv, shortopts, longopts, nullptr);
  stderr = saved;
  std::fclose(mem);
  if (len > 0) {
    // One diagnostic per call, ending in a newline.
    write_message(std::string(buf, len));
  }
  std::free(buf);
  return c;
}

void fatal_out_of_memory() {
  progress_clear();
  std::fprintf(stderr, "%s: out of memory\n", program_name());
  std::exit(2);
}
