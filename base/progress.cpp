// The progress line on a terminal: process-wide state fed by the driver, the
// repair levels and the Chase deadline checks, drawn as "\r<text>\033[K" and
// erased as "\r\033[K". The text is cut to one column less than the terminal
// is wide, so it never wraps and one carriage return always reaches its start.
#include "base/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"

namespace progress_detail {
bool g_active = false;
}  // namespace progress_detail

namespace {

constexpr int kDefaultColumns = 80;

struct State {
  int entry = 0;
  int entry_total = 0;
  std::string name;
  double entry_start = 0;
  double budget = 0;
  int level = 0;
  uint64_t block = 0;
  uint64_t block_count = 0;
  int64_t trials_before = 0;  // the entry's trials before the current Chase call
  int64_t trials_in_call = 0;
  double last_draw = 0;       // also the run's start, so a short run draws nothing
  double rate_time = 0;       // the rate is taken over the time since this mark
  int64_t rate_trials = 0;
  bool shown = false;
};

State g_state;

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

int64_t total_trials() { return g_state.trials_before + g_state.trials_in_call; }

void draw(double now) {
  State& s = g_state;
  ProgressView v;
  v.entry = s.entry;
  v.entry_total = s.entry_total;
  v.name = s.name;
  v.level = s.level;
  v.block = s.block;
  v.block_count = s.block_count;
  const double span = now - s.rate_time;
  v.trials_per_second = span > 0 ? static_cast<double>(total_trials() - s.rate_trials) / span : 0;
  v.seconds = now - s.entry_start;
  v.budget = s.budget;
  std::string line(1, '\r');
  line += progress_text(v, terminal_columns() - 1);
  line += "\033[K";
  put(line.c_str());
  s.shown = true;
  s.last_draw = s.rate_time = now;
  s.rate_trials = total_trials();
}

void maybe_draw(double now) {
  if (g_state.entry > 0 && now - g_state.last_draw >= kProgressInterval) draw(now);
}

}  // namespace

namespace progress_detail {

void block(int level, uint64_t index, uint64_t count, int64_t trials_before) {
  State& s = g_state;
  s.level = level;
  s.block = index;
  s.block_count = count;
  s.trials_before = trials_before;
  s.trials_in_call = 0;
  maybe_draw(now_seconds());
}

void trials(int64_t trials_in_call, double now) {
  g_state.trials_in_call = trials_in_call;
  maybe_draw(now);
}

void tick() { maybe_draw(now_seconds()); }

}  // namespace progress_detail

std::string progress_text(const ProgressView& v, int width) {
  char head[64];
  if (v.entry_total > 0)
    std::snprintf(head, sizeof head, "entry %d of %d: ", v.entry, v.entry_total);
  else  // the count is not known
    std::snprintf(head, sizeof head, "entry %d: ", v.entry);
  std::string tail = ": L" + std::to_string(v.level);
  char buf[96];
  if (v.block > 0) {
    std::snprintf(buf, sizeof buf, " block %llu of %llu", static_cast<unsigned long long>(v.block),
                  static_cast<unsigned long long>(v.block_count));
    tail += buf;
  }
  if (v.level == 1 || v.level == 2) {
    std::snprintf(buf, sizeof buf, ", %.0f trials/s", v.trials_per_second);
    tail += buf;
  }
  std::snprintf(buf, sizeof buf, ", %.1fs of %gs", v.seconds, v.budget);
  tail += buf;

  const int room = width - static_cast<int>(std::strlen(head)) - static_cast<int>(tail.size());
  if (room < 3) {  // not even "...": the ASCII rest, cut to the width
    std::string line(head);
    line += tail;
    line.resize(static_cast<size_t>(std::clamp(width, 0, static_cast<int>(line.size()))));
    return line;
  }
  std::string line(head);
  line += fit_name(v.name, room);
  line += tail;
  return line;
}

void progress_start(int entry_total) {
  const char* term = std::getenv("TERM");
  progress_detail::g_active =
      isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
  g_state = State{};
  g_state.entry_total = entry_total;
  if (progress_detail::g_active) g_state.last_draw = now_seconds();
}

void progress_entry(int n, const std::string& shown_name, double budget) {
  if (!progress_detail::g_active) return;
  State& s = g_state;
  const double now = now_seconds();
  s.entry = n;
  s.name = shown_name;
  s.entry_start = s.rate_time = now;
  s.budget = budget;
  s.level = 0;
  s.block = s.block_count = 0;
  s.trials_before = s.trials_in_call = s.rate_trials = 0;
  maybe_draw(now);
}

void progress_clear() {
  if (!g_state.shown) return;
  put("\r\033[K");
  g_state.shown = false;
}

void progress_stop() {
  progress_clear();
  progress_detail::g_active = false;
}
