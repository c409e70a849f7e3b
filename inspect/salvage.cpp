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
// without following links, files written to a private temporary file and
// renamed into place only when complete.

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Writes data as rel beneath root with mode & 07777 (mode 0: a plain
// create's mode). 0, or -1 with errno; on -1 nothing is left behind.
int write_beneath(int root, const std::string& rel, std::span<const uint8_t> data,
                  unsigned mode) {
  const size_t slash = rel.rfind('/');
  const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EISDIR;
    return -1;
  }
  Fd dir(open_dirs_beneath(root, slash == std::string::npos ? "" : rel.substr(0, slash), true));
  if (dir.fd < 0) return -1;
  PendingFile f;
  if (pending_file_create(f, dir.fd) != 0 || pending_file_write(f, data) != 0) {
    const int saved = errno;
    pending_file_discard(f);
    errno = saved;
    return -1;
  }
  return pending_file_commit(f, dir.fd, base.c_str(), mode);
}

// ---- The run -----------------------------------------------------------------

struct Salvage {
  const InspectOptions& opt;
  int root = -1;
  Listing skipped;  // text lines for the skipped ranges
  RunCounters counts;
  int result = 0;
};

void raise_result(Salvage& s, int status) {
  if (status > s.result) s.result = status;
}

std::string ranges_file(const std::vector<ByteRange>& ranges) {
  std::string out;
  for (const ByteRange& r : ranges) out += std::to_string(r.begin) + "-" + std::to_string(r.end) + "\n";
  return out;
}

// The L0 result of a failed stored file and the ranges no check confirmed:
// the failed blocks, or the whole file when no block failed (the checks then
// refuted the payload as a whole) or there is no BCH layer to judge by.
void keep_partial(Salvage& s, const EntryHeader& h, const std::vector<uint8_t>& stored) {
  DamageMap map;
  std::vector<uint8_t> l0;
  repair_survey(stored.data(), h.stored_size, h.compression, (h.flags & kFlagBch) ? 1 : 0,
                h.bch_code, h.rs_level, h.sha256, h.payload_size, h.crc16, h.file_size, map,
                &l0);
  if (!map.layout_ok || (l0.empty() && h.payload_size != 0)) return;  // no L0 result exists
  std::vector<ByteRange> ranges = map.failed_ranges;
  if (ranges.empty() && !l0.empty()) ranges.push_back({0, l0.size()});
  const std::string text = ranges_file(ranges);
  const std::string name = h.path + ".partial";
  const std::string names[2] = {name, name + ".ranges"};
  const std::span<const uint8_t> bodies[2] = {
      l0, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}};
  for (int i = 0; i < 2; ++i) {
    if (write_beneath(s.root, names[i], bodies[i], 0) != 0) {
      print_error("cannot write %s/%s: %s\n", s.opt.salvage_dir, quote_name(names[i]).c_str(),
                  std::strerror(errno));
      raise_result(s, 2);
    }
  }
}

void salvage_file(Salvage& s, const EntryHeader& h, std::vector<uint8_t>& stored) {
  RepairStats st;
  std::vector<uint8_t> data;
  uint64_t len = 0;
  const int rc = repair_entry(stored.data(), h.stored_size, h.compression,
                              (h.flags & kFlagBch) ? 1 : 0, h.bch_code, h.rs_level, h.sha256,
                              h.payload_size, h.crc16, s.opt.max_level, s.opt.budget, &data, &len,
                              &st, h.file_size);
  if (rc != 0) {
    report_failed(h.path, st);
    if (s.opt.verbose) report_details(st);
    ++s.counts.failed;
    raise_result(s, 3);
    if (s.opt.keep_partial && h.compression == 0) keep_partial(s, h, stored);
    return;
  }
  std::vector<uint8_t>().swap(stored);
  if (len != h.file_size) {
    print_error("%s: size mismatch after repair (got %zu, expected %llu)\n",
                quote_name(h.path).c_str(), static_cast<size_t>(len),
                static_cast<unsigned long long>(h.file_size));
    ++s.counts.failed;
    raise_result(s, 3);
    return;
  }
  if (write_beneath(s.root, h.path, {data.data(), len}, h.mode) != 0) {
    print_error("cannot write %s/%s: %s\n", s.opt.salvage_dir, quote_name(h.path).c_str(),
                std::strerror(errno));
    raise_result(s, 2);
    return;
  }
  report_recovered(h.path, st);
  if (s.opt.verbose) report_details(st);
  ++s.counts.recovered;
  if (st.level >= 0 && st.level < 4) ++s.counts.per_level[st.level];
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
  salvage_file(s, h, ev.stored);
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
  Salvage s{opt, root.fd, {}, {}, 0};
  const double start = now_seconds();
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
  report_summary(s.counts, now_seconds() - start);
  return s.result;
}
