// The listing: one line per entry with its layers and the damage map of the
// engine's L0 pass, one per skipped range, then a summary line. Every line is
// built once as an ordered list of fields and rendered in one of three forms:
// a table of the fields a reader looks at first (verdict, type, size, code,
// failed blocks, path), the long text form with every field ("kind key=value
// ... path=NAME") for scripts, or one JSON object; the long and JSON forms
// always carry the same fields. Paths are quoted for terminals in both texts.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/progress.h"
#include "bch/bch.h"
#include "driver/driver.h"
#include "inspect/inspect.h"
#include "inspect/inspect_internal.h"
#include "repair/survey.h"

namespace {

// verdict, type, size, code, failed blocks; the path follows.
constexpr const char* kRowFormat = "%-17s %-4s %12s %4s %9s  ";

// One key and its value; kind tells which member holds it: n for number and octal, s for text and
// path, r for ranges. The aggregate initialisers below rely on the member order. key is not
// copied, so it must outlive the line; the callers pass string literals.
struct Field {
  enum Kind { number, octal, text, path, ranges } kind;
  const char* key;
  uint64_t n = 0;
  std::string s;
  std::vector<ByteRange> r;
};

using Line = std::vector<Field>;

void add(Line& l, const char* key, uint64_t n) { l.push_back({Field::number, key, n, {}, {}}); }
void add_text(Line& l, const char* key, std::string s) {
  l.push_back({Field::text, key, 0, std::move(s), {}});
}

// Two ranges 0-10 and 20-30 give "0-10,20-30". An empty list gives "none", so the key=value form
// never has a blank value here.
std::string range_text(const std::vector<ByteRange>& r) {
  if (r.empty()) return "none";
  std::string out;
  for (const ByteRange& b : r) {
    if (!out.empty()) out += ',';
    out += std::to_string(b.begin) + "-" + std::to_string(b.end);
  }
  return out;
}

// Puts the fields out in the order they were added, each preceded by a space. Only path fields go
// through quote_name; text values are written as they are.
std::string render_text(const char* kind, const Line& line) {
  std::string out = kind;
  for (const Field& f : line) {
    out += ' ';
    out += f.key;
    out += '=';
    switch (f.kind) {
      case Field::number: out += std::to_string(f.n); break;
      // A mode stored as 420 prints as 0644, and 7 as 0007; the width pads short values but does
      // not cut longer ones.
      case Field::octal: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04" PRIo64, f.n);
        out += buf;
        break;
      }
      case Field::text: out += f.s; break;
      case Field::path: out += quote_name(f.s); break;
      case Field::ranges: out += range_text(f.r); break;
    }
  }
  return out;
}

// Field order and keys are those of render_text, but values differ in form: octal fields come out
// in decimal, since JSON has no octal numbers (mode 0644 is 420), and ranges become pairs such as
// [[0,10],[20,30]], or [] when there are none.
std::string render_json(const char* kind, const Line& line) {
  std::string out = "{\"kind\":";
  out += json_string(kind);
  for (const Field& f : line) {
    out += ',';
    out += json_string(f.key);
    out += ':';
    switch (f.kind) {
      case Field::number:
      case Field::octal: out += std::to_string(f.n); break;
      case Field::text:
      case Field::path: out += json_string(f.s); break;
      case Field::ranges: {
        out += '[';
        for (size_t i = 0; i < f.r.size(); ++i)
          out += (i ? ",[" : "[") + std::to_string(f.r[i].begin) + "," +
                 std::to_string(f.r[i].end) + "]";
        out += ']';
        break;
      }
    }
  }
  return out + "}";
}

// The flush hands each line over at once; without it, stdout into a pipe would hold lines back
// until its buffer filled.
void put_line(const std::string& s) {
  progress_clear();  // a salvage run's progress line, when it is shown
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns the first field with this key. A missing key gives a shared placeholder with text "-"
// and number 0, so a key renamed in list_entry or list_skipped but not in render_row raises no
// error and merely shows the placeholder. The reference is good only while the line lives.
const Field& field(const Line& line, const char* key) {
  for (const Field& f : line)
    if (std::strcmp(f.key, key) == 0) return f;
  static const Field none{Field::text, "", 0, "-", {}};
  return none;
}

// One table row: the verdict, type, size, BCH code and failed blocks of the
// entry's fields, then the path (quoted) or, for a skipped range, where it
// lies and why.
std::string render_row(const char* kind, const Line& line) {
  // Any kind other than "entry" is laid out as a skipped range, with the kind itself in the
  // verdict column.
  std::string verdict = kind, type = "-", size, code = "-", failed = "-", last;
  if (std::strcmp(kind, "entry") == 0) {
    verdict = field(line, "verdict").s;
    type = field(line, "type").s;
    size = std::to_string(field(line, "file_size").n);
    // list_entry stores 0 when the entry has no BCH code or an unknown one; code and failed then
    // stay "-". Otherwise 3 failed blocks out of 12 show as "3/12".
    const uint64_t id = field(line, "bch_code").n;
    if (id != 0) {
      code = std::to_string(id);
      failed = std::to_string(field(line, "blocks_failed").n) + "/" +
               std::to_string(field(line, "bch_blocks").n);
    }
    last = quote_name(field(line, "path").s);
  } else {
    size = std::to_string(field(line, "bytes").n);
    last = "[bytes " + std::to_string(field(line, "offset").n) + "-" +
           std::to_string(field(line, "end").n) + ": " + field(line, "reason").s + "]";
  }
  // The columns take 52 characters when each value fits its width; a longer value pushes the rest
  // to the right. The path is appended outside the buffer, so its length is not limited by it.
  char buf[96];
  std::snprintf(buf, sizeof buf, kRowFormat, verdict.c_str(), type.c_str(), size.c_str(),
                code.c_str(), failed.c_str());
  return buf + last;
}

// Quiet returns before anything is rendered; callers can build lines and keep their counts the
// same way in every form.
void emit(const Listing& out, const char* kind, const Line& line) {
  switch (out.form) {
    case ListingForm::quiet: return;
    case ListingForm::table: put_line(render_row(kind, line)); return;
    case ListingForm::long_text: put_line(render_text(kind, line)); return;
    case ListingForm::json: put_line(render_json(kind, line)); return;
  }
}

// "1 clean", "2 unreadable": a count of the summary sentence, or nothing.
void add_count(std::string& s, uint64_t n, const char* what) {
  if (n == 0) return;
  // The colon that ends the opening words marks that no count has been added yet, so the first one
  // follows a space and later ones a comma: "3 entries (2 files, 1 directory): 2 clean, 1
  // unreadable".
  s += s.back() == ':' ? " " : ", ";
  s += std::to_string(n) + " " + what;
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The table's last line: the totals in words, and where help lies for
// entries beyond the repair tool's levels.
std::string summary_sentence(const Listing& out) {
  std::string s = plural(out.entries, "entry", "entries") + " (" +
                  plural(out.files, "file", "files") + ", " +
                  plural(out.directories, "directory", "directories") + "):";
  add_count(s, out.clean, "clean");
  add_count(s, out.repaired, "repaired-at-L0");
  add_count(s, out.soft, "needs-soft-repair");
  add_count(s, out.l4, "needs-L4 (only quarn_inspect --salvage -l 4 can help)");
  add_count(s, out.unreadable, "unreadable");
  // add_count skips zeros, so the colon is still last only when every verdict count is zero.
  if (s.back() == ':') s.pop_back();  // no entries
  if (out.skipped_ranges > 0)
    s += "; " + plural(out.skipped_ranges, "skipped range", "skipped ranges") + " (" +
         plural(out.skipped_bytes, "byte", "bytes") + ")";
  return s;
}

// Used for the --damaged-only filter, where an entry repaired at L0 still counts as damaged,
// although listing_status does not raise the status for it.
bool damaged(SurveyVerdict v) { return v != SurveyVerdict::clean; }

}  // namespace

void listing_begin(Listing& out, const InspectOptions& opt) {
  out.form = opt.quiet  ? ListingForm::quiet
             : opt.json ? ListingForm::json
             : opt.long_form ? ListingForm::long_text
                             : ListingForm::table;
  // Set before the early return below, because the filter applies to the other forms too.
  out.damaged_only = opt.damaged_only;
  if (out.form != ListingForm::table) return;
  char buf[96];
  // Uses the row format of render_row, so the headings line up with the columns.
  std::snprintf(buf, sizeof buf, kRowFormat, "verdict", "type", "size", "code", "failed");
  put_line(std::string(buf) + "path");
}

// Takes the options rather than a Listing, as it is called before run_inspect. JSON gets an object
// of its own kind and no blank separator, so each output line stays a JSON value.
void list_heading(const InspectOptions& opt, const char* archive, bool first) {
  if (opt.quiet) return;
  if (opt.json) {
    put_line("{\"kind\":\"archive\",\"path\":" + json_string(archive) + "}");
    return;
  }
  if (!first) put_line("");
  put_line(quote_name(archive) + ":");
}

namespace {

// Payload size divided by block size, rounded up: with 100 data bytes per block, 100 bytes need 1
// block and 101 need 2. An empty payload counts as one block and is handled first, since the
// subtraction would go below zero. This form also avoids the overflow that adding d - 1 to a huge
// size could cause.
uint64_t bch_block_count(const EntryHeader& h, const BchCode& code) {
  const uint64_t d = bch_block_data_bytes(code);
  return h.payload_size == 0 ? 1 : (h.payload_size - 1) / d + 1;
}

}  // namespace

void list_entry(Listing& out, const WalkEvent& ev, const DamageMap* map, SurveyVerdict verdict,
                const CopyColumns* copies) {
  const EntryHeader& h = ev.header;
  const bool dir = (h.flags & kFlagDirectory) != 0;
  // Null without the BCH flag and also when the id is not found; the BCH code fields and the block
  // count below are then 0.
  const BchCode* code = (h.flags & kFlagBch) ? bch_code_find(h.bch_code) : nullptr;
  const DamageMap none;
  // Without a map, a default DamageMap fills the counters, so the line keeps the same fields for a
  // directory or a truncated entry.
  const DamageMap& m = map ? *map : none;
  Line l;
  add(l, "offset", ev.offset);
  add_text(l, "type", dir ? "dir" : "file");
  l.push_back({Field::octal, "mode", h.mode, {}, {}});
  add(l, "file_size", h.file_size);
  add(l, "stored_size", h.stored_size);
  add(l, "compression", h.compression);
  add(l, "rs_level", h.rs_level);
  add(l, "bch_code", code ? code->id : 0);
  add(l, "bch_m", code ? code->m : 0);
  add(l, "bch_t", code ? code->t : 0);
  add(l, "bch_blocks", code ? bch_block_count(h, *code) : 0);
  add(l, "rs_codewords", m.rs_codewords);
  add(l, "rs_corrected", m.rs_corrected);
  add(l, "rs_failed", m.rs_failed);
  add(l, "rs_symbols", static_cast<uint64_t>(m.rs_symbols));
  add(l, "bch_corrected", static_cast<uint64_t>(m.bch_corrected));
  add(l, "blocks_failed", m.blocks_failed);
  l.push_back({Field::ranges, "failed_ranges", 0, {}, m.failed_ranges});
  add_text(l, "crc16", check_verdict_name(map ? m.crc16 : CheckVerdict::unchecked));
  add_text(l, "sha256", check_verdict_name(map ? m.sha256 : CheckVerdict::unchecked));
  add_text(l, "verdict", survey_verdict_name(verdict));
  // The one optional part of the line, present only when the caller passes per-copy results.
  if (copies) {
    add_text(l, "copy_headers", copies->headers);
    add_text(l, "copy_blocks_failed", copies->blocks_failed);
  }
  // Added after everything else so that the path ends the line in the long form.
  l.push_back({Field::path, "path", 0, h.path, {}});
  if (!out.damaged_only || damaged(verdict)) emit(out, "entry", l);

  // Counted whether or not the line was shown, so the summary covers entries that --damaged-only
  // left out. Each entry adds to one of files or directories and to one verdict counter.
  ++out.entries;
  ++(dir ? out.directories : out.files);
  switch (verdict) {
    case SurveyVerdict::clean: ++out.clean; break;
    case SurveyVerdict::repaired_at_l0: ++out.repaired; break;
    case SurveyVerdict::needs_soft_repair: ++out.soft; break;
    case SurveyVerdict::needs_l4: ++out.l4; break;
    case SurveyVerdict::unreadable: ++out.unreadable; break;
  }
}

void list_skipped(Listing& out, const SkippedRange& r) {
  Line l;
  add(l, "offset", r.offset);
  add(l, "end", r.end);
  // The end is exclusive: offset 100 and end 150 make 50 bytes. Skipped ranges are listed even
  // with --damaged-only.
  add(l, "bytes", r.end - r.offset);
  add_text(l, "reason", r.reason);
  emit(out, "skipped", l);
  ++out.skipped_ranges;
  out.skipped_bytes += r.end - r.offset;
}

void list_summary(const Listing& out) {
  Line l;
  add(l, "entries", out.entries);
  add(l, "files", out.files);
  add(l, "directories", out.directories);
  add(l, "clean", out.clean);
  add(l, "repaired_at_l0", out.repaired);
  add(l, "needs_soft_repair", out.soft);
  add(l, "needs_l4", out.l4);
  add(l, "unreadable", out.unreadable);
  add(l, "skipped_ranges", out.skipped_ranges);
  add(l, "skipped_bytes", out.skipped_bytes);
  // The table form must not go through emit here, because render_row would lay the totals out as a
  // skipped range.
  if (out.form == ListingForm::table)
    put_line(summary_sentence(out));
  else
    emit(out, "summary", l);
}

// Clean and repaired-at-L0 entries leave the status at 0; a single skipped range is enough for 3.
// The counters must be final when this is called.
int listing_status(const Listing& out) {
  return out.soft + out.l4 + out.unreadable + out.skipped_ranges > 0 ? 3 : 0;
}
