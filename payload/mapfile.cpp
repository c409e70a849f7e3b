// Rescue mapfile parser: line by line, each line split into fields; every
// fault names its line. See payload/mapfile.h for the format.
#include "payload/mapfile.h"

#include <algorithm>

namespace {

// Positions and sizes are file offsets: anything past the largest signed
// 64-bit offset cannot name a byte of a file.
constexpr uint64_t kMaxOffset = uint64_t{INT64_MAX};

// Carriage return counts as blank, so a file with CRLF line ends parses the same as one with LF.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The fields are views into the line, so they live only as long as the text under them. Runs of
// blanks never give an empty field, and a blank line gives an empty vector.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A hexadecimal (0x prefix) or decimal number no larger than kMaxOffset.
// 0, 1 for a malformed number, 2 for one out of range.
int parse_number(std::string_view s, uint64_t& v) {
  unsigned base = 10;
  // A bare "0x" stays decimal, so its 'x' makes it malformed.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return 1;
  v = 0;
  // An overflow is only noted and the scan goes on, so a bad character further along still reports
  // the number as malformed rather than out of range. v is meaningful only when 0 is returned.
  bool big = false;
  for (const char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return 1;
    // Tests v * base + d <= kMaxOffset without computing it, as it could wrap. In decimal, with v
    // = 922337203685477580, the digit 7 just fits and 8 does not.
    if (v > (kMaxOffset - d) / base) big = true;
    else v = v * base + d;
  }
  return big ? 2 : 0;
}

// Every accepted status but '+' counts as bad, untried areas included. On false, bad is left
// unset.
bool block_status(std::string_view s, bool& bad) {
  if (s.size() != 1) return false;
  switch (s[0]) {
    case '+': bad = false; return true;
    case '-': case '*': case '/': case '?': bad = true; return true;
    default: return false;
  }
}

// The run's state when the map was written: not tried, trimming, scraping,
// retrying, filling, generating, finished.
bool run_status(std::string_view s) {
  return s.size() == 1 && std::string_view("?*/-FG+").find(s[0]) != std::string_view::npos;
}

struct Parser {
  std::vector<ErasedRange>& bad;
  MapfileError& err;
  bool have_status = false;
  // Bounds of the previous block line, good or bad; they mean something only once any_block is
  // set.
  uint64_t last_begin = 0, last_end = 0;
  bool any_block = false;

  // Returns false so that a caller can report and reject in one return statement.
  bool fail(int line, std::string message) {
    err.line = line;
    err.message = std::move(message);
    return false;
  }

  bool number(int line, std::string_view s, const char* what, uint64_t& v) {
    const int rc = parse_number(s, v);
    if (rc == 1) return fail(line, std::string("malformed ") + what + " '" + std::string(s) + "'");
    if (rc == 2) return fail(line, std::string(what) + " '" + std::string(s) + "' out of range");
    return true;
  }

  bool status_line(int line, const std::vector<std::string_view>& f) {
    if (f.size() != 2 && f.size() != 3)
      return fail(line, "status line needs current_pos current_status [current_pass]");
    // Numbers here are checked for form and range, then dropped.
    uint64_t v = 0;
    if (!number(line, f[0], "current_pos", v)) return false;
    if (!run_status(f[1]))
      return fail(line, "bad current_status '" + std::string(f[1]) + "'");
    if (f.size() == 3 && !number(line, f[2], "current_pass", v)) return false;
    have_status = true;
    return true;
  }

  bool block_line(int line, const std::vector<std::string_view>& f) {
    if (f.size() != 3) return fail(line, "block line needs pos size status");
    uint64_t pos = 0, size = 0;
    if (!number(line, f[0], "pos", pos) || !number(line, f[1], "size", size)) return false;
    bool is_bad = false;
    if (!block_status(f[2], is_bad))
      return fail(line, "bad status '" + std::string(f[2]) + "' (expected one of + - * / ?)");
    // pos is at most kMaxOffset here, so the subtraction cannot wrap, and pos + size below cannot
    // overflow.
    if (size > kMaxOffset - pos) return fail(line, "block end out of range");
    // After a block 100 to 150, a pos of 90 is unsorted, 120 overlaps, and 150 or a later one with
    // a gap is accepted. Gaps are not recorded as bad.
    if (any_block && pos < last_begin) return fail(line, "blocks not sorted by position");
    if (any_block && pos < last_end) return fail(line, "block overlaps the previous one");
    any_block = true;
    last_begin = pos;
    last_end = pos + size;
    if (!is_bad || size == 0) return true;
    // Touching bad blocks merge whatever their statuses: 0 to 512 '-' followed by 512 to 1024 '/'
    // becomes one range, 0 to 1024. This keeps the list ascending and disjoint.
    if (!bad.empty() && bad.back().end == pos) bad.back().end = pos + size;
    else bad.push_back({pos, pos + size});
    return true;
  }
};

}  // namespace

// Returns 0 with the bad ranges, or -1 with err filled at the first fault; err is untouched on
// success.
int mapfile_parse(std::string_view text, std::vector<ErasedRange>& bad, MapfileError& err) {
  bad.clear();
  Parser ps{bad, err};
  int line = 0;
  bool ok = true;
  while (ok && !text.empty()) {
    ++line;
    const size_t nl = text.find('\n');
    const std::string_view l = text.substr(0, nl);
    // The last line may lack its newline; then all remaining text is consumed.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (l.find('\0') != std::string_view::npos) {
      ok = ps.fail(line, "NUL byte in a text line");
      break;
    }
    const std::vector<std::string_view> f = split_fields(l);
    // Skipped lines still count in the numbering. A '#' after other fields does not start a
    // comment.
    if (f.empty() || f[0][0] == '#') continue;
    // The first line that is neither blank nor a comment must be the status line; the rest are
    // blocks.
    ok = ps.have_status ? ps.block_line(line, f) : ps.status_line(line, f);
  }
  if (ok && !ps.have_status) ok = ps.fail(line + 1, "no status line (empty mapfile)");
  if (!ok) {
    // Ranges gathered before the fault are dropped, so a caller never sees a partial map.
    bad.clear();
    return -1;
  }
  return 0;
}

// Clips the map to [begin, begin + size) and rebases it to begin: ranges 100 to 200 and 300 to 400
// with begin 150 and size 200 give 0 to 50 and 150 to 200.
std::vector<ErasedRange> erased_ranges_within(const std::vector<ErasedRange>& map,
                                              uint64_t begin, uint64_t size) {
  std::vector<ErasedRange> out;
  // Saturates instead of wrapping, which would put end before begin.
  const uint64_t end = size > UINT64_MAX - begin ? UINT64_MAX : begin + size;
  // The map is ascending: start at the first range that ends after begin.
  auto it = std::upper_bound(map.begin(), map.end(), begin,
                             [](uint64_t v, const ErasedRange& r) { return v < r.end; });
  for (; it != map.end() && it->begin < end; ++it)
    out.push_back({std::max(it->begin, begin) - begin, std::min(it->end, end) - begin});
  return out;
}
