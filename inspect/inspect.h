// quarn_inspect: lists what an archive holds and how damaged it is, from the
// repair engine's L0 pass alone, in text or JSON Lines; walks past damaged
// entry headers by resynchronising on the next plausible one (the archive
// walk's resync policy); and with --salvage recovers every entry it reaches
// through the repair tool's recover_entry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "repair/repair.h"

// A rescue map given with --bad-map: for the archive operand (copy empty) or
// for the copy named exactly as after --copy.
struct BadMapOption {
  std::string copy;
  std::string path;
};

struct InspectOptions {
  const char* archive = nullptr;
  std::vector<std::string> copies;  // --copy, in order: copies 1, 2, ...
  std::vector<BadMapOption> bad_maps;
  bool json = false;
  bool long_form = false;     // every field as key=value instead of the table
  bool damaged_only = false;  // list only entries that are not clean
  bool quiet = false;         // list nothing: the exit status alone
  const char* salvage_dir = nullptr;  // null: list only, write nothing
  bool keep_partial = false;
  int max_level = 3;
  double budget = kDefaultBudgetSeconds;
  bool verbose = false;
  const EntryFormat* format = nullptr;  // --format: read as this format whatever the file header
};

// Exit status: 0 every entry clean or repaired at L0 (salvage: every file
// recovered), 2 cannot read or write, 3 damage beyond L0 or a damaged header.
int run_inspect(const InspectOptions& opt);
// Option scanning, then run_inspect; 1 on a usage error.
int inspect_main(int argc, char** argv);

// ---- Output helpers ---------------------------------------------------------------

// A JSON string literal of raw bytes: valid UTF-8 is kept, quote, backslash,
// control bytes, DEL and the C1 controls U+0080..U+009F are escaped, and every byte that is not part of valid
// UTF-8 becomes \udc80..\udcff (the byte plus 0xdc00), so decoding with
// surrogate escapes gives the original bytes back.
std::string json_string(std::string_view bytes);
