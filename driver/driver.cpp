// run_repair: one archive from its magic to the summary line.
//
// The archive is opened once, and only when it is a regular file (a FIFO
// would hang, a directory is no archive). The chosen format's index scan
// validates the whole file through that handle first and is then thrown
// away; the entry pass re-reads it sequentially, one entry at a time, so at
// most one entry's stored bytes and one recovered buffer are held.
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
using EntryReader = int (*)(FILE*, EntryHeader&);

// Stored bytes read per step when an entry is read past.
constexpr size_t kSkipChunk = size_t{1} << 16;

struct Run {
  FILE* archive;
  const char* archive_path;
  EntryReader read_entry;
  const char* out_dir;
  int out_fd;  // the output directory; a file's data waits here when its own folder is missing
  int max_level;
  double budget;
  const char* entry_filter;
  int verbose;
  int result = 0;
  Counters counts;
  int file_entries_seen = 0;  // the progress line's entry number
};

void raise_result(Run& run, int status) {
  if (status > run.result) run.result = status;
}

const char* error_text() { return std::strerror(errno); }

std::string join_out(const Run& run, const std::string& path) {
  return std::string(run.out_dir) + "/" + path;
}

void handle_directory(Run& run, const EntryHeader& h) {
  const int fd = open_dirs_beneath(run.out_fd, h.path, true);
  if (fd < 0)
    print_error("cannot create directory %s: %s\n", quote_name(join_out(run, h.path)).c_str(),
                error_text());
  else
    close(fd);
  ++run.counts.directories;
}

// Where a file's data is streamed while the engine works: a private
// temporary file in the file's own directory when that exists, else in the
// output directory (the parents are made only once the file is recovered).
struct Output {
  std::string parent_rel;  // the stored path up to its last "/"
  std::string name;        // after it
  PendingFile file;
  int create_errno = 0;  // why the temporary file could not be made, or 0
};

void open_output(Run& run, const EntryHeader& h, Output& o) {
  const size_t slash = h.path.rfind('/');
  o.parent_rel = slash == std::string::npos ? "" : h.path.substr(0, slash);
  o.name = slash == std::string::npos ? h.path : h.path.substr(slash + 1);
  const int dir = open_dirs_beneath(run.out_fd, o.parent_rel, false);
  if (pending_file_create(o.file, dir >= 0 ? dir : run.out_fd) != 0) o.create_errno = errno;
  if (dir >= 0) close(dir);
}

// Creates the parents of h.path and gives the streamed file its name; false
// after the cannot-write message. A parent that cannot be made or is a
// planted link gets its own message first, and the write then fails with
// that error; so does a temporary file that could not be made or written.
bool store_file(Run& run, const EntryHeader& h, Output& o, const ByteSink& sink) {
  const std::string out = join_out(run, h.path);
  const int dir_fd = open_dirs_beneath(run.out_fd, o.parent_rel, true);
  int rc = -1;
  if (dir_fd < 0) {
    const int saved = errno;
    print_error("cannot create %s: %s\n", quote_name(parent_dir(out)).c_str(), error_text());
    errno = saved;
  } else {
    if (o.create_errno != 0 || sink.error != 0) {
      errno = o.create_errno != 0 ? o.create_errno : sink.error;
    } else if (o.name.empty() || o.name == ".") {
      errno = EISDIR;  // "" and "." name the directory itself
    } else {
      rc = pending_file_commit(o.file, dir_fd, o.name.c_str(), h.mode);
    }
    const int saved = errno;
    close(dir_fd);
    errno = saved;
  }
  if (rc != 0) print_error("cannot write %s: %s\n", quote_name(out).c_str(), error_text());
  return rc == 0;
}

// The stored bytes could not be read: an archive that ends early, or a
// read error.
void stored_unreadable(Run& run, const EntryHeader& h, int error) {
  if (error != 0)
    print_error("cannot read %s: %s\n", run.archive_path, std::strerror(error));
  else
    print_error("truncated data for %s\n", quote_name(h.path).c_str());
  raise_result(run, 3);
}

// The engine reads the entry's stored bytes at `offset` in the archive in
// chunks and streams the file data into the temporary file. False when the
// stored bytes could not be read and the pass must stop.
bool handle_file(Run& run, const EntryHeader& h, uint64_t offset) {
  Output o;
  open_output(run, h, o);
  ByteSink sink;
  sink.fd = o.file.fd;  // -1 when it could not be made: the data is only hashed
  int read_error = 0;
  ByteSource src = source_from_file(fileno(run.archive), offset, h.stored_size);
  src.error = &read_error;
  RepairStats st;
  uint64_t len = 0;
  progress_entry(++run.file_entries_seen, quote_name(h.path), run.budget);
  const int rc = repair_entry_stream(src, h.compression, (h.flags & kFlagBch) ? 1 : 0, h.bch_code,
                                     h.rs_level, h.sha256, h.payload_size, h.crc16, run.max_level,
                                     run.budget, sink, &len, &st, h.file_size);
  if (rc == kRepairReadFailed) {
    stored_unreadable(run, h, read_error);
    return false;
  }
  if (rc != 0) {
    report_failed(h.path, st);
    if (run.verbose) report_details(st);
    ++run.counts.failed;
    raise_result(run, 3);
    return true;
  }
  if (len != h.file_size) {
    print_error("%s: size mismatch after repair (got %zu, expected %llu)\n",
                quote_name(h.path).c_str(),
                static_cast<std::size_t>(len), static_cast<unsigned long long>(h.file_size));
    ++run.counts.failed;
    raise_result(run, 3);
    return true;
  }
  if (!store_file(run, h, o, sink)) {
    raise_result(run, 2);
    return true;
  }
  report_recovered(h.path, st);
  if (run.verbose) report_details(st);
  ++run.counts.recovered;
  if (st.level >= 0 && st.level < 4) ++run.counts.per_level[st.level];
  return true;
}

// Reads an entry's stored bytes and drops them, a chunk at a time. 0, or the
// error of a failed read (0 with false: the archive ended first).
bool read_past(FILE* f, uint64_t size, int& error) {
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kSkipChunk);
  while (size > 0) {
    const size_t n = size < kSkipChunk ? static_cast<size_t>(size) : kSkipChunk;
    if (std::fread(chunk.get(), 1, n, f) != n) {
      error = std::ferror(f) ? errno : 0;
      return false;
    }
    size -= n;
  }
  return true;
}

// The file position of the entry's stored bytes when all of them are in the
// archive, checked against its size before anything is read or allocated
// for them; -1 otherwise.
int64_t stored_offset(FILE* f, const EntryHeader& h) {
  const off_t pos = ftello(f);
  struct stat st;
  if (pos < 0 || fstat(fileno(f), &st) != 0 || pos > st.st_size) return -1;
  if (h.stored_size > static_cast<uint64_t>(st.st_size - pos)) return -1;
  return pos;
}

// Walks the entries from the current position to the end marker, or to the
// first damaged header or short stored data.
void entry_pass(Run& run) {
  for (;;) {
    EntryHeader h;
    const int rc = run.read_entry(run.archive, h);
    if (rc == 1) return;
    if (rc < 0) {
      if (std::ferror(run.archive))
        print_error("cannot read %s: %s\n", run.archive_path, error_text());
      else
        print_error("truncated or corrupt entry header\n");
      raise_result(run, 3);
      return;
    }
    // Every entry's length is checked, selected or not: the pass is sequential.
    const int64_t offset = stored_offset(run.archive, h);
    const bool skipped = run.entry_filter && h.path != run.entry_filter;
    int error = 0;
    bool readable = offset >= 0;
    if (readable && (skipped || (h.flags & kFlagDirectory)))
      readable = read_past(run.archive, h.stored_size, error);
    if (!readable) {
      stored_unreadable(run, h, error);
      return;
    }
    if (skipped) continue;
    if (h.flags & kFlagDirectory) {
      handle_directory(run, h);
      continue;
    }
    const auto at = static_cast<uint64_t>(offset);
    if (!handle_file(run, h, at)) return;
    if (fseeko(run.archive, static_cast<off_t>(at + h.stored_size), SEEK_SET) != 0) {
      stored_unreadable(run, h, errno);
      return;
    }
  }
}

uint32_t read_le32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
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
// file entries; 0, or the status to return.
int choose_and_validate(FILE* f, const char* archive_path, const char* entry_filter,
                        EntryReader& reader, int& file_count) {
  uint8_t magic[4];
  if (std::fread(magic, 1, 4, f) != 4) {
    if (std::ferror(f)) {
      print_error("cannot read %s: %s\n", archive_path, error_text());
      return 2;
    }
    print_error("%s is too short to be an archive\n", archive_path);
    return 3;
  }
  using Scan = int (*)(FILE*, const char*, ArchiveInfo&, ArchiveIndex&);
  Scan scan;
  const uint32_t m = read_le32(magic);
  if (m == kKodrMagic) {
    scan = kodr_scan_index;
    reader = kodr_read_entry_header;
  } else if (m == kQurnMagic) {
    scan = qurn_scan_index;
    reader = qurn_read_entry_header;
  } else {
    print_error("%s is not an QURN or KODR archive\n", archive_path);
    return 3;
  }
  ArchiveInfo info;
  ArchiveIndex index;
  if (scan(f, archive_path, info, index) != 0) return 3;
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

// The output directory as given (it may be or lie under a symlink: the
// user's choice), created when missing; -1 after the message.
int open_output_dir(const char* out_dir) {
  int fd = -1;
  if (make_dirs(out_dir) == 0) fd = open(out_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) print_error("cannot create output directory %s: %s\n", out_dir, error_text());
  return fd;
}

// file_count: the selected file entries, for the progress line (0: unknown).
int entry_pass_on(FILE* archive, const char* archive_path, EntryReader reader,
                  const char* out_dir, int out_fd, int max_level, double budget,
                  const char* entry_filter, int verbose, int file_count) {
  Run run{archive, archive_path, reader, out_dir, out_fd, max_level, budget, entry_filter,
          verbose, 0, {}};
  const double start = now_seconds();
  progress_start(file_count);
  entry_pass(run);
  progress_stop();
  report_summary(run.counts, now_seconds() - start);
  return run.result;
}

int run_archive(const char* archive_path, const char* out_dir, int max_level, double budget,
                const char* entry_filter, int verbose) {
  FileHandle f(open_archive(archive_path), std::fclose);
  if (!f) return 2;
  EntryReader reader = nullptr;
  int file_count = 0;
  if (const int status = choose_and_validate(f.get(), archive_path, entry_filter, reader, file_count))
    return status;
  const int out_fd = open_output_dir(out_dir);
  if (out_fd < 0) return 2;
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } out_closer{out_fd};
  if (fseeko(f.get(), 16, SEEK_SET) != 0) {
    print_error("cannot seek in %s: %s\n", archive_path, error_text());
    return 2;
  }

  return entry_pass_on(f.get(), archive_path, reader, out_dir, out_fd, max_level, budget,
                       entry_filter, verbose, file_count);
}

}  // namespace

int run_entry_pass(FILE* archive, const char* archive_path, bool kodr, const char* out_dir,
                   int max_level, double budget, const char* entry_filter, int verbose) {
  const int out_fd = open(out_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out_fd < 0) {
    print_error("cannot create output directory %s: %s\n", out_dir, error_text());
    return 2;
  }
  const int status = entry_pass_on(archive, archive_path,
                                   kodr ? kodr_read_entry_header : qurn_read_entry_header,
                                   out_dir, out_fd, max_level, budget, entry_filter, verbose, 0);
  close(out_fd);
  return status;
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
