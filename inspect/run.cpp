// run_inspect: opens the archive, checks its file header and walks it,
// listing every entry with its L0 damage map or, with a salvage folder,
// recovering what it reaches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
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

// With copies: the archive's format, or the first copy's whose file header
// verifies when the archive's does not (then without the archive's message).
const EntryFormat* choose_with_copies(FILE* f, const InspectOptions& opt, uint64_t size,
                                      const ArchiveInputs& in, int& status) {
  if (!opt.format && !in.files.empty()) {
    for (size_t c = 0; c <= in.files.size(); ++c) {
      FILE* cf = c == 0 ? f : in.files[c - 1];
      const EntryFormat* format = nullptr;
      if (fseeko(cf, 0, SEEK_SET) == 0 && detect_format(cf, &format) == 0 && in.sizes[c] >= 16 &&
          check_file_header(cf, *format) == 0)
        return format;
    }
  }
  if (fseeko(f, 0, SEEK_SET) != 0) {
    status = 2;
    report_cannot_read(opt.archive, std::strerror(errno));
    return nullptr;
  }
  return choose(f, opt, size, status);
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The listing's copy columns: the header verdicts, and each input surveyed
// alone (with its map). 0, or the errno of a failed read (EIO when a file
// ended before the stored bytes).
int copy_columns(const WalkEvent& ev, int fd, const ArchiveInputs& in, CopyColumns& cols) {
  std::vector<std::string> headers, failed;
  for (size_t c = 0; c < in.sizes.size(); ++c) {
    headers.push_back(c < ev.header_ok.size() && ev.header_ok[c] ? "ok" : "bad");
    if (ev.header.flags & kFlagDirectory) {
      failed.push_back("0");
      continue;
    }
    const CopySet one = entry_copies(in, fd, ev.header.offset, ev.header.stored_size,
                                     static_cast<int>(c));
    ByteSource src = stored_source(fd, ev.header);
    src.copies = &one;
    DamageMap map;
    if (repair_survey(src, ev.header, map) == kRepairReadFailed) return errno != 0 ? errno : EIO;
    failed.push_back(map.layout_ok ? std::to_string(map.blocks_failed) : "-");
  }
  cols = {join(headers), join(failed)};
  return 0;
}

// 0, or the errno of a failed read of the stored bytes (EIO when the file
// ended before them).
int survey_and_list(Listing& out, const WalkEvent& ev, int fd, const ArchiveInputs& in) {
  const EntryHeader& h = ev.header;
  CopyColumns cols;
  const CopyColumns* with = in.active ? &cols : nullptr;
  if (in.active)
    if (const int error = copy_columns(ev, fd, in, cols)) return error;
  if (h.flags & kFlagDirectory) {
    list_entry(out, ev, nullptr, SurveyVerdict::clean, with);
    return 0;
  }
  if (ev.truncated) {
    list_entry(out, ev, nullptr, SurveyVerdict::unreadable, with);
    return 0;
  }
  DamageMap map;
  int error = 0;
  ByteSource src = stored_source(fd, h);
  src.error = &error;
  const CopySet set = entry_copies(in, fd, h.offset, h.stored_size);
  if (in.active) src.copies = &set;
  if (repair_survey(src, h, map) == kRepairReadFailed) return error != 0 ? error : EIO;
  list_entry(out, ev, &map, map.verdict, with);
  return 0;
}

int list_archive(ArchiveWalk& walk, const InspectOptions& opt, const ArchiveInputs& in) {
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
    if (const int error = survey_and_list(out, ev, fileno(walk.f), in)) {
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
  ArchiveInputs in;
  if (const int rc = open_inputs(opt, static_cast<uint64_t>(st.st_size), in); rc != 0) return rc;
  int status = 0;
  const EntryFormat* format =
      choose_with_copies(f.get(), opt, static_cast<uint64_t>(st.st_size), in, status);
  if (!format) return status;
  ArchiveWalk walk;
  if (walk_start(walk, f.get(), *format, WalkPolicy::resync) != 0) {
    report_cannot_read(opt.archive, std::strerror(errno));
    return 2;
  }
  walk.copies = in.files;
  walk.size = inputs_size(in);
  return opt.salvage_dir ? salvage_archive(walk, opt, in) : list_archive(walk, opt, in);
}

}  // namespace

int run_inspect(const InspectOptions& opt) {
  try {
    return inspect_archive(opt);
  } catch (const std::bad_alloc&) {
    fatal_out_of_memory();
  }
}
