// The repair tool's report lines (standard output, flushed line by line),
// shared with the companion commands that print them for their own runs.
#pragma once

#include <string>

#include "repair/repair.h"

// The counters of the summary line.
struct RunCounters {
  int recovered = 0;
  int per_level[5] = {};
  bool with_l4 = false;  // the run allowed L4 (quarn_inspect -l 4): the summary counts it
  int failed = 0;
  int directories = 0;
};

// "<path>: RECOVERED at L<level> in ..." with the Reed-Solomon suffix (and
// the L4 time when L4 ran).
void report_recovered(const std::string& path, const RepairStats& st);
// "<path>: FAILED (stage <stage>) after ..."
void report_failed(const std::string& path, const RepairStats& st);
// The four level lines, the L4 line when L4 ran, and the blocks line of
// verbose mode.
void report_details(const RepairStats& st);
// "deep repair: N recovered (...), N failed, N directories, S total".
void report_summary(const RunCounters& c, double seconds);
