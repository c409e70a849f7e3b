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
#include "driver/driver.h"
#include "driver/safe_write.h"
#include "repair/repair.h"

namespace {

struct Counters {
  int recovered = 0;
  int per_level[4] = {};
  int failed = 0;
  int directories = 0;
};

// ---- Report lines (standard output, flushed line by line) -----------------
//
// Every count is printed as a signed decimal; times with three decimals.

[[gnu::format(printf, 1, 2)]] void report_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

void report_recovered(const std::string& path, const RepairStats& st) {
  char rs_suffix[48] = "";
  if (st.rs_corrected > 0)
    std::snprintf(rs_suffix, sizeof rs_suffix, " (RS corrected %d symbols)", st.rs_corrected);
  report_line("%s: RECOVERED at L%d in %.3fs (L0 %.3fs, L1 %.3fs, L2 %.3fs, L3 %.3fs) cands %ld "
              "crc-rejects %ld sha-rejects %ld bch-corrected %d%s\n",
              quote_name(path).c_str(), st.level, st.total_seconds, st.level_seconds[0],
              st.level_seconds[1], st.level_seconds[2], st.level_seconds[3], long{st.cands},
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
  report_line("  blocks %ld/%ld failed%s\n", long{st.blocks_failed}, long{st.blocks_total},
              st.budget_hit ? " (partial: budget hit)" : "");
}

void report_summary(const Counters& c, double seconds) {
  report_line("deep repair: %ld recovered (L0 %ld, L1 %ld, L2 %ld, L3 %ld), %ld failed, "
              "%ld directories, %.3fs total\n",
              long{c.recovered}, long{c.per_level[0]}, long{c.per_level[1]},
              long{c.per_level[2]}, long{c.per_level[3]}, long{c.failed}, long{c.directories},
              seconds);
}

// ---- The entry pass ----------------------------------------------------------

using FileCloser = int (*)(FILE*);
using FileHandle = std::unique_ptr<FILE, FileCloser>;
using EntryReader = int (*)(FILE*, EntryHeader&);

struct Run {
  FILE* archive;
  const char* archive_path;
  EntryReader read_entry;
  const char* out_dir;
  int out_fd;
  int max_level;
  double budget;
  const char* entry_filter;
  int verbose;
  int result = 0;
  Counters counts;
};

void raise_result(Run& run, int status) {
  if (status > run.result) run.result = status;
}

const char* error_text() { return std::strerror(errno); }

std::string join_out(const Run& run, const std::string& path) {
  return std::string(run.out_dir) + "/" + path;
}

// Writes data as `name` in dir_fd through a private temporary file. 0, or -1
// with errno from the first call that failed; nothing is left on failure.
int write_file(int dir_fd, const std::string& name, std::span<const uint8_t> data,
               uint32_t mode) {
  // The final component: "" and "." name the directory itself, as "wb" on
  // such a path would find.
  if (name.empty() || name == ".") {
    errno = EISDIR;
    return -1;
  }
  PendingFile f;
  if (pending_file_create(f, dir_fd) != 0 || pending_file_write(f, data) != 0) return -1;
  return pending_file_commit(f, dir_fd, name.c_str(), mode);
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

// Creates the parents of h.path and writes the file; false after the
// cannot-write message. A parent that cannot be made or is a planted link
// gets its own message first, and the write then fails with that error.
bool store_file(Run& run, const EntryHeader& h, std::span<const uint8_t> data) {
  const std::string out = join_out(run, h.path);
  const size_t slash = h.path.rfind('/');
  const std::string parent_rel = slash == std::string::npos ? "" : h.path.substr(0, slash);
  const std::string name = slash == std::string::npos ? h.path : h.path.substr(slash + 1);
  const int dir_fd = open_dirs_beneath(run.out_fd, parent_rel, true);
  int rc = -1;
  if (dir_fd < 0) {
    const int saved = errno;
    print_error("cannot create %s: %s\n", quote_name(parent_dir(out)).c_str(), error_text());
    errno = saved;
  } else {
    rc = write_file(dir_fd, name, data, h.mode);
    const int saved = errno;
    close(dir_fd);
    errno = saved;
  }
  if (rc != 0) print_error("cannot write %s: %s\n", quote_name(out).c_str(), error_text());
  return rc == 0;
}

void handle_file(Run& run, const EntryHeader& h, std::vector<uint8_t>& stored) {
  RepairStats st;
  std::vector<uint8_t> data;
  uint64_t len = 0;
  const int rc = repair_entry(stored.data(), h.stored_size, h.compression,
                              (h.flags & kFlagBch) ? 1 : 0, h.bch_code, h.rs_level, h.sha256,
                              h.payload_size, h.crc16, run.max_level, run.budget, &data, &len,
                              &st, h.file_size);
  std::vector<uint8_t>().swap(stored);

  if (rc != 0) {
    report_failed(h.path, st);
    if (run.verbose) report_details(st);
    ++run.counts.failed;
    raise_result(run, 3);
    return;
  }
  if (len != h.file_size) {
    print_error("%s: size mismatch after repair (got %zu, expected %llu)\n",
                quote_name(h.path).c_str(),
                static_cast<std::size_t>(len), static_cast<unsigned long long>(h.file_size));
    ++run.counts.failed;
    raise_result(run, 3);
    return;
  }

  if (!store_file(run, h, {data.data(), static_cast<size_t>(len)})) {
    raise_result(run, 2);
    return;
  }

  report_recovered(h.path, st);
  if (run.verbose) report_details(st);
  ++run.counts.recovered;
  if (st.level >= 0 && st.level < 4) ++run.counts.per_level[st.level];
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
    // Read even when the filter skips the entry: the pass is sequential.
    std::vector<uint8_t> stored(h.stored_size > 0 ? h.stored_size : 1);
    if (std::fread(stored.data(), 1, h.stored_size, run.archive) != h.stored_size) {
      if (std::ferror(run.archive))
        print_error("cannot read %s: %s\n", run.archive_path, error_text());
      else
        print_error("truncated data for %s\n", quote_name(h.path).c_str());
      raise_result(run, 3);
      return;
    }
    if (run.entry_filter && h.path != run.entry_filter) continue;
    if (h.flags & kFlagDirectory)
      handle_directory(run, h);
    else
      handle_file(run, h, stored);
  }
}

uint32_t read_le32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Validates the archive with its format's index scan; 0, or the status to return.
int choose_and_validate(FILE* f, const char* archive_path, EntryReader& reader) {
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

int run_archive(const char* archive_path, const char* out_dir, int max_level, double budget,
                const char* entry_filter, int verbose) {
  FileHandle f(open_archive(archive_path), std::fclose);
  if (!f) return 2;
  EntryReader reader = nullptr;
  if (const int status = choose_and_validate(f.get(), archive_path, reader)) return status;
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

  Run run{f.get(), archive_path, reader, out_dir, out_fd, max_level, budget, entry_filter,
          verbose, 0, {}};
  const double start = now_seconds();
  entry_pass(run);
  report_summary(run.counts, now_seconds() - start);
  return run.result;
}

}  // namespace

int run_repair(const char* prog, const char* archive_path, const char* out_dir, int max_level,
               double budget, const char* entry_filter, int verbose) {
  set_program_name(prog);
  try {
    return run_archive(archive_path, out_dir, max_level, budget, entry_filter, verbose);
  } catch (const std::bad_alloc&) {
    fatal_out_of_memory();
  }
}
