// The salvage run: every entry the walk reaches, also around damaged headers,
// goes through the repair engine with the run's level and budget, exactly as
// in the repair tool, and a recovered file is written beneath the salvage
// folder only after its CRC-16 and SHA-256 matched. The report lines are the
// repair tool's. With --keep-partial a failed stored file leaves its L0
// result as NAME.partial and the unverified byte ranges as
// NAME.partial.ranges, never under its own name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/messages.h"
#include "base/progress.h"
#include "driver/driver.h"
#include "driver/report.h"
#include "driver/safe_write.h"
#include "inspect/inspect_internal.h"
#include "repair/repair.h"
#include "repair/survey.h"

namespace {

// ---- Output beneath the salvage folder -------------------------------------------
//
// The repair tool's safe writer: directories opened one component at a time
// without following links, a file's bytes streamed into a private temporary
// file (beside its final place, or in the salvage folder while the parents do
// not exist yet) that gets its name only once it is complete and verified.

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct StreamedFile {
  std::string parent;  // the path up to its last "/"
  std::string name;    // after it
  PendingFile file;
  int create_errno = 0;  // why the temporary file could not be made, or 0
};

void stream_open(int root, const std::string& rel, StreamedFile& o) {
  const size_t slash = rel.rfind('/');
  o.parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  o.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const int dir = open_dirs_beneath(root, o.parent, false);
  if (pending_file_create(o.file, dir >= 0 ? dir : root) != 0) o.create_errno = errno;
  if (dir >= 0) close(dir);
}

// Makes the parents and names the file, with mode & 07777 (0: a plain
// create's mode). 0, or -1 with errno from the first step that failed.
int stream_commit(int root, StreamedFile& o, const ByteSink& sink, unsigned mode) {
  if (o.create_errno != 0 || sink.error != 0) {
    errno = o.create_errno != 0 ? o.create_errno : sink.error;
    return -1;
  }
  if (o.name.empty() || o.name == "." || o.name == "..") {
    errno = EISDIR;
    return -1;
  }
  const int dir = open_dirs_beneath(root, o.parent, true);
  if (dir < 0) return -1;
  const int rc = pending_file_commit(o.file, dir, o.name.c_str(), mode);
  const int saved = errno;
  close(dir);
  errno = saved;
  return rc;
}

// ---- The run -----------------------------------------------------------------

struct Salvage {
  const InspectOptions& opt;
  int root = -1;
  int archive_fd = -1;
  Listing skipped;  // text lines for the skipped ranges
  RunCounters counts;
  int result = 0;
  int files_seen = 0;  // the progress line's entry number
};

void raise_result(Salvage& s, int status) {
  if (status > s.result) s.result = status;
}

void cannot_write(Salvage& s, const std::string& rel) {
  print_error("cannot write %s/%s: %s\n", s.opt.salvage_dir, quote_name(rel).c_str(),
              std::strerror(errno));
  raise_result(s, 2);
}

ByteSource stored_bytes(const Salvage& s, const WalkEvent& ev) {
  return source_from_file(s.archive_fd, ev.data_offset, ev.header.stored_size);
}

// The L0 result of a failed stored file as NAME.partial, and the ranges no
// check confirmed as NAME.partial.ranges: the failed blocks, or the whole
// file when no block failed (the checks refuted the payload as a whole), an
// outer codeword was beyond repair, or there is no BCH layer to judge by.
void keep_partial(Salvage& s, const WalkEvent& ev) {
  const EntryHeader& h = ev.header;
  const std::string name = h.path + ".partial";
  StreamedFile part;
  stream_open(s.root, name, part);
  ByteSink sink;
  sink.fd = part.file.fd;
  DamageMap map;
  if (repair_survey(stored_bytes(s, ev), h.compression, (h.flags & kFlagBch) ? 1 : 0,
                    h.bch_code, h.rs_level, h.sha256, h.payload_size, h.crc16, h.file_size, map,
                    &sink) != 0 ||
      !map.layout_ok)
    return;  // no L0 result exists
  std::vector<ByteRange> ranges = map.failed_ranges;
  if (ranges.empty() || map.rs_failed > 0) ranges = {{0, h.payload_size}};
  std::string text;
  for (const ByteRange& r : ranges)
    text += std::to_string(r.begin) + "-" + std::to_string(r.end) + "\n";
  if (stream_commit(s.root, part, sink, 0) != 0) return cannot_write(s, name);
  StreamedFile list;
  stream_open(s.root, name + ".ranges", list);
  ByteSink list_sink;
  list_sink.fd = list.file.fd;
  sink_write(list_sink, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (stream_commit(s.root, list, list_sink, 0) != 0) cannot_write(s, name + ".ranges");
}

void salvage_file(Salvage& s, const WalkEvent& ev) {
  const EntryHeader& h = ev.header;
  progress_entry(++s.files_seen, quote_name(h.path), s.opt.budget);
  StreamedFile out;
  stream_open(s.root, h.path, out);
  ByteSink sink;
  sink.fd = out.file.fd;  // -1 when it could not be made: the data is only hashed
  RepairStats st;
  uint64_t len = 0;
  const int rc = repair_entry_stream(stored_bytes(s, ev), h.compression,
                                     (h.flags & kFlagBch) ? 1 : 0, h.bch_code, h.rs_level,
                                     h.sha256, h.payload_size, h.crc16, s.opt.max_level,
                                     s.opt.budget, sink, &len, &st, h.file_size);
  if (rc == kRepairReadFailed) {
    print_error("cannot read %s: %s\n", s.opt.archive, std::strerror(errno));
    raise_result(s, 2);
    return;
  }
  if (rc != 0) {
    report_failed(h.path, st);
    if (s.opt.verbose) report_details(st);
    ++s.counts.failed;
    raise_result(s, 3);
    pending_file_discard(out.file);
    if (s.opt.keep_partial && h.compression == 0) keep_partial(s, ev);
    return;
  }
  if (len != h.file_size) {
    print_error("%s: size mismatch after repair (got %zu, expected %llu)\n",
                quote_name(h.path).c_str(), static_cast<size_t>(len),
                static_cast<unsigned long long>(h.file_size));
    ++s.counts.failed;
    raise_result(s, 3);
    return;
  }
  if (stream_commit(s.root, out, sink, h.mode) != 0) return cannot_write(s, h.path);
  report_recovered(h.path, st);
  if (s.opt.verbose) report_details(st);
  ++s.counts.recovered;
  if (st.level >= 0 && st.level <= 4) ++s.counts.per_level[st.level];
}

void salvage_entry(Salvage& s, WalkEvent& ev) {
  const EntryHeader& h = ev.header;
  if (ev.truncated) {
    print_error("truncated data for %s\n", quote_name(h.path).c_str());
    raise_result(s, 3);
    list_skipped(s.skipped, ev.range);
    return;
  }
  if (h.flags & kFlagDirectory) {
    const int fd = open_dirs_beneath(s.root, h.path, true);
    if (fd < 0)
      print_error("cannot create directory %s/%s: %s\n", s.opt.salvage_dir,
                  quote_name(h.path).c_str(), std::strerror(errno));
    else
      close(fd);
    ++s.counts.directories;
    return;
  }
  salvage_file(s, ev);
}

}  // namespace

int salvage_archive(ArchiveWalk& walk, const InspectOptions& opt) {
  if (make_dirs(opt.salvage_dir) != 0) {
    print_error("cannot create output directory %s: %s\n", opt.salvage_dir, std::strerror(errno));
    return 2;
  }
  Fd root(open(opt.salvage_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    print_error("cannot create output directory %s: %s\n", opt.salvage_dir, std::strerror(errno));
    return 2;
  }
  Salvage s{opt, root.fd, fileno(walk.f), {}, {}, 0, 0};
  s.counts.with_l4 = opt.max_level >= 4;
  const double start = now_seconds();
  progress_start(0);  // the entry count is not known before the walk
  for (;;) {
    WalkEvent ev;
    if (walk_next(walk, ev) != 0) {
      print_error("cannot read %s: %s\n", opt.archive, std::strerror(errno));
      raise_result(s, 2);
      break;
    }
    if (ev.kind == WalkEvent::end) break;
    if (ev.kind == WalkEvent::skipped) {
      list_skipped(s.skipped, ev.range);
      raise_result(s, 3);
      continue;
    }
    salvage_entry(s, ev);
  }
  progress_stop();
  report_summary(s.counts, now_seconds() - start);
  return s.result;
}
