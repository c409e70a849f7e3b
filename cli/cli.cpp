// Entry point: the option table, the usage text and the value checks, then a
// single run_repair call whose result is the exit status.
//
// Options go through glibc's getopt_long unchanged, so grouping, attached or
// separate arguments, unambiguous long-option prefixes, "--" and the
// POSIXLY_CORRECT rule (stop at the first operand) all behave as the platform
// defines them. Each option is acted on as soon as it is scanned: a bad value
// before -h exits 1, -h before a bad value exits 0.
#include "cli/cli.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "base/messages.h"
#include "driver/driver.h"

namespace {

constexpr const char* kProgramName = "quarn_deep_repair";
constexpr int kMaxLevel = 3;
constexpr const char* kDefaultOutDir = "./repaired";

// Codes of the long options without a short form; outside the char range.
enum : int { kOptTimeBudget = 256, kOptEntry };

// Exactly three rows, in this order; --help shares the code of -h.
const option kLongOptions[] = {
    {"time-budget", required_argument, nullptr, kOptTimeBudget},
    {"entry", required_argument, nullptr, kOptEntry},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

struct Settings {
  int max_level = kMaxLevel;
  double budget = kDefaultBudgetSeconds;
  int verbose = 0;
  const char* out_dir = kDefaultOutDir;
  const char* entry_filter = nullptr;
};

[[noreturn]] void usage_exit(int status) {
  print_usage();
  std::exit(status);
}

// Scans every option into s; exits for -h, bad values and scanner errors.
// getopt_long names the program by argv[0] in its own diagnostics, so it is
// handed the fixed name that every other message starts with.
void scan_options(int argc, char** argv, Settings& s) {
  static std::string name = kProgramName;
  if (argc > 0) argv[0] = name.data();
  int c;
  while ((c = getopt_long_escaped(argc, argv, "l:vo:h", kLongOptions)) != -1) {
    switch (c) {
      case 'l':
        s.max_level = std::atoi(optarg);
        if (s.max_level < 0 || s.max_level > kMaxLevel) {
          print_error("level must be 0..%d\n", kMaxLevel);
          std::exit(1);
        }
        break;
      case kOptTimeBudget:
        s.budget = std::atof(optarg);
        if (!(s.budget > 0)) {  // also refuses NaN
          print_error("--time-budget must be > 0\n");
          std::exit(1);
        }
        break;
      case 'o':
        s.out_dir = optarg;
        break;
      case 'v':
        s.verbose = 1;
        break;
      case kOptEntry:
        s.entry_filter = optarg;
        break;
      case 'h':
        usage_exit(0);
      default:  // getopt_long has already printed its diagnostic
        usage_exit(1);
    }
  }
}

}  // namespace

void print_usage() {
  std::fprintf(stderr,
               "Usage: %s [-l max-level 0..3] [--time-budget seconds] [-v]\n"
               "           [-o outdir] [--entry name] archive\n"
               "  -l N            highest repair level to attempt (default 3)\n"
               "  --time-budget S wall-clock budget per entry, seconds (default %.0f)\n"
               "  -v              verbose: per-level trial counts\n"
               "  -o DIR          output directory for recovered files (default ./repaired)\n"
               "  --entry NAME    repair only the entry with this stored path\n"
               "Levels: L0 standard decode to t, L1 Chase-1 flips,\n"
               "L2 Chase-2 flips, L3 cross-block list decoding.\n",
               program_name(), kDefaultBudgetSeconds);
}

int cli_main(int argc, char** argv) {
  set_program_name(kProgramName);
  try {
    Settings s;
    scan_options(argc, argv, s);
    if (argc - optind != 1) usage_exit(1);
    return run_repair(kProgramName, argv[optind], s.out_dir, s.max_level, s.budget,
                      s.entry_filter, s.verbose);
  } catch (const std::bad_alloc&) {
    fatal_out_of_memory();
  }
}
