// quarn_inspect: lists what an archive holds and how damaged it is, from the
// repair engine's L0 pass alone, in text or JSON Lines; walks past damaged
// entry headers by resynchronising on the next plausible one; and with
// --salvage recovers every entry it reaches through the repair engine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "repair/repair.h"

struct InspectOptions {
  const char* archive = nullptr;
  bool json = false;
  bool long_form = false;     // every field as key=value instead of the table
  bool damaged_only = false;  // list only entries that are not clean
  bool quiet = false;         // list nothing: the exit status alone
  const char* salvage_dir = nullptr;  // null: list only, write nothing
  bool keep_partial = false;
  int max_level = 3;
  double budget = kDefaultBudgetSeconds;
  bool verbose = false;
};

// Exit status: 0 every entry clean or repaired at L0 (salvage: every file
// recovered), 2 cannot read or write, 3 damage beyond L0 or a damaged header.
int run_inspect(const InspectOptions& opt);
// Option scanning, then run_inspect; 1 on a usage error.
int inspect_main(int argc, char** argv);

// ---- The entry walk -------------------------------------------------------------

// A range of archive bytes that no entry could be read from.
struct SkippedRange {
  uint64_t offset = 0;  // where the walk stopped trusting the bytes
  uint64_t end = 0;     // where it picked up again (the file size at the end)
  const char* reason = "header";  // "header" or "truncated"
};

struct WalkEvent {
  enum Kind { entry, skipped, end } kind = end;
  uint64_t offset = 0;  // entry header position
  EntryHeader header;
  uint64_t data_offset = 0;  // file position of the stored bytes (read by the engine)
  bool truncated = false;    // the archive ends inside the stored bytes
  SkippedRange range;
};

struct ArchiveWalk {
  FILE* f = nullptr;
  uint32_t magic = 0;
  uint64_t size = 0;
  uint64_t pos = 16;
  bool done = false;
  int (*read_entry)(FILE*, EntryHeader&) = nullptr;
};

// Prepares a walk of an open archive whose file header has been checked.
void walk_start(ArchiveWalk& w, FILE* f, uint32_t magic, uint64_t size);
// The next entry, skipped range or the end; -1 on a read error.
int walk_next(ArchiveWalk& w, WalkEvent& ev);

// ---- Output helpers ---------------------------------------------------------------

// A JSON string literal of raw bytes: valid UTF-8 is kept, quote, backslash,
// control bytes and DEL are escaped, and every byte that is not part of valid
// UTF-8 becomes \udc80..\udcff (the byte plus 0xdc00), so decoding with
// surrogate escapes gives the original bytes back.
std::string json_string(std::string_view bytes);
