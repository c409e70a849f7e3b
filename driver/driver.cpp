// run_repair: one archive from its magic to the summary line.
//
// The archive is opened once, and only when it is a regular file (a FIFO
// would hang, a directory is no archive). The chosen format's index scan
// validates the whole file through that handle first and is then thrown
// away; the entry pass walks it again (the entry walk, stopping at a damaged
// header) and hands each file entry to recover_entry (driver/recover.h), so
// at most one entry's reading and hashing buffers are held.
//
// Output goes beneath one descriptor of the output directory: directories
// are walked without following symlinks, and a file appears under its name
// only when complete (driver/safe_write.h). Stored paths are printed quoted,
// so no archive can put a control byte on the terminal or forge a line.
//
// The result starts at 0 when the entry pass begins and only rises: 2 for a
// file that could not be written, 3 for a failed entry or a pass that
// stopped early.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/clock.h"
#include "base/messages.h"
#include "base/progress.h"
#include "driver/driver.h"
#include "driver/recover.h"
#include "driver/report.h"
#include "driver/safe_write.h"
#include "payload/payload.h"
#include "repair/repair.h"

// ---- Report lines (standard output, flushed line by line) -----------------
//
// Every count is printed as a signed decimal; times with three decimals.

namespace {

using Counters = RunCounters;

[[gnu::format(printf, 1, 2)]] void report_line(const char* fmt, ...) {
  progress_clear();
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace

void report_recovered(const std::string& path, const RepairStats& st) {
  char rs_suffix[48] = "";
  if (st.rs_corrected > 0)
    std::snprintf(rs_suffix, sizeof rs_suffix, " (RS corrected %d symbols)", st.rs_corrected);
  // L4 runs only in quarn_inspect's salvage with -l 4; its time joins the others there.
  char l4[32] = "";
  if (st.l4.ran) std::snprintf(l4, sizeof l4, ", L4 %.3fs", st.l4.seconds);
  report_line("%s: RECOVERED at L%d in %.3fs (L0 %.3fs, L1 %.3fs, L2 %.3fs, L3 %.3fs%s) cands %ld "
              "crc-rejects %ld sha-rejects %ld bch-corrected %d%s\n",
              quote_name(path).c_str(), st.level, st.total_seconds, st.level_seconds[0],
              st.level_seconds[1], st.level_seconds[2], st.level_seconds[3], l4, long{st.cands},
              long{st.crc_rejects}, long{st.sha_rejects}, st.bch_corrected, rs_suffix);
}

void report_failed(const std::string& path, const RepairStats& st) {
  report_line("%s: FAILED (stage %s) after %.3fs, cands %ld crc-rejects %ld sha-rejects %ld\n",
              quote_name(path).c_str(), st.stage, st.total_seconds, long{st.cands},
              long{st.crc_rejects}, long{st.sha_rejects});
}

// Always all four levels, whatever the highest level of the run was.
void report_details(const RepairStats& st) {
  for (int l = 0; l < 4; ++l)
    report_line("  L%d: %.3fs trials %ld split %ld codewords %ld%s\n", l, st.level_seconds[l],
                long{st.trials[l]}, long{st.split[l]}, long{st.codewords[l]},
                l == 1 && st.accelerated ? " (CUDA)" : "");
  if (st.l4.ran) {
    const Level4Stats& l = st.l4;
    report_line("  L4: %.3fs failed-blocks %ld alternatives %ld cands t+1 %ld t+2 %ld t+3 %ld "
                "farther %ld combinations %ld crc-survivors %ld sha-rejects %ld%s\n",
                l.seconds, long{l.failed_blocks}, long{l.alternatives}, long{l.cands_t1},
                long{l.cands_t2}, long{l.cands_t3}, long{l.cands_far}, l.combinations,
                long{l.crc_survivors}, long{l.sha_rejects}, l.capped ? " (capped)" : "");
  }
  report_line("  blocks %ld/%ld failed%s\n", long{st.blocks_failed}, long{st.blocks_total},
              st.budget_hit ? " (partial: budget hit)" : "");
}

void report_summary(const Counters& c, double seconds) {
  char l4[32] = "";
  if (c.with_l4) std::snprintf(l4, sizeof l4, ", L4 %ld", long{c.per_level[4]});
  report_line("deep repair: %ld recovered (L0 %ld, L1 %ld, L2 %ld, L3 %ld%s), %ld failed, "
              "%ld directories, %.3fs total\n",
              long{c.recovered}, long{c.per_level[0]}, long{c.per_level[1]},
              long{c.per_level[2]}, long{c.per_level[3]}, l4, long{c.failed}, long{c.directories},
              seconds);
}

namespace {

// ---- The entry pass ----------------------------------------------------------

using FileCloser = int (*)(FILE*);
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Stored bytes read per step when an entry is read past.
constexpr size_t kSkipChunk = size_t{1} << 16;

const char* error_text() { return std::strerror(errno); }

// Reads an entry's stored bytes from its offset and drops them, a chunk at a
// time. False when they could not all be read, with the read's errno in
// error (0: the archive ended first).
bool read_past(int fd, const StoredEntry& h, int& error) {
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kSkipChunk);
  ByteSource src = stored_source(fd, h);
  src.error = &error;
  for (uint64_t pos = 0; pos < h.stored_size;) {
    const size_t n = h.stored_size - pos < kSkipChunk ? static_cast<size_t>(h.stored_size - pos)
                                                      : kSkipChunk;
    if (source_read(src, pos, {chunk.get(), n}) != 0) return false;
    pos += n;
  }
  return true;
}

// Walks the entries from byte 16 to the end marker, or to the first damaged
// header or short stored data. Every entry's stored bytes are checked, selected
// or not, as the pass reads the archive from front to back.
void entry_pass(RecoverRun& run, FILE* archive, const EntryFormat& format,
                const char* entry_filter) {
  ArchiveWalk w;
  if (walk_start(w, archive, format, WalkPolicy::stop) != 0) {
    report_cannot_read(run.archive_path, error_text());
    raise_result(run, 3);
    return;
  }
  for (;;) {
    WalkEvent ev;
    const int rc = walk_next(w, ev);
    if (rc == 0 && ev.kind == WalkEvent::end) return;
    if (rc != 0 || ev.kind != WalkEvent::entry) {
      if (rc != 0)
        report_cannot_read(run.archive_path, error_text());
      else
        print_error("truncated or corrupt entry header\n");
      raise_result(run, 3);
      return;
    }
    const EntryHeader& h = ev.header;
    const bool skipped = entry_filter && h.path != entry_filter;
    int error = 0;
    bool readable = !ev.truncated;
    if (readable && (skipped || (h.flags & kFlagDirectory)))
      readable = read_past(run.archive_fd, h, error);
    if (!readable) {
      report_unreadable(run, h, error);
      return;
    }
    if (skipped) continue;
    if (h.flags & kFlagDirectory) {
      recover_directory(run, h);
      continue;
    }
    if (recover_entry(run, h) == Recovered::unreadable && run.opt.stop_after_read_failure) return;
  }
}

// The file entries the entry filter selects.
int selected_files(const ArchiveIndex& index, const char* entry_filter) {
  int n = 0;
  for (uint64_t i = 0; i < index.count; ++i) {
    const ArchiveIndexEntry& e = index.entries[i];
    if (!e.is_dir && (!entry_filter || e.path == entry_filter)) ++n;
  }
  return n;
}

// Validates the archive with its format's index scan and counts the selected
// file entries; 0 with the format, or the status to return.
int choose_and_validate(FILE* f, const char* archive_path, const char* entry_filter,
                        const EntryFormat*& format, int& file_count) {
  if (const int status = choose_format(f, archive_path, "", format)) return status;
  ArchiveInfo info;
  ArchiveIndex index;
  if (format->scan_index(f, archive_path, info, index) != 0) return 3;
  file_count = selected_files(index, entry_filter);
  free_archive_index(index);
  std::rewind(f);
  return 0;
}

// Opens the archive for reading, refusing anything but a regular file before
// a single byte is read: O_NONBLOCK keeps the open of a FIFO without a
// writer from waiting. nullptr after the cannot-open message.
FILE* open_archive(const char* path) {
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    print_error("cannot open %s: %s\n", path, error_text());
    return nullptr;
  }
  struct stat st;
  const char* refusal = nullptr;
  if (fstat(fd, &st) != 0)
    refusal = error_text();
  else if (S_ISDIR(st.st_mode))
    refusal = std::strerror(EISDIR);
  else if (!S_ISREG(st.st_mode))
    refusal = "Not a regular file";
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    refusal = error_text();
  FILE* f = refusal ? nullptr : fdopen(fd, "rb");
  if (!f) {
    print_error("cannot open %s: %s\n", path, refusal ? refusal : error_text());
    close(fd);
  }
  return f;
}

// file_count: the selected file entries, for the progress line (0: unknown).
int entry_pass_on(FILE* archive, const char* archive_path, const EntryFormat& format,
                  const char* out_dir, int out_fd, int max_level, double budget,
                  const char* entry_filter, int verbose, int file_count) {
  RecoverRun run;
  run.opt.max_level = max_level;
  run.opt.budget = budget;
  run.opt.verbose = verbose != 0;
  run.archive_fd = fileno(archive);
  run.archive_path = archive_path;
  run.out_dir = out_dir;
  run.out_fd = out_fd;
  const double start = now_seconds();
  progress_start(file_count);
  entry_pass(run, archive, format, entry_filter);
  progress_stop();
  report_summary(run.counts, now_seconds() - start);
  return run.result;
}

int run_archive(const char* archive_path, const char* out_dir, int max_level, double budget,
                const char* entry_filter, int verbose) {
  FileHandle f(open_archive(archive_path), std::fclose);
  if (!f) return 2;
  const EntryFormat* format = nullptr;
  int file_count = 0;
  if (const int status = choose_and_validate(f.get(), archive_path, entry_filter, format, file_count))
    return status;
  return run_entry_pass(f.get(), archive_path, *format, out_dir, max_level, budget, entry_filter,
                        verbose, file_count);
}

}  // namespace

void report_cannot_read(const char* archive_path, const char* why) {
  print_error("cannot read %s: %s\n", archive_path, why);
}

void report_too_short(const char* archive_path) {
  print_error("%s is too short to be an archive\n", archive_path);
}

int open_output_dir(const char* out_dir) {
  int fd = -1;
  if (make_dirs(out_dir) == 0) fd = open(out_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) print_error("cannot create output directory %s: %s\n", out_dir, error_text());
  return fd;
}

int choose_format(FILE* f, const char* archive_path, const char* hint,
                  const EntryFormat*& format) {
  const int rc = detect_format(f, &format);
  if (rc < 0) {
    report_cannot_read(archive_path, error_text());
    return 2;
  }
  if (rc == kDetectShort) {
    report_too_short(archive_path);
    return 3;
  }
  if (rc == kDetectUnknown) {
    print_error("%s is not an QURN or KODR archive%s\n", archive_path, hint);
    return 3;
  }
  return 0;
}

int run_entry_pass(FILE* archive, const char* archive_path, const EntryFormat& format,
                   const char* out_dir, int max_level, double budget, const char* entry_filter,
                   int verbose, int file_count) {
  const int out_fd = open_output_dir(out_dir);
  if (out_fd < 0) return 2;
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } out_closer{out_fd};
  return entry_pass_on(archive, archive_path, format, out_dir, out_fd, max_level, budget,
                       entry_filter, verbose, file_count);
}

int run_repair(const char* prog, const char* archive_path, const char* out_dir, int max_level,
               double budget, const char* entry_filter, int verbose) {
  set_program_name(prog);
  try {
    return run_archive(archive_path, out_dir, max_level, budget, entry_filter, verbose);
  } catch (const std::bad_alloc&) {
    fatal_out_of_memory();
  }
}
