// Process-wide program name and the one helper that writes error messages,
// so every message carries the "<program>: " prefix.
#include "base/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/progress.h"

namespace {

std::string& name_storage() {
  static std::string name = "quarn_deep_repair";
  return name;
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
  progress_clear();
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void fatal_out_of_memory() {
  progress_clear();
  std::fprintf(stderr, "%s: out of memory\n", program_name());
  std::exit(2);
}
