// The salvage run: every entry the walk reaches, also around damaged headers,
// goes through the repair tool's recover_entry with the run's level and
// budget, and a recovered file is written beneath the salvage folder only
// after its CRC-16 and SHA-256 matched. The report lines are the repair
// tool's; the summary counts as failed every file entry that was not
// delivered, and every range of bytes no entry could be read from.
//
// With --keep-partial a failed stored file leaves its L0 result as
// NAME.partial and the unverified byte ranges as NAME.partial.ranges, never
// under its own name. These are written after the walk, when every stored
// name is known, and only when neither name is a stored name of the archive
// (or a folder of one): a partial can never replace a file of the archive,
// verified or not, and its ranges always describe it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/messages.h"
#include "base/progress.h"
#include "bch/bch.h"
#include "driver/driver.h"
#include "driver/recover.h"
#include "driver/report.h"
#include "inspect/inspect_internal.h"
#include "repair/survey.h"

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct Salvage {
  const InspectOptions& opt;
  const ArchiveInputs& in;
  RecoverRun run;
  Listing skipped;                  // text lines for the skipped ranges
  std::set<std::string> taken;      // every stored name and its folders, as the tree sees them
  std::vector<EntryHeader> partials;  // failed stored files whose partial is due
};

// The path as the output tree resolves it: empty and "." components dropped.
std::string tree_path(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

void note_stored_name(Salvage& s, const std::string& path) {
  const std::string p = tree_path(path);
  for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
    s.taken.insert(p.substr(0, slash));
  s.taken.insert(p);
}

// Where the payload of a truncated BCH entry stops being backed by stored
// bytes, at the latest: the first byte of the block the cut falls in. The
// layers keep each block's and codeword's data before its parity, so the
// payload share of the first stored bytes is at least their share of the whole.
uint64_t first_unread(const EntryHeader& h, uint64_t stored_read, uint64_t block_data) {
  const long double share = static_cast<long double>(stored_read) /
                            static_cast<long double>(h.stored_size);
  uint64_t begin = static_cast<uint64_t>(share * static_cast<long double>(h.payload_size));
  begin -= begin % block_data;
  return std::min(begin, h.payload_size);
}

// The ranges no check confirmed: the failed blocks; the whole file when no
// block failed (the checks refuted the payload as a whole), an outer codeword
// was beyond repair, or there is no BCH layer to judge by; for a truncated
// entry also everything from its cut on.
std::vector<ByteRange> unverified(const EntryHeader& h, const DamageMap& map,
                                  uint64_t stored_read) {
  const std::vector<ByteRange> whole = {{0, h.payload_size}};
  const BchCode* code = h.has_bch ? bch_code_find(h.bch_code) : nullptr;
  if (!code || map.rs_failed > 0) return whole;
  std::vector<ByteRange> ranges = map.failed_ranges;
  if (stored_read == h.stored_size) return ranges.empty() ? whole : ranges;
  const uint64_t cut = first_unread(h, stored_read, bch_block_data_bytes(*code));
  while (!ranges.empty() && ranges.back().end >= cut) {
    const ByteRange last = ranges.back();
    ranges.pop_back();
    if (last.begin < cut) {
      ranges.push_back({last.begin, h.payload_size});
      return ranges;
    }
  }
  ranges.push_back({cut, h.payload_size});
  return ranges;
}

// NAME.partial and NAME.partial.ranges for one failed stored file. A
// truncated entry is surveyed as if its missing stored bytes were zeros.
void keep_partial(Salvage& s, const EntryHeader& h, uint64_t stored_read) {
  const std::string name = h.path + ".partial";
  const std::string list_name = name + ".ranges";
  for (const std::string& n : {name, list_name}) {
    if (s.taken.count(tree_path(n)) != 0) {
      print_error("%s not kept: the archive holds an entry named %s\n",
                  quote_name(name).c_str(), quote_name(n).c_str());
      return;
    }
  }
  OutputFile part;
  output_open(s.run, name, part);
  DamageMap map;
  ByteSource src = stored_source(s.run.archive_fd, h);
  src.readable = stored_read;
  const CopySet set = entry_copies(s.in, s.run.archive_fd, h.offset, h.stored_size);
  if (s.in.active) src.copies = &set;
  if (repair_survey(src, h, map, &part.sink) != 0 || !map.layout_ok)
    return;  // no L0 result exists
  std::string text;
  for (const ByteRange& r : unverified(h, map, stored_read))
    text += std::to_string(r.begin) + "-" + std::to_string(r.end) + "\n";
  if (!output_commit(s.run, name, part, 0)) return;
  OutputFile list;
  output_open(s.run, list_name, list);
  sink_write(list.sink, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  output_commit(s.run, list_name, list, 0);
}

// The partial is kept for a stored (uncompressed) file only: there the L0
// result is the file's bytes in their places.
void want_partial(Salvage& s, const EntryHeader& h) {
  if (s.opt.keep_partial && h.compression == 0 && !names_a_directory(h.path))
    s.partials.push_back(h);
}

void salvage_entry(Salvage& s, const WalkEvent& ev) {
  const EntryHeader& h = ev.header;
  note_stored_name(s, h.path);
  if (ev.truncated) {
    report_unreadable(s.run, h, 0);
    raise_result(s.run, 3);
    ++s.run.counts.failed;
    list_skipped(s.skipped, ev.range);
    want_partial(s, h);
    return;
  }
  if (h.flags & kFlagDirectory) {
    recover_directory(s.run, h);
    return;
  }
  const CopySet set = entry_copies(s.in, s.run.archive_fd, h.offset, h.stored_size);
  s.run.copies = s.in.active ? &set : nullptr;
  const Recovered got = recover_entry(s.run, h);
  s.run.copies = nullptr;
  if (got == Recovered::failed) want_partial(s, h);
}

// A skipped range: a lost entry at least, unless it is only bytes after
// the end marker.
void salvage_skipped(Salvage& s, const SkippedRange& r) {
  list_skipped(s.skipped, r);
  raise_result(s.run, 3);
  if (std::strcmp(r.reason, "trailing") != 0) ++s.run.counts.failed;
}

void write_partials(Salvage& s, uint64_t archive_size) {
  for (const EntryHeader& h : s.partials) {
    const uint64_t avail = h.offset < archive_size ? archive_size - h.offset : 0;
    keep_partial(s, h, std::min(avail, h.stored_size));
  }
}

}  // namespace

int salvage_archive(ArchiveWalk& walk, const InspectOptions& opt, const ArchiveInputs& in) {
  Fd root(open_output_dir(opt.salvage_dir));
  if (root.fd < 0) return 2;
  Salvage s{opt, in, {}, {}, {}, {}};
  s.run.opt.max_level = opt.max_level;
  s.run.counts.with_l4 = opt.max_level >= 4;
  s.run.opt.budget = opt.budget;
  s.run.opt.verbose = opt.verbose;
  s.run.opt.stop_after_read_failure = false;
  s.run.opt.read_failure_status = 2;
  s.run.opt.count_undelivered = true;
  s.run.archive_fd = fileno(walk.f);
  s.run.archive_path = opt.archive;
  s.run.out_dir = opt.salvage_dir;
  s.run.out_fd = root.fd;
  const double start = now_seconds();
  progress_start(0);  // the entry count is not known before the walk
  for (;;) {
    WalkEvent ev;
    if (walk_next(walk, ev) != 0) {
      report_cannot_read(opt.archive, std::strerror(errno));
      raise_result(s.run, 2);
      break;
    }
    if (ev.kind == WalkEvent::end) break;
    if (ev.kind == WalkEvent::skipped)
      salvage_skipped(s, ev.range);
    else
      salvage_entry(s, ev);
  }
  write_partials(s, walk.size);
  progress_stop();
  report_summary(s.run.counts, now_seconds() - start);
  return s.run.result;
}
