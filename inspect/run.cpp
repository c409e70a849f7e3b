// run_inspect: opens the archive, checks its file header and walks it,
// listing every entry with its L0 damage map or, with a salvage folder,
// recovering what it reaches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/messages.h"
#include "driver/driver.h"
#include "inspect/inspect.h"
#include "inspect/inspect_internal.h"
#include "repair/survey.h"

namespace {

using FileHandle = std::unique_ptr<FILE, int (*)(FILE*)>;

constexpr const char* kFormatHint = " (--format qurn|kodr reads it as one)";

// The format of a readable archive, or nullptr after the message with status
// set. A format given with --format is taken whatever the first 16 bytes say.
const EntryFormat* choose(FILE* f, const InspectOptions& opt, uint64_t size, int& status) {
  const EntryFormat* format = opt.format;
  status = format ? 0 : choose_format(f, opt.archive, kFormatHint, format);
  if (status != 0) return nullptr;
  if (size < 16) {
    status = 3;
    report_too_short(opt.archive);
    return nullptr;
  }
  if (!opt.format && check_file_header(f, *format) != 0) {
    status = 3;
    print_error("%s is an archive of a version this tool cannot read%s\n", opt.archive,
                kFormatHint);
    return nullptr;
  }
  return format;
}

// 0, or the errno of a failed read of the stored bytes (EIO when the file
// ended before them).
int survey_and_list(Listing& out, const WalkEvent& ev, int fd) {
  const EntryHeader& h = ev.header;
  if (h.flags & kFlagDirectory) {
    list_entry(out, ev, nullptr, SurveyVerdict::clean);
    return 0;
  }
  if (ev.truncated) {
    list_entry(out, ev, nullptr, SurveyVerdict::unreadable);
    return 0;
  }
  DamageMap map;
  int error = 0;
  ByteSource src = stored_source(fd, h);
  src.error = &error;
  if (repair_survey(src, h, map) == kRepairReadFailed) return error != 0 ? error : EIO;
  list_entry(out, ev, &map, map.verdict);
  return 0;
}

int list_archive(ArchiveWalk& walk, const InspectOptions& opt) {
  Listing out;
  listing_begin(out, opt);
  for (;;) {
    WalkEvent ev;
    if (walk_next(walk, ev) != 0) {
      report_cannot_read(opt.archive, std::strerror(errno));
      return 2;
    }
    if (ev.kind == WalkEvent::end) break;
    if (ev.kind == WalkEvent::skipped) {
      list_skipped(out, ev.range);
      continue;
    }
    if (const int error = survey_and_list(out, ev, fileno(walk.f))) {
      report_cannot_read(opt.archive, std::strerror(error));
      return 2;
    }
    if (ev.truncated) list_skipped(out, ev.range);
  }
  list_summary(out);
  return listing_status(out);
}

int inspect_archive(const InspectOptions& opt) {
  // Opened without blocking, so that a FIFO is refused instead of waited on;
  // the walk and the search seek and need the size: a regular file only.
  const int fd = open(opt.archive, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    print_error("cannot open %s: %s\n", opt.archive, std::strerror(errno));
    return 2;
  }
  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    const char* why = known ? "not a regular file" : std::strerror(errno);
    close(fd);
    report_cannot_read(opt.archive, why);
    return 2;
  }
  FileHandle f(fdopen(fd, "rb"), std::fclose);
  if (!f) {
    close(fd);
    report_cannot_read(opt.archive, std::strerror(errno));
    return 2;
  }
  int status = 0;
  const EntryFormat* format = choose(f.get(), opt, static_cast<uint64_t>(st.st_size), status);
  if (!format) return status;
  ArchiveWalk walk;
  if (walk_start(walk, f.get(), *format, WalkPolicy::resync) != 0) {
    report_cannot_read(opt.archive, std::strerror(errno));
    return 2;
  }
  return opt.salvage_dir ? salvage_archive(walk, opt) : list_archive(walk, opt);
}

}  // namespace

int run_inspect(const InspectOptions& opt) {
  try {
    return inspect_archive(opt);
  } catch (const std::bad_alloc&) {
    fatal_out_of_memory();
  }
}
