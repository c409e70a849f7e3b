// Index scans: walk a whole archive header by header, seeking over the stored
// bytes, and accept it only when every entry header is valid and the end
// marker occupies exactly the last two bytes of the file.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "archive/archive.h"
#include "base/messages.h"

static_assert(sizeof(off_t) == 8, "archive positions need a 64-bit off_t");

namespace {

// A failed read (as opposed to a short file) is reported with its system
// error text; true when that was the case.
bool read_error(FILE* f, const char* path) {
  if (!std::ferror(f)) return false;
  print_error("cannot read %s: %s\n", path, std::strerror(errno));
  return true;
}

void index_append(ArchiveIndex& index, ArchiveIndexEntry&& entry) {
  try {
    if (index.count == index.capacity) {
      index.capacity = index.capacity == 0 ? 64 : 2 * index.count;
      index.entries.reserve(index.capacity);
    }
    index.entries.push_back(std::move(entry));
    ++index.count;
  } catch (const std::bad_alloc&) {
    fatal_out_of_memory();
  }
}

// The entry walk after the file header, stopping at the first damaged
// header. 0 with end_offset set, or -1 after its message.
int scan_entries(FILE* f, const char* path, const EntryFormat& format, ArchiveInfo& info,
                 ArchiveIndex& index) {
  ArchiveWalk w;
  if (walk_start(w, f, format, WalkPolicy::stop) != 0) return -1;
  w.size = info.archive_size;
  for (;;) {
    WalkEvent ev;
    if (walk_next(w, ev) != 0) {
      if (!read_error(f, path))
        print_error("%s is truncated or has a corrupt entry header\n", path);
      return -1;
    }
    if (ev.kind == WalkEvent::end) {
      if (!ev.trailing) {
        info.end_offset = ev.offset;
        return 0;
      }
      print_error("%s has trailing bytes after the end marker\n", path);
      return -1;
    }
    // A stored size that no file position can reach is a failed seek.
    if (ev.truncated && ev.header.stored_size > static_cast<uint64_t>(INT64_MAX) - ev.header.offset) {
      print_error("%s is truncated\n", path);
      return -1;
    }
    if (ev.kind != WalkEvent::entry || ev.truncated) {
      print_error("%s is truncated or has a corrupt entry header\n", path);
      return -1;
    }
    // The record spans the path_len bytes in the file, also when a NUL byte
    // cut the path text short, so it is measured by the file position.
    ArchiveIndexEntry entry;
    entry.offset = ev.offset;
    entry.record_size = ev.header.offset - ev.offset + ev.header.stored_size;
    entry.is_dir = (ev.header.flags & kFlagDirectory) ? 1 : 0;
    entry.path = std::move(ev.header.path);
    index_append(index, std::move(entry));
  }
}

// Takes the size of the open archive and rewinds it; false when the size is
// unknown.
bool start_scan(FILE* f, ArchiveInfo& info) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0 || fseeko(f, 0, SEEK_SET) != 0) return false;
  info.archive_size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The by-path form: opens the archive, scans it through that one handle.
int scan_path(const char* path, ArchiveInfo& info, ArchiveIndex& index,
              int (*scan)(FILE*, const char*, ArchiveInfo&, ArchiveIndex&)) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    print_error("cannot open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  const int rc = scan(f, path, info, index);
  std::fclose(f);
  return rc;
}

int finish_scan(int rc, ArchiveIndex& index) {
  if (rc != 0) free_archive_index(index);
  return rc;
}

}  // namespace

void free_archive_index(ArchiveIndex& index) {
  std::vector<ArchiveIndexEntry>().swap(index.entries);
  index.count = 0;
  index.capacity = 0;
}

int kodr_scan_index(FILE* f, const char* path, ArchiveInfo& info, ArchiveIndex& index) {
  if (!start_scan(f, info)) return -1;
  if (kodr_read_file_header(f, &info.version, &info.aux) != 0) {
    if (!read_error(f, path))
      print_error("%s is not an ko_dr archive (bad magic/version)\n", path);
    return -1;
  }
  free_archive_index(index);
  return finish_scan(scan_entries(f, path, kKodrFormat, info, index), index);
}

int qurn_scan_index(FILE* f, const char* path, ArchiveInfo& info, ArchiveIndex& index) {
  if (!start_scan(f, info)) return -1;
  int version = 0;
  const int rc = qurn_read_file_header(f, &version, &info.aux);
  if (rc == -1) {
    if (!read_error(f, path))
      print_error("%s is not an quarn archive (bad magic/version)\n", path);
  } else if (rc == -2 && version == 4) {
    print_error("%s is an QURN v4 archive, which predates the CRC16 migration (v5); re-create "
                "it with quarn -c -- it cannot be read by this version\n",
                path);
  } else if (rc == -2) {
    print_error("%s is an QURN archive of unsupported version %d (this version reads v%d only)\n",
                path, version, 5);
  }
  if (rc != 0) return -1;
  info.version = version;
  free_archive_index(index);
  return finish_scan(scan_entries(f, path, kQurnFormat, info, index), index);
}

int kodr_scan_index(const char* path, ArchiveInfo& info, ArchiveIndex& index) {
  return scan_path(path, info, index, kodr_scan_index);
}

int qurn_scan_index(const char* path, ArchiveInfo& info, ArchiveIndex& index) {
  return scan_path(path, info, index, qurn_scan_index);
}
