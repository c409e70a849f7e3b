// recover_entry: one stored file from the archive to its place beneath the
// output directory, for both programs.
//
// The file's data is streamed by the engine into a private temporary file
// (in the file's own directory when that exists, else in the output
// directory) and appears under its name only once verified and complete. The
// parents are made only then, so a failed entry leaves nothing behind. Every
// path in a message is the joined output path, quoted.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/messages.h"
#include "base/progress.h"
#include "driver/driver.h"
#include "driver/recover.h"

namespace {

std::string join_out(const RecoverRun& run, const std::string& rel) {
  return std::string(run.out_dir) + "/" + rel;
}

void count_undelivered(RecoverRun& run) {
  if (run.opt.count_undelivered) ++run.counts.failed;
}

// "cannot write <out_dir/rel>: <errno text>", status 2.
void cannot_write(RecoverRun& run, const std::string& rel) {
  print_error("cannot write %s: %s\n", quote_name(join_out(run, rel)).c_str(),
              std::strerror(errno));
  raise_result(run, 2);
}

void report_recovery(RecoverRun& run, const std::string& path, const RepairStats& st) {
  report_recovered(path, st);
  if (run.opt.verbose) report_details(st);
  ++run.counts.recovered;
  if (st.level >= 0 && st.level <= 4) ++run.counts.per_level[st.level];
}

}  // namespace

void raise_result(RecoverRun& run, int status) {
  if (status > run.result) run.result = status;
}

bool names_a_directory(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  const std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

void output_open(const RecoverRun& run, const std::string& rel, OutputFile& o) {
  const size_t slash = rel.rfind('/');
  o.parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  o.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const int dir = open_dirs_beneath(run.out_fd, o.parent, false);
  if (pending_file_create(o.file, dir >= 0 ? dir : run.out_fd) != 0) o.create_errno = errno;
  if (dir >= 0) close(dir);
  o.sink.fd = o.file.fd;  // -1 when it could not be made: the data is only counted
}

// A parent that cannot be made or is a planted link gets its own message
// first, and the write then fails with that error; so does a temporary file
// that could not be made or written.
bool output_commit(RecoverRun& run, const std::string& rel, OutputFile& o, unsigned mode) {
  const int dir_fd = open_dirs_beneath(run.out_fd, o.parent, true);
  int rc = -1;
  if (dir_fd < 0) {
    const int saved = errno;
    print_error("cannot create %s: %s\n", quote_name(parent_dir(join_out(run, rel))).c_str(),
                std::strerror(errno));
    errno = saved;
  } else {
    if (o.create_errno != 0 || o.sink.error != 0)
      errno = o.create_errno != 0 ? o.create_errno : o.sink.error;
    else if (names_a_directory(o.name))
      errno = EISDIR;
    else
      rc = pending_file_commit(o.file, dir_fd, o.name.c_str(), mode);
    const int saved = errno;
    close(dir_fd);
    errno = saved;
  }
  if (rc != 0) cannot_write(run, rel);
  return rc == 0;
}

void report_size_mismatch(const std::string& path, uint64_t got, uint64_t expected) {
  print_error("%s: size mismatch after repair (got %zu, expected %llu)\n",
              quote_name(path).c_str(), static_cast<std::size_t>(got),
              static_cast<unsigned long long>(expected));
}

void report_unreadable(RecoverRun& run, const EntryHeader& h, int error) {
  if (error != 0)
    report_cannot_read(run.archive_path, std::strerror(error));
  else
    print_error("truncated data for %s\n", quote_name(h.path).c_str());
  raise_result(run, run.opt.read_failure_status);
}

void recover_directory(RecoverRun& run, const EntryHeader& h) {
  const int fd = open_dirs_beneath(run.out_fd, h.path, true);
  if (fd < 0)
    print_error("cannot create directory %s: %s\n", quote_name(join_out(run, h.path)).c_str(),
                std::strerror(errno));
  else
    close(fd);
  ++run.counts.directories;
}

Recovered recover_entry(RecoverRun& run, const EntryHeader& h) {
  progress_entry(++run.files_seen, quote_name(h.path), run.opt.budget);
  if (names_a_directory(h.path)) {
    errno = EISDIR;
    cannot_write(run, h.path);
    count_undelivered(run);
    return Recovered::refused;
  }
  OutputFile o;
  output_open(run, h.path, o);
  o.sink.expected = h.file_size;
  int read_error = 0;
  ByteSource src = stored_source(run.archive_fd, h);
  src.error = &read_error;
  src.copies = run.copies;
  RepairStats st;
  uint64_t len = 0;
  const int rc =
      repair_entry_stream(src, h, run.opt.max_level, run.opt.budget, o.sink, &len, &st);
  if (rc == kRepairReadFailed) {
    report_unreadable(run, h, read_error);
    count_undelivered(run);
    return Recovered::unreadable;
  }
  if (rc != 0) {
    report_failed(h.path, st);
    if (run.opt.verbose) report_details(st);
    ++run.counts.failed;
    raise_result(run, 3);
    return Recovered::failed;
  }
  if (len != h.file_size) {
    report_size_mismatch(h.path, len, h.file_size);
    ++run.counts.failed;
    raise_result(run, 3);
    return Recovered::mismatch;
  }
  if (!output_commit(run, h.path, o, h.mode)) {
    count_undelivered(run);
    return Recovered::not_written;
  }
  report_recovery(run, h.path, st);
  return Recovered::ok;
}
