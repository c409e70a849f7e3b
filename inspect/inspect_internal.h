// Pieces of quarn_inspect shared by its files: the listing lines and the
// salvage run.
#pragma once

#include <cstdint>

#include "driver/report.h"
#include "inspect/inspect.h"
#include "repair/survey.h"

// table: the default columns; long_text: every field as key=value (also the
// form of the skipped-range lines of a salvage run); quiet: nothing.
enum class ListingForm { long_text, table, json, quiet };

// Output form and the counters of the summary line.
struct Listing {
  ListingForm form = ListingForm::long_text;
  bool damaged_only = false;  // entries judged clean are counted, not shown
  uint64_t entries = 0, files = 0, directories = 0;
  uint64_t clean = 0, repaired = 0, soft = 0, l4 = 0, unreadable = 0;
  uint64_t skipped_ranges = 0, skipped_bytes = 0;
};

// Sets the form from the options and starts the listing: a table with its
// heading row.
void listing_begin(Listing& out, const InspectOptions& opt);
// The line naming an archive before its listing when several are listed;
// first: no blank line before it.
void list_heading(const InspectOptions& opt, const char* archive, bool first);
// map is null for a directory and for a truncated entry (nothing surveyed).
void list_entry(Listing& out, const WalkEvent& ev, const DamageMap* map, SurveyVerdict verdict);
void list_skipped(Listing& out, const SkippedRange& r);
void list_summary(const Listing& out);
// 3 when an entry needs more than L0 or bytes were skipped, else 0.
int listing_status(const Listing& out);

// The salvage run over an open archive walk; returns the exit status.
int salvage_archive(ArchiveWalk& walk, const InspectOptions& opt);
