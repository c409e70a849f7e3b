// quarn_write: builds a KODR or QURN archive from the command line with the
// test-archive writer, optionally with named damage, for examples and tests.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/messages.h"
#include "bch/bch.h"
#include "tools/writer.h"

namespace {

// Turns a command line into an ArchivePlan and passes it to write_archive_file. main walks the
// arguments once from left to right: --entry and --dir append an item, and the per-item options
// after them change the item appended last, so their order matters. Numbers are parsed here, but
// levels, BCH ids and damage offsets are checked by the writer, whose exceptions main turns into
// exit status 1. An unreadable input file or a failed write gives status 2.
const char kUsage[] =
    "Usage: %s [--kodr | --qurn] [--aux N] OUT.ARCHIVE ITEM...\n"
    "       %s --list-codes\n"
    "Writes an archive (QURN by default) with every layer computed.\n"
    "\n"
    "Items, stored in the order given:\n"
    "  --entry PATH      a file entry stored as PATH; its data comes from\n"
    "    --file SRC        the file SRC, or\n"
    "    --text STRING     the bytes of STRING\n"
    "    --compress N      lzip level 1..9 (kept only when shorter; default 0)\n"
    "    --rs N            Reed-Solomon level 0..4 (KODR only; default 0)\n"
    "    --bch ID          BCH code id 1..82 (default 0: no BCH layer)\n"
    "    --mode OCTAL      mode field (default 644 for files, 755 for dirs)\n"
    "    --mtime SECONDS   mtime field (default 0)\n"
    "    --flip BLOCK:BIT  flip bit BIT of BCH block BLOCK (repeatable)\n"
    "    --damage OFF:MASK xor stored byte OFF with MASK, after all layers\n"
    "                      (repeatable; MASK in C notation, e.g. 0x01)\n"
    "    --header-damage OFF:MASK  xor byte OFF of the entry header (then\n"
    "                      the path) with MASK, after its CRC (repeatable)\n"
    "  --dir PATH        a directory entry (takes --mode and --mtime)\n"
    "\n"
    "  --list-codes      print the BCH codes --bch takes (id, m, t, data bytes\n"
    "                    per block, parity bits) and exit\n"
    "  -h, --help        this text;  --version  the version\n"
    "\n"
    "Example: %s --kodr demo.kodr --dir docs --entry docs/a.txt --file a.txt \\\n"
    "           --compress 6 --rs 1 --bch 20 --flip 0:17\n"
    "Exit status: 0 written, 1 usage error, 2 cannot read or write a file.\n";

// fmt must contain one %s for arg. Callers rely on this never returning: they go on to use the
// value they just checked without a return of their own.
[[noreturn]] void usage_error(const char* fmt, const char* arg) {
  print_error(fmt, arg);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", program_name());
  std::exit(1);
}

// The whole text must be a number. Base 0 follows C notation, so 0x10 gives 16 and 010 gives 8.
// what is the message format for usage_error, with one %s for the text.
uint64_t parse_number(const char* text, int base, const char* what) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, base);
  // end == text catches text with no digits, *end catches trailing characters such as 12x, and the
  // minus test is needed because strtoull accepts -1 and wraps it to a huge value.
  if (errno != 0 || end == text || *end != '\0' || *text == '-')
    usage_error(what, text);
  return v;
}

// "A:B" into two numbers (B in C notation when hex is wanted).
void parse_pair(const char* text, uint64_t& a, uint64_t& b, const char* what) {
  const char* colon = std::strchr(text, ':');
  if (!colon) usage_error(what, text);
  // Splits at the first colon, so 0:17 gives 0 and 17, while 1:2:3 fails because 2:3 is not a
  // number. The temporary string lives until parse_number returns.
  a = parse_number(std::string(text, colon).c_str(), 10, what);
  b = parse_number(colon + 1, 0, what);
}

// Replaces the contents of data. The stream buffer iterators copy raw bytes, whitespace included,
// which formatted reading would skip.
bool read_file(const char* path, std::vector<uint8_t>& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The options that describe the latest --entry or --dir; each takes a value.
const char* const kEntryOptions[] = {"--file", "--text", "--compress", "--rs", "--bch", "--mode",
                                     "--mtime", "--flip", "--damage", "--header-damage"};

// main uses this to reject unknown options before it takes a value. A new per-entry option needs
// both a name in kEntryOptions and a branch in entry_option.
bool is_entry_option(const std::string& opt) {
  for (const char* o : kEntryOptions)
    if (opt == o) return true;
  return false;
}

// The table --bch takes, one code a line.
void list_codes() {
  std::printf("%4s %3s %3s %16s %12s\n", "id", "m", "t", "data bytes/block", "parity bits");
  for (const BchCode& c : bch_code_table)
    std::printf("%4u %3u %3u %16u %12u\n", c.id, c.m, c.t, bch_block_data_bytes(c),
                c.parity_bits);
}

// lzip is kept only when it makes the payload shorter; say so when it was not,
// since the archive then differs from what --compress asked for.
void warn_dropped_compression(const ArchivePlan& plan, const std::vector<WrittenEntry>& written) {
  for (size_t i = 0; i < plan.entries.size() && i < written.size(); ++i) {
    const WriterEntry& e = plan.entries[i];
    // Nothing on the command line sets compression_field, so a written level of 0 after a request
    // above 0 means the lzip stream was dropped.
    if (!e.is_dir && e.compression > 0 && written[i].compression == 0)
      print_error("warning: %s: --compress %d dropped: the lzip stream is not shorter than the "
                  "data, so the entry is stored uncompressed\n",
                  e.path.c_str(), e.compression);
  }
}

// Applies one per-entry option to the latest item.
void entry_option(const std::string& opt, const char* val, WriterEntry& e) {
  // --file and --text both replace the data, so the later one wins, whereas flips and damage
  // accumulate.
  if (opt == "--file") {
    if (!read_file(val, e.data)) {
      print_error("cannot read %s: %s\n", val, std::strerror(errno));
      std::exit(2);
    }
  } else if (opt == "--text") {
    e.data.assign(val, val + std::strlen(val));
  } else if (opt == "--compress") {
    e.compression = static_cast<int>(parse_number(val, 10, "bad --compress value '%s'\n"));
  } else if (opt == "--rs") {
    e.rs_level = static_cast<int>(parse_number(val, 10, "bad --rs value '%s'\n"));
  } else if (opt == "--bch") {
    e.bch_code = static_cast<uint16_t>(parse_number(val, 10, "bad --bch value '%s'\n"));
  } else if (opt == "--mode") {
    e.mode = static_cast<uint32_t>(parse_number(val, 8, "bad --mode value '%s'\n"));
  } else if (opt == "--mtime") {
    e.mtime = parse_number(val, 10, "bad --mtime value '%s'\n");
  } else if (opt == "--flip") {
    BchBitFlip flip;
    parse_pair(val, flip.block, flip.bit, "bad --flip value '%s' (want BLOCK:BIT)\n");
    e.bch_flips.push_back(flip);
  } else if (opt == "--damage" || opt == "--header-damage") {
    StoredByteDamage d;
    uint64_t mask = 0;
    parse_pair(val, d.offset, mask, "bad damage value '%s' (want OFFSET:MASK)\n");
    // Checked before the cast, which would keep only the low eight bits and turn 0x100 into a mask
    // of 0 that changes nothing.
    if (mask > 0xff) usage_error("bad damage mask in '%s'\n", val);
    d.mask = static_cast<uint8_t>(mask);
    (opt == "--damage" ? e.stored_damage : e.header_damage).push_back(d);
  }
}

}  // namespace

int main(int argc, char** argv) {
  set_program_name("quarn_write");
  ArchivePlan plan;
  const char* out_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      // kUsage holds three %s, so it takes three arguments. Keep the two in step when editing the
      // text, and write a literal percent sign as %%.
      std::printf(kUsage, program_name(), program_name(), program_name());
      return 0;
    }
    if (opt == "--list-codes") {
      list_codes();
      return 0;
    }
    if (opt == "--version") {
      std::printf("%s %s\n", program_name(), QDR_VERSION);
      return 0;
    }
    if (opt == "--kodr" || opt == "--qurn") {
      // The format is only read when the archive is written, so this option may also follow the
      // items; the last one given wins.
      plan.format = opt == "--kodr" ? ArchiveFormat::kodr : ArchiveFormat::qurn;
      continue;
    }
    // A lone - is too short to be an option and is taken as the output path.
    if (opt.size() < 2 || opt[0] != '-') {
      if (out_path) usage_error("unexpected argument '%s'\n", argv[i]);
      out_path = argv[i];
      continue;
    }
    const bool item = opt == "--entry" || opt == "--dir";
    // Tested before the check for a missing value, so a misspelled last option is reported as
    // unknown.
    if (!item && opt != "--aux" && !is_entry_option(opt))
      usage_error("unknown option '%s'\n", argv[i]);
    if (i + 1 >= argc) usage_error("option '%s' needs a value\n", argv[i]);
    // The value is taken as it stands, even when it begins with a dash.
    const char* val = argv[++i];
    if (opt == "--aux") {
      plan.aux = static_cast<uint32_t>(parse_number(val, 0, "bad --aux value '%s'\n"));
    } else if (item) {
      WriterEntry e;
      e.path = val;
      e.is_dir = opt == "--dir";
      // Replaces the 0644 default of WriterEntry; a later --mode still overrides it.
      if (e.is_dir) e.mode = 0755;
      plan.entries.push_back(std::move(e));
    } else if (plan.entries.empty()) {
      usage_error("option '%s' comes before any --entry or --dir\n", opt.c_str());
    } else {
      entry_option(opt, val, plan.entries.back());
    }
  }
  if (!out_path) usage_error("%s\n", "no output archive given");
  try {
    std::vector<WrittenEntry> written;
    if (!write_archive_file(out_path, plan, &written)) {
      print_error("cannot write %s: %s\n", out_path, std::strerror(errno));
      return 2;
    }
    // Runs only after a successful write, because it needs the levels in written. It does not
    // change the exit status.
    warn_dropped_compression(plan, written);
  } catch (const std::exception& ex) {
    print_error("%s\n", ex.what());
    return 1;
  }
  return 0;
}
