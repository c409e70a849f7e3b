// The entry walk shared by the index scan, the repair tool's entry pass and
// quarn_inspect: header after header in stored order, the stored bytes left
// to the caller. With WalkPolicy::resync a header the reader refuses (or an
// end marker before the last two bytes) does not end the walk: the bytes from
// that header to the next position archive_resync accepts are reported as a
// skipped range and the walk goes on from there.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include "archive/archive.h"

int walk_start(ArchiveWalk& w, FILE* f, const EntryFormat& format, WalkPolicy policy) {
  w = ArchiveWalk{};
  w.f = f;
  w.format = &format;
  w.policy = policy;
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  w.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return 0;
}

namespace {

void skipped(ArchiveWalk& w, WalkEvent& ev, uint64_t end, const char* reason) {
  ev.kind = WalkEvent::skipped;
  ev.range = {w.pos, end, reason};
  w.pos = end;
  w.done = end >= w.size;
}

// From a refused header (or an end marker, when end_marker) at w.pos to the
// next accepted position. When nothing is found, what follows an end marker
// is trailing bytes, and a rest of the file too short for a header means the
// archive was cut there rather than damaged.
int resync(ArchiveWalk& w, WalkEvent& ev, bool end_marker) {
  uint64_t found = w.size;
  const int rc = archive_resync(w.f, w.format->magic, w.pos + 1, w.size, &found);
  if (rc < 0) return -1;
  const char* reason = "header";
  if (rc != 0 && end_marker)
    reason = "trailing";
  else if (rc != 0 && w.size - w.pos < static_cast<uint64_t>(w.format->header_size))
    reason = "truncated";
  skipped(w, ev, rc == 0 ? found : w.size, reason);
  return 0;
}

// A header the reader refused, or an end marker that does not end the file.
int refused(ArchiveWalk& w, WalkEvent& ev, int rc) {
  if (w.policy == WalkPolicy::stop) {
    if (rc != 1 && std::ferror(w.f)) return -1;
    w.done = true;
    ev.kind = rc == 1 ? WalkEvent::end : WalkEvent::damaged;
    ev.offset = w.pos;
    ev.trailing = rc == 1;
    return 0;
  }
  // Nothing left to search: the archive ends here without its end marker.
  if (w.pos + 2 > w.size) {
    skipped(w, ev, w.size, "truncated");
    return 0;
  }
  uint64_t record_end = 0;
  if (rc != 1 && entry_path_refused_at(w.f, *w.format, w.pos, &record_end) &&
      record_end <= w.size) {
    skipped(w, ev, record_end, "unsafe-path");
    return 0;
  }
  return resync(w, ev, rc == 1);
}


// The header at w.pos from the archive or, when the archive's does not
// verify, from the first copy whose header does; every input's verdict goes
// to ev.header_ok. The reader's result, or -2 when the archive cannot seek.
int read_header(ArchiveWalk& w, WalkEvent& ev) {
  if (fseeko(w.f, static_cast<off_t>(w.pos), SEEK_SET) != 0) return -2;
  int rc = w.format->read_entry(w.f, ev.header);
  ev.header_ok.push_back(rc == 0);
  if (w.copies.empty()) return rc;
  for (FILE* c : w.copies) {
    EntryHeader h;
    const int crc =
        fseeko(c, static_cast<off_t>(w.pos), SEEK_SET) == 0 ? w.format->read_entry(c, h) : -1;
    ev.header_ok.push_back(crc == 0);
    // A header beats an end marker: zeroed bytes read as one.
    if (rc != 0 && crc >= 0 && (crc == 0 || rc < 0)) {
      rc = crc;
      ev.header = std::move(h);
    }
  }
  return rc;
}

}  // namespace

int walk_next(ArchiveWalk& w, WalkEvent& ev) {
  ev = WalkEvent{};
  if (w.done) return 0;
  const int rc = read_header(w, ev);
  if (rc == -2) return -1;
  if (rc == 1 && w.pos + 2 == w.size) {
    w.done = true;
    ev.offset = w.pos;
    return 0;
  }
  if (rc != 0) return refused(w, ev, rc);
  ev.kind = WalkEvent::entry;
  ev.offset = w.pos;
  const uint64_t data_at = ev.header.offset;
  if (data_at > w.size || ev.header.stored_size > w.size - data_at) {
    // The record runs past the end: the entry, then nothing more.
    ev.truncated = true;
    ev.range = {ev.offset, w.size, "truncated"};
    w.pos = w.size;
    w.done = true;
    return 0;
  }
  w.pos = data_at + ev.header.stored_size;
  return 0;
}
