// The progress line: one status line on standard error, rewritten in place,
// shown only when standard error is a terminal.
//
// The driver, the engine's passes, the repair levels and the Chase decoders'
// deadline checks feed it with one short call each; the line is redrawn from
// those calls at most kProgressInterval apart, and at once when the entry or
// the level changes while it is shown (no thread, timer or signal). Before anything
// else is written to either stream, progress_clear() erases it, so once a run
// ends a terminal shows exactly the report lines and messages. When standard
// error is not a terminal every call returns at once and nothing is written.
//
// Its figures are those of the counters the report lines print: the trial
// rate is the level's trials so far over the level's time so far (at the end
// of a level, the figures of -v), not a rate over the last redraw interval,
// which the flip-map sweeps make jump by orders of magnitude.
#pragma once

#include <cstdint>
#include <string>

inline constexpr double kProgressInterval = 0.25;  // seconds between redraws

// What the line knows, fed with the clock readings the calls take. The
// process-wide line keeps one; tests feed their own with chosen times.
struct ProgressState {
  int entry = 0;
  int entry_total = 0;
  std::string name;
  double entry_start = 0;
  double budget = 0;
  int level = 0;
  double level_start = 0;
  uint64_t block = 0;  // 0: no block visit yet at this level
  uint64_t block_count = 0;
  double block_start = 0;
  int64_t trials_before = 0;  // the level's trials before the current visit
  int64_t trials_in_call = 0;
  uint64_t payload_done = 0, payload_total = 0;  // payload bytes through L0
  uint64_t data_done = 0, data_total = 0;        // file data decompressed; total 0: not shown
};

void progress_state_entry(ProgressState& s, int n, const std::string& shown_name, double budget,
                          double now);
// True when the level changed.
bool progress_state_block(ProgressState& s, int level, uint64_t index, uint64_t count,
                          int64_t trials_before, double now);

namespace progress_detail {
extern bool g_active;
void block(int level, uint64_t index, uint64_t count, int64_t trials_before);
void trials(int64_t trials_in_call, double now);
void sizes(uint64_t payload_total, uint64_t data_total);
void payload(uint64_t done);
void data(uint64_t done);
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
// list; trials_before is the level's Chase trials before this visit.
inline void progress_block(int level, uint64_t index, uint64_t count, int64_t trials_before) {
  if (progress_detail::g_active) progress_detail::block(level, index, count, trials_before);
}

// A Chase decoder's deadline check: trials run so far in this call, and the
// clock reading the check has just taken.
inline void progress_trials(int64_t trials_in_call, double now) {
  if (progress_detail::g_active) progress_detail::trials(trials_in_call, now);
}

// The entry's L0 pass begins over payload_total payload bytes, which
// decompress to data_total bytes of file data (0: not compressed).
inline void progress_sizes(uint64_t payload_total, uint64_t data_total) {
  if (progress_detail::g_active) progress_detail::sizes(payload_total, data_total);
}

// Payload bytes through the L0 pass so far; lets the line be redrawn.
inline void progress_payload(uint64_t done) {
  if (progress_detail::g_active) progress_detail::payload(done);
}

// File data bytes the decompressor has produced so far in this pass; lets
// the line be redrawn (a small payload can take long to decompress).
inline void progress_data(uint64_t done) {
  if (progress_detail::g_active) progress_detail::data(done);
}

// A long stretch of work without a deadline check: lets the line be redrawn
// (the clock is read only when the line is on).
inline void progress_tick() {
  if (progress_detail::g_active) progress_detail::tick();
}

// The figures of the line at a moment, and its text (without the terminal
// controls), cut to fit width columns; exposed for tests.
struct ProgressView {
  int entry = 0;
  int entry_total = 0;
  std::string name;
  int level = 0;
  uint64_t block = 0;  // 0: no block visit yet at this level
  uint64_t block_count = 0;
  double trials_per_second = 0;
  uint64_t payload_done = 0, payload_total = 0;  // shown at L0 when the total is not 0
  uint64_t data_done = 0, data_total = 0;        // shown at L0 when the total is not 0
  double seconds = 0;
  double budget = 0;
  double seconds_left = -1;  // estimate for the level; negative: none
};
ProgressView progress_view(const ProgressState& s, double now);
std::string progress_text(const ProgressView& v, int width);
