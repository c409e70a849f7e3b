// quarn_inspect's option table, usage text and value checks.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "base/messages.h"
#include "inspect/inspect.h"

namespace {

constexpr const char* kProgramName = "quarn_inspect";
constexpr int kMaxLevel = 3;

enum : int { kOptJson = 256, kOptSalvage, kOptKeepPartial, kOptTimeBudget, kOptFormat };

const option kLongOptions[] = {
    {"json", no_argument, nullptr, kOptJson},
    {"salvage", required_argument, nullptr, kOptSalvage},
    {"keep-partial", no_argument, nullptr, kOptKeepPartial},
    {"time-budget", required_argument, nullptr, kOptTimeBudget},
    {"format", required_argument, nullptr, kOptFormat},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

void print_usage(FILE* to) {
  std::fprintf(to,
               "Usage: %s [--json] [--format qurn|kodr] archive\n"
               "       %s --salvage DIR [--keep-partial] [--format qurn|kodr] [-l 0..3]\n"
               "           [--time-budget seconds] [-v] archive\n"
               "Lists every entry with the damage found by the standard decode (L0),\n"
               "walking past damaged entry headers; writes nothing.\n"
               "  --json          one JSON object per line instead of text\n"
               "  --format F      read the archive as F (qurn or kodr) whatever its\n"
               "                  first 16 bytes say\n"
               "  --salvage DIR   recover every entry reached into DIR, as the repair tool\n"
               "  --keep-partial  with --salvage: for a failed stored file, write\n"
               "                  NAME.partial and NAME.partial.ranges\n"
               "  -l N            highest repair level to attempt (default 3)\n"
               "  --time-budget S wall-clock budget per entry, seconds (default %.0f)\n"
               "  -v              verbose: per-level trial counts\n"
               "Exit status: 0 every entry clean or repaired at L0, 1 usage error,\n"
               "2 cannot read or write, 3 damage beyond L0 or a damaged header.\n",
               kProgramName, kProgramName, kDefaultBudgetSeconds);
}

[[noreturn]] void usage_exit(int status) {
  print_usage(status == 0 ? stdout : stderr);
  std::exit(status);
}

[[noreturn]] void usage_error(const char* message) {
  print_error("%s\n", message);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", kProgramName);
  std::exit(1);
}

void scan_options(int argc, char** argv, InspectOptions& o) {
  int c;
  while ((c = getopt_long(argc, argv, "l:vh", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'l': {
        char* end = nullptr;
        const long v = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || v < 0 || v > kMaxLevel)
          usage_error("level must be 0..3");
        o.max_level = static_cast<int>(v);
        break;
      }
      case kOptTimeBudget: {
        char* end = nullptr;
        o.budget = std::strtod(optarg, &end);
        if (end == optarg || *end != '\0' || !(o.budget > 0))
          usage_error("--time-budget must be > 0");
        break;
      }
      case kOptFormat:
        o.format = format_named(optarg);
        if (!o.format) usage_error("--format must be qurn or kodr");
        break;
      case kOptJson: o.json = true; break;
      case kOptSalvage: o.salvage_dir = optarg; break;
      case kOptKeepPartial: o.keep_partial = true; break;
      case 'v': o.verbose = true; break;
      case 'h': usage_exit(0);
      default: usage_exit(1);  // getopt_long has printed its diagnostic
    }
  }
}

}  // namespace

int inspect_main(int argc, char** argv) {
  set_program_name(kProgramName);
  InspectOptions o;
  scan_options(argc, argv, o);
  if (argc - optind != 1) usage_exit(1);
  if (o.keep_partial && !o.salvage_dir) usage_error("--keep-partial needs --salvage");
  if (o.json && o.salvage_dir) usage_error("--json lists only; it cannot be combined with --salvage");
  o.archive = argv[optind];
  return run_inspect(o);
}
