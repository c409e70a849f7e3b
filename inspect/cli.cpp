// quarn_inspect's option table, usage text and value checks.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/messages.h"
#include "inspect/inspect.h"
#include "inspect/inspect_internal.h"

namespace {

// Turns the command line into an InspectOptions and calls run_inspect once per archive operand.
// inspect_main scans the options first, then checks that they fit together, and last sorts the
// --bad-map values between the archive and its copies, since a map may be given before the --copy
// it names. A bad value or pairing ends the process with status 1 inside the helpers, so no
// archive is opened after a usage error. The same options serve each operand, with just the
// archive name changing.
constexpr const char* kProgramName = "quarn_inspect";
constexpr int kMaxLevel = 4;  // L4: the assembly across failed blocks, here only

// Values start at 256, above any character code, so a long-only option cannot be mistaken for 'l',
// 'q', 'v' or 'h' in the switch of scan_options.
enum : int {
  kOptJson = 256,
  kOptLong,
  kOptDamagedOnly,
  kOptSalvage,
  kOptKeepPartial,
  kOptTimeBudget,
  kOptFormat,
  kOptVersion,
  kOptCopy,
  kOptBadMap
};

// With a null flag pointer getopt_long returns the last member, so a new option needs a row here
// and a case in scan_options. --help returns 'h' and shares the case of -h. The all-null row ends
// the table and must stay last.
const option kLongOptions[] = {
    {"json", no_argument, nullptr, kOptJson},
    {"long", no_argument, nullptr, kOptLong},
    {"damaged-only", no_argument, nullptr, kOptDamagedOnly},
    {"salvage", required_argument, nullptr, kOptSalvage},
    {"keep-partial", no_argument, nullptr, kOptKeepPartial},
    {"time-budget", required_argument, nullptr, kOptTimeBudget},
    {"format", required_argument, nullptr, kOptFormat},
    {"copy", required_argument, nullptr, kOptCopy},
    {"bad-map", required_argument, nullptr, kOptBadMap},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

void print_usage(FILE* to) {
  std::fprintf(to,
               "Usage: %s [--long | --json | -q] [--damaged-only] [--format qurn|kodr]\n"
               "           archive...\n"
               "       %s --salvage DIR [--keep-partial] [--format qurn|kodr] [-l 0..4]\n"
               "           [--time-budget seconds] [-v] archive\n"
               "Both forms also take [--copy COPY]... [--bad-map [COPY=]MAPFILE]...\n"
               "Lists every entry with the damage found by the standard decode (L0),\n"
               "walking past damaged entry headers; writes nothing. The table shows\n"
               "verdict, type, size, BCH code, failed/total blocks and path.\n"
               "  --long          every field as key=value, one line per entry\n"
               "  --json          one JSON object per line instead of text\n"
               "  -q              list nothing: the exit status alone\n"
               "  --damaged-only  leave out the entries judged clean\n"
               "  --format F      read the archive as F (qurn or kodr) whatever its\n"
               "                  first 16 bytes say\n"
               "  --salvage DIR   recover every entry reached into DIR, as the repair tool\n"
               "  --keep-partial  with --salvage: for a failed stored file, write\n"
               "                  NAME.partial and NAME.partial.ranges\n"
               "  -l N            highest repair level to attempt (default 3; 4 adds the\n"
               "                  assembly across every failed block)\n"
               "  --time-budget S wall-clock budget per entry, seconds (default %.0f)\n"
               "  -v              verbose: per-level trial counts\n"
               "  --copy COPY     another copy of the archive, read at the same offsets\n"
               "                  (repeatable; a copy cut short is still a copy)\n"
               "  --bad-map MAP   rescue mapfile of the archive (COPY=MAP: of that copy);\n"
               "                  bytes it marks not read are erasures\n"
               "  --version       print the version and exit\n"
               "Exit status: 0 every entry clean or repaired at L0, 1 usage error,\n"
               "2 cannot read or write, 3 damage beyond L0 or a damaged header;\n"
               "with several archives the highest of their statuses.\n",
               kProgramName, kProgramName, kDefaultBudgetSeconds);
}

// Help that was asked for goes to stdout with status 0; after a mistake the same text goes to
// stderr, which keeps it out of piped output.
[[noreturn]] void usage_exit(int status) {
  print_usage(status == 0 ? stdout : stderr);
  std::exit(status);
}

[[noreturn]] void usage_error(const char* message) {
  print_error("%s\n", message);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", kProgramName);
  std::exit(1);
}

// Options given, for the checks that pair them.
struct Given {
  // Set by -l. max_level alone cannot show this, because its default of 3 is also a value the user
  // may give.
  bool level = false;
};

// getopt_long names the program by argv[0] in its own diagnostics, so it is
// handed the fixed name that every other message starts with.
void scan_options(int argc, char** argv, InspectOptions& o, Given& given) {
  // Static because argv[0] still points into this string after the function returns. The argc test
  // covers a process started with an empty argument vector.
  static std::string name = kProgramName;
  if (argc > 0) argv[0] = name.data();
  int c;
  while ((c = getopt_long_escaped(argc, argv, "l:qvh", kLongOptions)) != -1) {
    switch (c) {
      case 'l': {
        char* end = nullptr;
        const long v = std::strtol(optarg, &end, 10);
        // Rejects an empty value (nothing consumed), trailing text as in "3x", and numbers out of
        // range; on overflow strtol returns LONG_MAX or LONG_MIN, which the range test also
        // catches.
        if (end == optarg || *end != '\0' || v < 0 || v > kMaxLevel)
          usage_error("level must be 0..4");
        o.max_level = static_cast<int>(v);
        given.level = true;
        break;
      }
      case kOptTimeBudget: {
        char* end = nullptr;
        o.budget = std::strtod(optarg, &end);
        // Written as !(budget > 0) rather than budget <= 0 so that "nan", which strtod accepts, is
        // refused too: every ordered comparison with NaN is false.
        if (end == optarg || *end != '\0' || !(o.budget > 0))
          usage_error("--time-budget must be > 0");
        break;
      }
      case kOptFormat:
        o.format = format_named(optarg);
        if (!o.format) usage_error("--format must be qurn or kodr");
        break;
      case kOptJson: o.json = true; break;
      case kOptLong: o.long_form = true; break;
      case kOptDamagedOnly: o.damaged_only = true; break;
      case 'q': o.quiet = true; break;
      case kOptSalvage: o.salvage_dir = optarg; break;
      case kOptKeepPartial: o.keep_partial = true; break;
      // The order matters: the first --copy becomes input 1, the next input 2, with the archive as
      // input 0.
      case kOptCopy: o.copies.emplace_back(optarg); break;
      // The whole value is kept as the path for now; assign_maps splits off a copy name once all
      // the --copy options are known.
      case kOptBadMap: o.bad_maps.push_back({"", optarg}); break;
      case 'v': o.verbose = true; break;
      case 'h': usage_exit(0);
      case kOptVersion:
        std::printf("%s %s\n", kProgramName, QDR_VERSION);
        std::exit(0);
      default: usage_exit(1);  // getopt_long has printed its diagnostic
    }
  }
}

// The pairs of options that cannot go together; exits on the first found.
void check_combinations(const InspectOptions& o, const Given& given, int operands) {
  if (operands < 1) usage_exit(1);
  if (o.keep_partial && !o.salvage_dir) usage_error("--keep-partial needs --salvage");
  if (given.level && !o.salvage_dir) usage_error("-l needs --salvage");
  // Options that shape the listing, each refused with --salvage. The table pairs each flag with
  // its spelling so that the message can name the one at fault.
  const std::pair<bool, const char*> listing_only[] = {
      {o.json, "--json"}, {o.long_form, "--long"}, {o.damaged_only, "--damaged-only"}, {o.quiet, "-q"}};
  for (const auto& [given_here, name] : listing_only)
    if (given_here && o.salvage_dir)
      usage_error((std::string(name) + " lists only; it cannot be combined with --salvage").c_str());
  // The bools add up as integers, so a sum above 1 means that at least two output forms were asked
  // for.
  if (o.json + o.long_form + o.quiet > 1) usage_error("--long, --json and -q exclude each other");
  if (o.salvage_dir && operands > 1) usage_error("--salvage takes one archive");
  if ((!o.copies.empty() || !o.bad_maps.empty()) && operands > 1)
    usage_error("--copy and --bad-map take one archive");
}

// COPY=MAPFILE when the part before '=' is a name given with --copy;
// otherwise the whole value is a map of the archive operand.
void assign_maps(InspectOptions& o) {
  for (BadMapOption& m : o.bad_maps) {
    // With --copy b.img, the value "b.img=b.map" becomes copy "b.img" and path "b.map". If no copy
    // is called "b.img", the text stays whole and is taken as a file name, so a map of the archive
    // may have '=' in its name.
    const size_t eq = m.path.find('=');
    if (eq == std::string::npos) continue;
    const std::string copy = m.path.substr(0, eq);
    for (const std::string& c : o.copies)
      if (c == copy) {
        m.copy = copy;
        m.path = m.path.substr(eq + 1);
        // Needed when the same --copy is given twice: a second match would cut the already
        // shortened path again at the old position.
        break;
      }
  }
}

}  // namespace

int inspect_main(int argc, char** argv) {
  // Comes before the scan, which can already print an error and exit.
  set_program_name(kProgramName);
  InspectOptions o;
  Given given;
  scan_options(argc, argv, o, given);
  const int operands = argc - optind;
  check_combinations(o, given, operands);
  assign_maps(o);
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    o.archive = argv[i];
    if (operands > 1) list_heading(o, o.archive, i == optind);
    // A failed archive does not stop the loop. Statuses of 0, 3 and 2 in turn give 3.
    status = std::max(status, run_inspect(o));
  }
  return status;
}
