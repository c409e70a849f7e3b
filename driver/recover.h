// One entry recovered to disk: the path shared by the repair tool's entry
// pass and quarn_inspect --salvage. recover_entry opens the entry's output
// beneath the output directory, runs the engine on the stored bytes in the
// archive, checks the size, commits the verified file through the safe
// writer and prints the report lines; recover_directory makes a stored
// directory. What the two programs do differently is a RecoverOptions field,
// not a second copy of the path.
#pragma once

#include <string>

#include "archive/archive.h"
#include "driver/report.h"
#include "driver/safe_write.h"
#include "payload/payload.h"
#include "repair/repair.h"

struct RecoverOptions {
  int max_level = 3;
  double budget = kDefaultBudgetSeconds;
  bool verbose = false;
  // The stored bytes could not be read: the repair tool stops its pass and
  // raises 3 (its archive changed under it); salvage goes on with the next
  // entry and raises 2 (cannot read).
  bool stop_after_read_failure = true;
  int read_failure_status = 3;
  // Salvage counts every file entry it could not deliver (not written, not
  // readable, refused name) as failed in the summary; the repair tool counts
  // only the entries whose repair failed.
  bool count_undelivered = false;
};

// One run over one archive's entries.
struct RecoverRun {
  RecoverOptions opt;
  int archive_fd = -1;
  const char* archive_path = "";  // as given, for messages
  const char* out_dir = "";       // as given, for messages
  int out_fd = -1;                // the output directory
  // When set, the entry's stored bytes are read from these copies with their
  // erased ranges (quarn_inspect --copy, --bad-map) instead of the archive alone.
  const CopySet* copies = nullptr;
  RunCounters counts;
  int result = 0;      // the exit status; it only rises
  int files_seen = 0;  // the progress line's entry number
};

void raise_result(RecoverRun& run, int status);

enum class Recovered {
  ok,          // verified and written under its name
  failed,      // the engine found no verified candidate (FAILED line)
  mismatch,    // verified, but of another size than the header says
  not_written, // verified, but the output could not be made or written
  unreadable,  // the stored bytes could not be read
  refused,     // a name that cannot be a file (empty, ".", "..", a final "/")
};

// Recovers the file entry h, whose stored bytes are at h.offset in the
// archive, to out_dir/h.path, with the report lines and the status the
// outcome calls for. Nothing is made for a refused name.
Recovered recover_entry(RecoverRun& run, const EntryHeader& h);
// Makes out_dir/h.path as a directory (the message when it cannot be made).
void recover_directory(RecoverRun& run, const EntryHeader& h);
// The stored bytes of h could not be read: error is the read's errno, or 0
// when the archive ended before them. Raises read_failure_status.
void report_unreadable(RecoverRun& run, const EntryHeader& h, int error);
// The message for recovered data whose length is not the stored file size.
void report_size_mismatch(const std::string& path, uint64_t got, uint64_t expected);

// ---- Further files beneath the output directory -------------------------------

// A file being written beneath the output directory: a private temporary
// file that gets its name only on output_commit.
struct OutputFile {
  std::string parent;  // the relative path up to its last "/"
  std::string name;    // after it
  PendingFile file;
  int create_errno = 0;  // why the temporary file could not be made, or 0
  ByteSink sink;         // writes to the temporary file (or only counts)
};

// True when the last component of rel ("" after a final "/", ".", "..")
// names a directory rather than a file.
bool names_a_directory(const std::string& rel);
// Starts out_dir/rel: the temporary file is made in its directory when that
// exists, else in the output directory (the parents are made on commit).
void output_open(const RecoverRun& run, const std::string& rel, OutputFile& o);
// Makes the parents of rel and gives the file its name with mode & 07777
// (0: a plain create's mode). False after the cannot-create or cannot-write
// message; the status is then raised to 2.
bool output_commit(RecoverRun& run, const std::string& rel, OutputFile& o, unsigned mode);
