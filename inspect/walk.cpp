// The entry walk: like the repair tool's entry pass it reads header after
// header in stored order and leaves the stored bytes to the engine, which
// reads them from the file in chunks; but a header that the reader refuses (or an end
// marker before the last two bytes) does not end it. The walk reports the
// bytes from that header to the next position archive_resync accepts, and
// goes on from there.
#include <sys/types.h>

#include "inspect/inspect.h"

void walk_start(ArchiveWalk& w, FILE* f, uint32_t magic, uint64_t size) {
  w = ArchiveWalk{};
  w.f = f;
  w.magic = magic;
  w.size = size;
  w.read_entry = magic == kKodrMagic ? kodr_read_entry_header : qurn_read_entry_header;
}

namespace {

void skipped(ArchiveWalk& w, WalkEvent& ev, uint64_t end, const char* reason) {
  ev.kind = WalkEvent::skipped;
  ev.range = {w.pos, end, reason};
  w.pos = end;
  w.done = end >= w.size;
}

// From a refused header at w.pos to the next accepted position. When nothing
// is found and the rest of the file is too short for a header, the archive
// was cut there rather than damaged.
int resync(ArchiveWalk& w, WalkEvent& ev) {
  uint64_t found = w.size;
  const int rc = archive_resync(w.f, w.magic, w.pos + 1, w.size, &found);
  if (rc < 0) return -1;
  const uint64_t header = w.magic == kKodrMagic ? kKodrEntryHeaderSize : kQurnEntryHeaderSize;
  const bool cut = rc != 0 && w.size - w.pos < header;
  skipped(w, ev, rc == 0 ? found : w.size, cut ? "truncated" : "header");
  return 0;
}

// The header at w.pos from the archive or, failing that, from the first copy
// whose header verifies there; every copy's verdict goes to ev.header_ok.
// The reader's result; *from is the handle that gave it.
int read_header(ArchiveWalk& w, WalkEvent& ev, FILE** from) {
  *from = w.f;
  if (fseeko(w.f, static_cast<off_t>(w.pos), SEEK_SET) != 0) return -2;
  int rc = w.read_entry(w.f, ev.header);
  ev.header_ok.push_back(rc == 0);
  if (w.copies.empty()) return rc;
  for (FILE* c : w.copies) {
    EntryHeader h;
    const int crc = fseeko(c, static_cast<off_t>(w.pos), SEEK_SET) == 0 ? w.read_entry(c, h) : -1;
    ev.header_ok.push_back(crc == 0);
    if (rc != 0 && crc >= 0 && (crc == 0 || rc < 0)) {
      rc = crc;
      ev.header = std::move(h);
      *from = c;
    }
  }
  return rc;
}

}  // namespace

int walk_next(ArchiveWalk& w, WalkEvent& ev) {
  ev = WalkEvent{};
  if (w.done) return 0;
  FILE* from = nullptr;
  const int rc = read_header(w, ev, &from);
  if (rc == -2) return -1;
  if (rc == 1 && w.pos + 2 == w.size) {
    w.done = true;
    return 0;
  }
  if (rc != 0) {
    // Nothing left to search: the archive ends here without its end marker.
    if (w.pos + 2 > w.size) {
      skipped(w, ev, w.size, "truncated");
      return 0;
    }
    return resync(w, ev);
  }
  const off_t after_path = ftello(from);
  if (after_path < 0) return -1;
  ev.kind = WalkEvent::entry;
  ev.offset = w.pos;
  const uint64_t data_at = static_cast<uint64_t>(after_path);
  const uint64_t n = ev.header.stored_size;
  if (n > w.size - data_at) {
    // The record runs past the end: list the entry, then the cut-off rest.
    ev.truncated = true;
    w.pos = w.size;
    w.done = true;
    ev.range = {ev.offset, w.size, "truncated"};
    return 0;
  }
  ev.data_offset = data_at;
  w.pos = data_at + n;
  return 0;
}
