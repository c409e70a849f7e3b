// The progress line: one status line on standard error, rewritten in place,
// shown only when standard error is a terminal.
//
// The driver, the repair levels and the Chase decoders' deadline checks feed
// it with one short call each; the line is redrawn from those calls at most
// kProgressInterval apart (no thread, timer or signal). Before anything else
// is written to either stream, progress_clear() erases it, so once a run ends
// a terminal shows exactly the report lines and messages. When standard error
// is not a terminal every call returns at once and nothing is written.
#pragma once

#include <cstdint>
#include <string>

inline constexpr double kProgressInterval = 0.25;  // seconds between redraws

namespace progress_detail {
extern bool g_active;
void block(int level, uint64_t index, uint64_t count, int64_t trials_before);
void trials(int64_t trials_in_call, double now);
void tick();
}  // namespace progress_detail

// Starts a run of entry_total file entries (0 when not known); turns the line
// on when standard error is a terminal.
void progress_start(int entry_total);
// Entry n (from 1) begins, with its name as the report lines print it and its
// budget in seconds; the level is L0 until progress_block says otherwise.
void progress_entry(int n, const std::string& shown_name, double budget);
// Erases the line if it is shown; call before writing to stdout or stderr.
void progress_clear();
// Erases the line and turns it off.
void progress_stop();

// A soft level visits block index (from 1) of the count blocks of its work
// list; trials_before is the entry's Chase trials before this visit.
inline void progress_block(int level, uint64_t index, uint64_t count, int64_t trials_before) {
  if (progress_detail::g_active) progress_detail::block(level, index, count, trials_before);
}

// A Chase decoder's deadline check: trials run so far in this call, and the
// clock reading the check has just taken.
inline void progress_trials(int64_t trials_in_call, double now) {
  if (progress_detail::g_active) progress_detail::trials(trials_in_call, now);
}

// A long stretch of work without a deadline check, such as a pass over a
// large payload: lets the line be redrawn (the clock is read only when the
// line is on).
inline void progress_tick() {
  if (progress_detail::g_active) progress_detail::tick();
}

// The text of the line (without the terminal controls), cut to fit width
// columns; exposed for tests.
struct ProgressView {
  int entry = 0;
  int entry_total = 0;
  std::string name;
  int level = 0;
  uint64_t block = 0;  // 0: no block visit yet at this level
  uint64_t block_count = 0;
  double trials_per_second = 0;
  double seconds = 0;
  double budget = 0;
};
std::string progress_text(const ProgressView& v, int width);
