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
#include "inspect/inspect.h"
#include "inspect/inspect_internal.h"
#include "repair/survey.h"

namespace {

using FileHandle = std::unique_ptr<FILE, int (*)(FILE*)>;

// The magic of a readable archive, or 0 after the message.
uint32_t check_file_header(FILE* f, const char* path, uint64_t size) {
  uint8_t b[4];
  if (std::fread(b, 1, 4, f) != 4) {
    print_error("%s is too short to be an archive\n", path);
    return 0;
  }
  const uint32_t magic = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                         uint32_t{b[3]} << 24;
  if (magic != kKodrMagic && magic != kQurnMagic) {
    print_error("%s is not an QURN or KODR archive\n", path);
    return 0;
  }
  if (size < 16) {
    print_error("%s is too short to be an archive\n", path);
    return 0;
  }
  std::rewind(f);
  int version = 0;
  const int rc = magic == kKodrMagic ? kodr_read_file_header(f, &version, nullptr)
                                     : qurn_read_file_header(f, &version, nullptr);
  if (rc != 0) {
    print_error("%s is an archive of a version this tool cannot read\n", path);
    return 0;
  }
  return magic;
}

// 0, or -1 when the stored bytes could not be read.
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
  if (repair_survey(source_from_file(fd, ev.data_offset, h.stored_size), h.compression,
                    (h.flags & kFlagBch) ? 1 : 0, h.bch_code, h.rs_level, h.sha256,
                    h.payload_size, h.crc16, h.file_size, map) == kRepairReadFailed)
    return -1;
  list_entry(out, ev, &map, map.verdict);
  return 0;
}

int list_archive(ArchiveWalk& walk, const InspectOptions& opt) {
  Listing out;
  listing_begin(out, opt);
  for (;;) {
    WalkEvent ev;
    if (walk_next(walk, ev) != 0) {
      print_error("cannot read %s: %s\n", opt.archive, std::strerror(errno));
      return 2;
    }
    if (ev.kind == WalkEvent::end) break;
    if (ev.kind == WalkEvent::skipped) {
      list_skipped(out, ev.range);
      continue;
    }
    if (survey_and_list(out, ev, fileno(walk.f)) != 0) {
      print_error("cannot read %s: %s\n", opt.archive, std::strerror(errno));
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
    print_error("cannot read %s: %s\n", opt.archive, why);
    return 2;
  }
  FileHandle f(fdopen(fd, "rb"), std::fclose);
  if (!f) {
    close(fd);
    print_error("cannot read %s: %s\n", opt.archive, std::strerror(errno));
    return 2;
  }
  const uint32_t magic = check_file_header(f.get(), opt.archive, static_cast<uint64_t>(st.st_size));
  if (magic == 0) return 3;
  ArchiveWalk walk;
  walk_start(walk, f.get(), magic, static_cast<uint64_t>(st.st_size));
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
