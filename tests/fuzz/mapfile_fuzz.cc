// Rescue mapfiles: the whole input is the text of a map. A parse that
// succeeds must give ranges that are nonempty, ascending, apart (adjacent
// ones merged) and below 2^63; written back as a map of '-' blocks with
// '+' gaps, they parse to the same ranges. A parse that fails names a line
// of the input (or the one after it) with a message, and returns no range.
// The ranges cut to an entry (offset and size from the ranges themselves)
// stay inside the entry, ascending.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "payload/mapfile.h"

namespace {

constexpr uint64_t kMaxOffset = uint64_t{INT64_MAX};

std::string written_back(const std::vector<ErasedRange>& bad) {
  std::string m = "0 +\n";
  uint64_t at = 0;
  for (const ErasedRange& r : bad) {
    if (r.begin > at) m += std::to_string(at) + " " + std::to_string(r.begin - at) + " +\n";
    m += std::to_string(r.begin) + " " + std::to_string(r.end - r.begin) + " -\n";
    at = r.end;
  }
  return m;
}

void check_within(const std::vector<ErasedRange>& bad, uint64_t begin, uint64_t size) {
  uint64_t last = 0;
  for (const ErasedRange& r : erased_ranges_within(bad, begin, size)) {
    if (r.begin >= r.end || r.end > size || r.begin < last) std::abort();
    last = r.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<ErasedRange> bad = {{1, 2}};  // must be cleared either way
  MapfileError err;
  if (mapfile_parse(text, bad, err) != 0) {
    size_t lines = 1;
    for (const char c : text) lines += c == '\n';
    if (!bad.empty() || err.line < 1 || static_cast<size_t>(err.line) > lines + 1 ||
        err.message.empty())
      std::abort();
    return 0;
  }
  for (size_t i = 0; i < bad.size(); ++i) {
    if (bad[i].begin >= bad[i].end || bad[i].end > kMaxOffset) std::abort();
    if (i > 0 && bad[i].begin <= bad[i - 1].end) std::abort();  // apart, not touching
  }
  std::vector<ErasedRange> again;
  if (mapfile_parse(written_back(bad), again, err) != 0 || again.size() != bad.size()) std::abort();
  for (size_t i = 0; i < bad.size(); ++i)
    if (again[i].begin != bad[i].begin || again[i].end != bad[i].end) std::abort();
  if (!bad.empty()) {
    const ErasedRange& mid = bad[bad.size() / 2];
    check_within(bad, mid.begin + (mid.end - mid.begin) / 2, bad.back().end);
    check_within(bad, 0, UINT64_MAX);
  }
  return 0;
}
