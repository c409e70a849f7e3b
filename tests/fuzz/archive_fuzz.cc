// Archive formats: byte 0 says whether the entry header CRCs are to be
// recomputed (bit 0), the rest is a whole archive file. Both index scans run
// over it, then both entry readers walk it the way the driver does. A scan
// that succeeds must describe the file exactly: entries back to back from
// byte 16, the end marker in the last two bytes, no refused path. The
// inspect command's resynchronising walk must tile the file: every event
// starts where the last one ended, and it ends at the end marker or the end.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "bch/bch.h"
#include "fuzz_input.h"

namespace {

using Scan = int (*)(FILE*, const char*, ArchiveInfo&, ArchiveIndex&);
using Reader = int (*)(FILE*, EntryHeader&);

void check_scan(Scan scan, FILE* f, const char* path, uint64_t file_size,
                uint64_t header_size) {
  ArchiveInfo info;
  ArchiveIndex index;
  if (scan(f, path, info, index) != 0) {
    if (index.count != 0 || !index.entries.empty()) std::abort();  // freed on failure
    return;
  }
  if (info.archive_size != file_size || info.end_offset + 2 != file_size) std::abort();
  if (index.count != index.entries.size()) std::abort();
  uint64_t pos = 16;
  for (const ArchiveIndexEntry& e : index.entries) {
    if (e.offset != pos || e.record_size < header_size + e.path.size()) std::abort();
    if (path_is_refused(e.path)) std::abort();
    pos += e.record_size;
  }
  if (pos != info.end_offset) std::abort();
  free_archive_index(index);
}

// The driver's walk: header after header, stored bytes skipped by seeking.
void walk(Reader read, FILE* f, uint64_t file_size) {
  for (int guard = 0; guard < 1 << 16; ++guard) {
    EntryHeader h;
    const int rc = read(f, h);
    if (rc == 1) return;
    if (rc != 0) {
      if (!h.path.empty() || h.stored_size != 0 || h.flags != 0) std::abort();  // cleared
      return;
    }
    if (path_is_refused(h.path) || h.compression > 9 || h.rs_level > 4) std::abort();
    if ((h.flags & kFlagBch) && bch_code_find(h.bch_code) == nullptr) std::abort();
    const off_t here = ftello(f);
    if (here < 0 || h.stored_size > file_size - static_cast<uint64_t>(here)) return;
    if (fseeko(f, static_cast<off_t>(h.stored_size), SEEK_CUR) != 0) return;
  }
}

// Every position the search returns is one it promises: the end marker in
// the last two bytes, or a header the reader accepts whose record fits.
void check_resync(FILE* f, uint32_t magic, Reader read, uint64_t from, uint64_t file_size) {
  uint64_t found = 0;
  const int rc = archive_resync(f, magic, from, file_size, &found);
  if (rc < 0 || rc > 1) std::abort();
  if (rc == 1) return;
  if (found < from || found + 2 > file_size) std::abort();
  if (fseeko(f, static_cast<off_t>(found), SEEK_SET) != 0) std::abort();
  EntryHeader h;
  const int got = read(f, h);
  if (got == 1 && found + 2 == file_size) return;
  if (got != 0) std::abort();
  const off_t after = ftello(f);
  if (after < 0 || h.stored_size > file_size - static_cast<uint64_t>(after)) std::abort();
}

void check_walk(FILE* f, const EntryFormat& format, WalkPolicy policy, uint64_t file_size) {
  ArchiveWalk w;
  if (walk_start(w, f, format, policy) != 0 || w.size != file_size) std::abort();
  uint64_t pos = 16;
  for (int guard = 0; guard < 1 << 16; ++guard) {
    WalkEvent ev;
    if (walk_next(w, ev) != 0) std::abort();
    if (ev.kind == WalkEvent::end) {
      if (policy == WalkPolicy::resync && pos + 2 != file_size && pos != file_size) std::abort();
      return;
    }
    if (ev.kind == WalkEvent::damaged) {
      if (policy != WalkPolicy::stop || ev.offset != pos) std::abort();
      continue;  // the next event is the end
    }
    if (ev.kind == WalkEvent::skipped) {
      if (policy != WalkPolicy::resync || ev.range.offset != pos || ev.range.end < pos || ev.range.end > file_size) std::abort();
      pos = ev.range.end;
      continue;
    }
    if (ev.offset != pos) std::abort();
    if (ev.truncated) {
      if (ev.range.end != file_size) std::abort();
      pos = file_size;
      continue;
    }
    pos = ev.header.offset + ev.header.stored_size;
    if (pos > file_size) std::abort();
  }
  std::abort();  // every event moves forward, so the walk ends
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> image(data + 1, data + size);
  if (data[0] & 1) qdr_fuzz::fix_header_crcs(image, crc32);
  size = image.size();
  const std::string path = qdr_fuzz::scratch_dir() + "/archive";
  qdr_fuzz::write_whole_file(path, image.data(), image.size());

  // Both scans and the walks below share one handle, as in the driver.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  check_scan(kodr_scan_index, f, path.c_str(), size, kKodrEntryHeaderSize);
  check_scan(qurn_scan_index, f, path.c_str(), size, kQurnEntryHeaderSize);
  std::rewind(f);
  int version = 0;
  uint32_t aux = 0;
  if (kodr_read_file_header(f, &version, &aux) == 0) {
    if (version != 1) std::abort();
    walk(kodr_read_entry_header, f, size);
  }
  std::rewind(f);
  if (qurn_read_file_header(f, &version, &aux) == 0) {
    if (version != 5) std::abort();
    walk(qurn_read_entry_header, f, size);
  }
  for (uint64_t from : {uint64_t{16}, uint64_t{17}, static_cast<uint64_t>(size) / 2}) {
    check_resync(f, kKodrMagic, kodr_read_entry_header, from, size);
    check_resync(f, kQurnMagic, qurn_read_entry_header, from, size);
  }
  if (size >= 16) {
    for (const WalkPolicy policy : {WalkPolicy::stop, WalkPolicy::resync}) {
      check_walk(f, kKodrFormat, policy, size);
      check_walk(f, kQurnFormat, policy, size);
    }
  }
  // Each reader on the other format's entries too: both must refuse cleanly.
  std::rewind(f);
  if (std::fseek(f, 16, SEEK_SET) == 0) walk(kodr_read_entry_header, f, size);
  if (std::fseek(f, 16, SEEK_SET) == 0) walk(qurn_read_entry_header, f, size);
  std::fclose(f);
  return 0;
}
