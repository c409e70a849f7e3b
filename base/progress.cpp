// The progress line on a terminal: process-wide state fed by the driver, the
// engine, the repair levels and the Chase deadline checks, drawn as
// "\r<text>\033[K" and erased as "\r\033[K". The text is cut to one column
// less than the terminal is wide, so it never wraps and one carriage return
// always reaches its start; on a narrow terminal the least useful fields go
// first, so the path stays readable.
#include "base/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/clock.h"

namespace progress_detail {
bool g_active = false;
}  // namespace progress_detail

namespace {

constexpr int kDefaultColumns = 80;
// Columns a long path keeps before the optional fields start to go.
constexpr int kNameMinColumns = 16;

struct Line {
  ProgressState state;
  double last_draw = 0;  // also the run's start, so a short run draws nothing
  bool shown = false;
};

Line g_line;

void put(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

int terminal_columns() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultColumns;
}

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Columns of the character that starts at name[from] and runs to name[to],
// erring on the wide side: a multibyte UTF-8 character counts two (it may be
// a wide one), an ASCII byte one, and a stray continuation byte one.
int char_columns(const std::string& name, size_t from, size_t to) {
  const auto first = static_cast<unsigned char>(name[from]);
  if (first >= 0xc0) return 2;
  return static_cast<int>(to - from);  // ASCII, plus any stray continuation bytes
}

// Where the character that ends at name[end] starts.
size_t char_start(const std::string& name, size_t end) {
  size_t p = end - 1;
  while (p > 0 && continuation(static_cast<unsigned char>(name[p]))) --p;
  return p;
}

int columns(const std::string& name) {
  int n = 0;
  for (size_t end = name.size(); end > 0;) {
    const size_t start = char_start(name, end);
    n += char_columns(name, start, end);
    end = start;
  }
  return n;
}

// The name, or "..." and as much of its end as fits in room columns, cut at
// the start of a character.
std::string fit_name(const std::string& name, int room) {
  if (columns(name) <= room) return name;
  size_t start = name.size();
  int used = 3;
  while (start > 0) {
    const size_t prev = char_start(name, start);
    const int w = char_columns(name, prev, start);
    if (used + w > room) break;
    used += w;
    start = prev;
  }
  std::string out("...");
  out.append(name, start, std::string::npos);
  return out;
}

void draw(double now) {
  std::string line(1, '\r');
  line += progress_text(progress_view(g_line.state, now), terminal_columns() - 1);
  line += "\033[K";
  put(line.c_str());
  g_line.shown = true;
  g_line.last_draw = now;
}

void maybe_draw(double now) {
  if (g_line.state.entry > 0 && now - g_line.last_draw >= kProgressInterval) draw(now);
}

// Seconds the rest of the level's blocks take at the pace of those done, or
// -1 before the first block is done; at most the budget left.
double blocks_left_seconds(const ProgressState& s, double now) {
  if (s.block < 2 || s.block > s.block_count) return -1;
  const double per_block = (s.block_start - s.level_start) / static_cast<double>(s.block - 1);
  const double rest = per_block * static_cast<double>(s.block_count - s.block + 1) -
                      (now - s.block_start);
  const double budget_left = s.budget - (now - s.entry_start);
  return std::max(0.0, std::min(rest, budget_left));
}

// Seconds the rest of L0 takes at its pace so far: by the payload bytes, or
// by the file data when decompression lags behind; -1 before any progress.
double bytes_left_seconds(const ProgressState& s, double now) {
  if (s.payload_total == 0) return -1;
  double done = static_cast<double>(s.payload_done) / static_cast<double>(s.payload_total);
  if (s.data_total > 0)
    done = std::min(done, static_cast<double>(s.data_done) / static_cast<double>(s.data_total));
  if (!(done > 0)) return -1;
  return std::max(0.0, (now - s.level_start) * (1 - std::min(done, 1.0)) / done);
}

// "812", "12.3k", "4.67M": three significant digits.
std::string count_text(double v) {
  static const char* const kSuffix[] = {"", "k", "M", "G", "T"};
  int i = 0;
  while (v >= 999.5 && i < 4) v /= 1000, ++i;
  char buf[32];
  if (i == 0) std::snprintf(buf, sizeof buf, "%.0f", v);
  else std::snprintf(buf, sizeof buf, v < 9.995 ? "%.2f%s" : v < 99.95 ? "%.1f%s" : "%.0f%s", v,
                     kSuffix[i]);
  return buf;
}

// "1.2/4.5 MiB": both figures in the unit of the total.
std::string bytes_text(uint64_t done, uint64_t total) {
  static const char* const kUnit[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int i = 0;
  double scale = 1;
  while (static_cast<double>(total) >= 1024 * scale && i < 4) scale *= 1024, ++i;
  char buf[64];
  if (i == 0)
    std::snprintf(buf, sizeof buf, "%llu/%llu B", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total));
  else
    std::snprintf(buf, sizeof buf, "%.1f/%.1f %s", static_cast<double>(done) / scale,
                  static_cast<double>(total) / scale, kUnit[i]);
  return buf;
}

std::string joined(const char* a, const std::string& b) {
  std::string out(a);
  out.append(b);
  return out;
}

// The optional pieces of the line, and the steps that make it narrower, in
// the order they are taken: first the short forms, then the pieces go, the
// least useful first. The path and the level always stay.
enum PieceId { kHead, kBlock, kBytes, kData, kRate, kTime, kLeft, kPieceCount };

struct Piece {
  std::string text, short_text;  // short_text empty: none
  bool present = false;
};

struct Step {
  PieceId id;
  bool drop;  // false: use the short form
};

constexpr Step kNarrowing[] = {
    {kRate, false}, {kTime, false}, {kHead, false}, {kBlock, false}, {kLeft, true},
    {kData, true},  {kRate, true},  {kTime, true},  {kBytes, true},  {kBlock, true},
    {kHead, true},
};

int pieces_columns(const Piece (&pieces)[kPieceCount]) {
  int n = 0;
  for (const Piece& p : pieces)
    if (p.present) n += static_cast<int>(p.text.size());
  return n;
}

}  // namespace

void progress_state_entry(ProgressState& s, int n, const std::string& shown_name, double budget,
                          double now) {
  const int total = s.entry_total;
  s = ProgressState{};
  s.entry_total = total;
  s.entry = n;
  s.name = shown_name;
  s.entry_start = s.level_start = now;
  s.budget = budget;
}

bool progress_state_block(ProgressState& s, int level, uint64_t index, uint64_t count,
                          int64_t trials_before, double now) {
  const bool changed = level != s.level;
  if (changed) s.level_start = now;
  s.level = level;
  s.block = index;
  s.block_count = count;
  s.block_start = now;
  s.trials_before = trials_before;
  s.trials_in_call = 0;
  return changed;
}

ProgressView progress_view(const ProgressState& s, double now) {
  ProgressView v;
  v.entry = s.entry;
  v.entry_total = s.entry_total;
  v.name = s.name;
  v.level = s.level;
  v.block = s.block;
  v.block_count = s.block_count;
  const double span = now - s.level_start;
  const auto trials = static_cast<double>(s.trials_before + s.trials_in_call);
  v.trials_per_second = span > 0 ? trials / span : 0;
  if (s.level == 0) {
    v.payload_done = s.payload_done;
    v.payload_total = s.payload_total;
    v.data_done = s.data_done;
    v.data_total = s.data_total;
    v.seconds_left = bytes_left_seconds(s, now);
  } else if (s.level == 1 || s.level == 2) {
    v.seconds_left = blocks_left_seconds(s, now);
  }
  v.seconds = now - s.entry_start;
  v.budget = s.budget;
  return v;
}

namespace progress_detail {

void block(int level, uint64_t index, uint64_t count, int64_t trials_before) {
  const double now = now_seconds();
  // A new level is shown at once on a line that is up already.
  if (progress_state_block(g_line.state, level, index, count, trials_before, now) && g_line.shown)
    draw(now);
  else
    maybe_draw(now);
}

void trials(int64_t trials_in_call, double now) {
  g_line.state.trials_in_call = trials_in_call;
  maybe_draw(now);
}

void sizes(uint64_t payload_total, uint64_t data_total) {
  ProgressState& s = g_line.state;
  s.payload_total = payload_total;
  s.data_total = data_total;
  s.payload_done = s.data_done = 0;
}

void payload(uint64_t done) {
  g_line.state.payload_done = done;
  maybe_draw(now_seconds());
}

void data(uint64_t done) {
  g_line.state.data_done = done;
  maybe_draw(now_seconds());
}

void tick() { maybe_draw(now_seconds()); }

}  // namespace progress_detail

std::string progress_text(const ProgressView& v, int width) {
  Piece pieces[kPieceCount];
  const auto set = [&](PieceId id, std::string text, std::string short_text = {}) {
    pieces[id] = {std::move(text), std::move(short_text), true};
  };
  char buf[96], brief[64];
  if (v.entry_total > 0) {
    std::snprintf(buf, sizeof buf, "entry %d of %d: ", v.entry, v.entry_total);
    std::snprintf(brief, sizeof brief, "%d/%d: ", v.entry, v.entry_total);
  } else {  // the count is not known
    std::snprintf(buf, sizeof buf, "entry %d: ", v.entry);
    std::snprintf(brief, sizeof brief, "%d: ", v.entry);
  }
  set(kHead, buf, brief);
  if (v.block > 0) {
    const auto b = static_cast<unsigned long long>(v.block);
    const auto n = static_cast<unsigned long long>(v.block_count);
    std::snprintf(buf, sizeof buf, " block %llu of %llu", b, n);
    std::snprintf(brief, sizeof brief, " %llu/%llu", b, n);
    set(kBlock, buf, brief);
  }
  if (v.level == 0 && v.payload_total > 0)
    set(kBytes, joined(" ", bytes_text(v.payload_done, v.payload_total)));
  if (v.level == 0 && v.data_total > 0)
    set(kData, joined(", data ", bytes_text(v.data_done, v.data_total)));
  if (v.level == 1 || v.level == 2) {
    const std::string rate = joined(", ", count_text(v.trials_per_second));
    set(kRate, rate + " trials/s", rate + "/s");
  }
  std::snprintf(buf, sizeof buf, ", %.1fs of %gs", v.seconds, v.budget);
  std::snprintf(brief, sizeof brief, ", %.1f/%gs", v.seconds, v.budget);
  set(kTime, buf, brief);
  if (v.seconds_left >= 0) {
    std::snprintf(buf, sizeof buf, v.seconds_left < 9.95 ? ", ~%.1fs left" : ", ~%.0fs left",
                  v.seconds_left);
    set(kLeft, buf);
  }
  const std::string level = joined(": L", std::to_string(v.level));

  // Narrow the pieces until the path keeps its share of the width.
  const int name_share = std::min(columns(v.name), kNameMinColumns);
  for (const Step& step : kNarrowing) {
    if (pieces_columns(pieces) + static_cast<int>(level.size()) + name_share <= width) break;
    Piece& p = pieces[step.id];
    if (step.drop) p.present = false;
    else if (!p.short_text.empty()) p.text = p.short_text;
  }
  const std::string lead = pieces[kHead].present ? pieces[kHead].text : "";
  std::string rest = level;
  for (int id = kBlock; id < kPieceCount; ++id)
    if (pieces[id].present) rest += pieces[id].text;
  const int room = width - static_cast<int>(lead.size()) - static_cast<int>(rest.size());
  std::string line = lead;
  if (room >= 3) line += fit_name(v.name, room);
  line += rest;
  if (room < 3)  // not even "...": the ASCII rest, cut to the width
    line.resize(static_cast<size_t>(std::clamp(width, 0, static_cast<int>(line.size()))));
  return line;
}

void progress_start(int entry_total) {
  const char* term = std::getenv("TERM");
  progress_detail::g_active =
      isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
  g_line = Line{};
  g_line.state.entry_total = entry_total;
  if (progress_detail::g_active) g_line.last_draw = now_seconds();
}

void progress_entry(int n, const std::string& shown_name, double budget) {
  if (!progress_detail::g_active) return;
  const double now = now_seconds();
  progress_state_entry(g_line.state, n, shown_name, budget, now);
  // A line that is up shows the new entry at once, not the old one's figures.
  if (g_line.shown) draw(now);
  else maybe_draw(now);
}

void progress_clear() {
  if (!g_line.shown) return;
  put("\r\033[K");
  g_line.shown = false;
}

void progress_stop() {
  progress_clear();
  progress_detail::g_active = false;
}
