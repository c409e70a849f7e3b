// The run over one archive: format choice by magic, validation by the index
// scan, the entry pass with its report, detail and summary lines, and the
// exit status (0, 2 or 3; it only rises during the entry pass).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "repair/repair.h"  // kDefaultBudgetSeconds, the budget per entry by default

int run_repair(const char* prog, const char* archive_path, const char* out_dir, int max_level,
               double budget, const char* entry_filter, int verbose);
// The entry pass alone, on an archive of the given format whose index scan
// has already passed: what run_repair does after the validation, from the
// output directory (made when missing) to the summary line. file_count is
// the progress line's entry total (0: unknown). Returns the exit status.
// Tests call it directly to hand the pass an archive that changed after its
// scan.
int run_entry_pass(FILE* archive, const char* archive_path, const EntryFormat& format,
                   const char* out_dir, int max_level, double budget, const char* entry_filter,
                   int verbose, int file_count);

// Chooses the format of the open archive f (at byte 0) by its magic; 0 with
// format set, or after the message the status to return: 2 when it cannot be
// read, 3 when it is too short or of neither format (hint is appended to
// that message, "" for none).
int choose_format(FILE* f, const char* archive_path, const char* hint,
                  const EntryFormat*& format);

// "cannot read <archive>: <why>" on stderr.
void report_cannot_read(const char* archive_path, const char* why);
// The message for an archive shorter than its file header.
void report_too_short(const char* archive_path);
// The output directory as given (it may be or lie under a symlink: the
// user's choice), created when missing; an O_PATH descriptor, or -1 after
// the message.
int open_output_dir(const char* out_dir);

// mkdir -p; 0 or -1 with errno from the failing call.
int make_dirs(const char* path);
// "." without a "/", "/" when the last "/" is the first character, else the
// text before the last "/".
std::string parent_dir(const std::string& path);

// A stored name as it may be printed: C0 and C1 controls and DEL as C
// escapes (\n, \t, \033, \302\233 ...), a backslash doubled, every other
// byte as it is (see escape_controls).
std::string quote_name(std::string_view name);
