// Pieces of quarn_inspect shared by its files: the listing lines and the
// salvage run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/report.h"
#include "inspect/inspect.h"
#include "payload/copies.h"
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

// ---- Several copies and rescue maps ------------------------------------------

// A rescue map is a few lines per bad area: a larger file is refused.
inline constexpr uint64_t kMaxMapfileBytes = uint64_t{64} << 20;

// Index 0 is the archive operand, then the copies in --copy order.
struct ArchiveInputs {
  std::vector<FILE*> files;                   // the copies (not the archive), owned
  std::vector<uint64_t> sizes;                // file sizes, archive first
  std::vector<std::vector<ErasedRange>> maps; // not-read ranges, file positions
  bool active = false;                        // copies or maps were given
  ArchiveInputs() = default;
  ArchiveInputs(const ArchiveInputs&) = delete;
  ArchiveInputs& operator=(const ArchiveInputs&) = delete;
  ~ArchiveInputs();
};
// Reads and checks every map, then opens the copies. 0, or the exit status
// (2) after the message; nothing has been written then.
int open_inputs(const InspectOptions& opt, uint64_t archive_size, ArchiveInputs& in);
// The largest file size among the inputs: how far the walk may go.
uint64_t inputs_size(const ArchiveInputs& in);
// The copies of one entry's stored bytes; only >= 0 keeps that copy alone.
CopySet entry_copies(const ArchiveInputs& in, int archive_fd, uint64_t data_offset,
                     uint64_t stored_size, int only = -1);

// Per-copy columns of a listing line with copies: the header verdicts and
// the failed blocks of each copy alone, comma-separated, archive first.
struct CopyColumns {
  std::string headers;
  std::string blocks_failed;
};

// Sets the form from the options and starts the listing: a table with its
// heading row.
void listing_begin(Listing& out, const InspectOptions& opt);
// The line naming an archive before its listing when several are listed;
// first: no blank line before it.
void list_heading(const InspectOptions& opt, const char* archive, bool first);
// map is null for a directory and for a truncated entry (nothing surveyed).
void list_entry(Listing& out, const WalkEvent& ev, const DamageMap* map, SurveyVerdict verdict,
                const CopyColumns* copies = nullptr);
void list_skipped(Listing& out, const SkippedRange& r);
void list_summary(const Listing& out);
// 3 when an entry needs more than L0 or bytes were skipped, else 0.
int listing_status(const Listing& out);

// The salvage run over an open archive walk; returns the exit status.
int salvage_archive(ArchiveWalk& walk, const InspectOptions& opt, const ArchiveInputs& in);
