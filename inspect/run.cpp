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
#include "inspect/inspect.h"
#include "inspect/inspect_internal.h"
#include "repair/survey.h"

namespace {

using FileHandle = std::unique_ptr<FILE, int (*)(FILE*)>;

// The magic of a readable archive, or 0 after the message (none when quiet).
uint32_t check_file_header(FILE* f, const char* path, uint64_t size, bool quiet = false) {
  auto print_error = [quiet](const char* fmt, const char* name) {
    if (!quiet) ::print_error(fmt, name);
  };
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

// The archive's file header, or the first copy's that verifies when the
// archive's does not; 0 after the archive's message when none does.
uint32_t archive_magic(FILE* f, const InspectOptions& opt, uint64_t size, const ArchiveInputs& in) {
  if (!in.files.empty()) {
    if (const uint32_t m = check_file_header(f, opt.archive, size, true)) return m;
    for (size_t c = 0; c < in.files.size(); ++c)
      if (const uint32_t m = check_file_header(in.files[c], opt.copies[c].c_str(), in.sizes[c + 1], true))
        return m;
  }
  return check_file_header(f, opt.archive, size);
}

int survey(const ByteSource& src, const EntryHeader& h, DamageMap& map) {
  return repair_survey(src, h.compression, (h.flags & kFlagBch) ? 1 : 0, h.bch_code, h.rs_level,
                       h.sha256, h.payload_size, h.crc16, h.file_size, map);
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The listing's copy columns: the header verdicts, and each copy surveyed
// alone (with its map). 0, or -1 when stored bytes could not be read.
int copy_columns(const WalkEvent& ev, int fd, const ArchiveInputs& in, CopyColumns& cols) {
  std::vector<std::string> headers, failed;
  for (size_t c = 0; c < in.sizes.size(); ++c) {
    headers.push_back(c < ev.header_ok.size() && ev.header_ok[c] ? "ok" : "bad");
    if (ev.header.flags & kFlagDirectory) {
      failed.push_back("0");
      continue;
    }
    const CopySet one = entry_copies(in, fd, ev.data_offset, ev.header.stored_size,
                                     static_cast<int>(c));
    ByteSource src = source_from_file(fd, ev.data_offset, ev.header.stored_size);
    src.copies = &one;
    DamageMap map;
    if (survey(src, ev.header, map) == kRepairReadFailed) return -1;
    failed.push_back(map.layout_ok ? std::to_string(map.blocks_failed) : "-");
  }
  cols = {join(headers), join(failed)};
  return 0;
}

// 0, or -1 when the stored bytes could not be read.
int survey_and_list(Listing& out, const WalkEvent& ev, int fd, const ArchiveInputs& in) {
  const EntryHeader& h = ev.header;
  CopyColumns cols;
  const CopyColumns* with = in.active ? &cols : nullptr;
  if (in.active && copy_columns(ev, fd, in, cols) != 0) return -1;
  if (h.flags & kFlagDirectory) {
    list_entry(out, ev, nullptr, SurveyVerdict::clean, with);
    return 0;
  }
  if (ev.truncated) {
    list_entry(out, ev, nullptr, SurveyVerdict::unreadable, with);
    return 0;
  }
  ByteSource src = source_from_file(fd, ev.data_offset, h.stored_size);
  const CopySet set = entry_copies(in, fd, ev.data_offset, h.stored_size);
  if (in.active) src.copies = &set;
  DamageMap map;
  if (survey(src, h, map) == kRepairReadFailed) return -1;
  list_entry(out, ev, &map, map.verdict, with);
  return 0;
}

int list_archive(ArchiveWalk& walk, const InspectOptions& opt, const ArchiveInputs& in) {
  Listing out;
  out.json = opt.json;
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
    if (survey_and_list(out, ev, fileno(walk.f), in) != 0) {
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
  ArchiveInputs in;
  if (const int rc = open_inputs(opt, static_cast<uint64_t>(st.st_size), in); rc != 0) return rc;
  const uint32_t magic = archive_magic(f.get(), opt, static_cast<uint64_t>(st.st_size), in);
  if (magic == 0) return 3;
  ArchiveWalk walk;
  walk_start(walk, f.get(), magic, inputs_size(in));
  walk.copies = in.files;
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
