// KODR (version 1) and QURN (version 5) archive formats: file-header and
// entry-header readers with their checks, the stored-path rules, and the index
// scans that validate a whole archive before any entry is repaired.
//
// Both formats: a 16-byte file header, entries (header, path, stored bytes),
// then a 2-byte end marker (path_len 0) that must end the file. Integers are
// little-endian at any offset; positions and sizes are 64-bit throughout.
// Readers and the walk print nothing; the scans write their own messages to
// stderr. This folder alone reads headers and chooses a format: everything
// above it goes through EntryFormat and the entry walk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "payload/stored_entry.h"

// ---- Shared records --------------------------------------------------------

inline constexpr uint32_t kKodrMagic = 0x52444f4bu;  // "KODR"
inline constexpr uint32_t kQurnMagic = 0x4e525551u;  // "QURN"
inline constexpr uint8_t kFlagDirectory = 0x02;
inline constexpr uint8_t kFlagBch = 0x04;
inline constexpr int kKodrEntryHeaderSize = 82;
inline constexpr int kQurnEntryHeaderSize = 80;

// The engine's part (layers, sizes, checks, the stored bytes' offset, which
// the reader sets to the position just past the path) and the rest of the
// header. A reader hands the entry to the engine as its StoredEntry base.
struct EntryHeader : StoredEntry {
  std::string path;  // the stored path up to its first NUL byte
  uint8_t flags = 0;
  uint32_t mode = 0;
  uint64_t mtime = 0;
};

// The little-endian u32 at p, as every header field of both formats is stored.
inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct ArchiveIndexEntry {
  std::string path;
  uint64_t offset = 0;       // file position of the entry header
  uint64_t record_size = 0;  // header + path + stored bytes
  int is_dir = 0;
};

struct ArchiveIndex {
  std::vector<ArchiveIndexEntry> entries;  // grows 64, then doubling
  uint64_t count = 0;
  uint64_t capacity = 0;
};
void free_archive_index(ArchiveIndex& index);

struct ArchiveInfo {
  int version = 0;
  uint32_t aux = 0;
  uint64_t archive_size = 0;
  uint64_t end_offset = 0;
};

// Standard reflected CRC-32 (zlib's); a length of 0 gives 0.
uint32_t crc32(const uint8_t* data, uint64_t len);
// Its 256-entry byte table: one byte b enters the register c as
// table[(c ^ b) & 0xff] ^ (c >> 8).
const uint32_t* crc32_byte_table();

// 1 when the path is refused: it begins with "/" or has a ".." component.
bool path_is_refused(std::string_view path);
// Whether the entry reader of the format named by magic would accept the
// entry header whose bytes (the fixed part, then path_len path bytes) are the
// avail bytes at rec: the same CRC-32, field and path rules, judged in
// memory (the CRC-32 left out when check_crc is false, for a caller that has
// checked it). False as well when avail cannot hold the header and its path.
bool entry_header_acceptable(const uint8_t* rec, uint64_t avail, uint32_t magic,
                             bool check_crc = true);

// ---- KODR --------------------------------------------------------------------

// 0 with version and aux; -1 short header, wrong magic or version != 1.
int kodr_read_file_header(FILE* f, int* version, uint32_t* aux);
// 0 entry (path read, stored bytes not), 1 end marker, -1 failure (header cleared).
int kodr_read_entry_header(FILE* f, EntryHeader& header);
// 0 with info and index, -1 after writing its message. Reads f from its
// first byte to its end; path names it in messages. The by-path form opens
// the file itself.
int kodr_scan_index(FILE* f, const char* path, ArchiveInfo& info, ArchiveIndex& index);
int kodr_scan_index(const char* path, ArchiveInfo& info, ArchiveIndex& index);

// ---- QURN --------------------------------------------------------------------

// 0 with aux; -1 short or wrong magic; -2 version != 5 (*version holds it).
int qurn_read_file_header(FILE* f, int* version, uint32_t* aux);
int qurn_read_entry_header(FILE* f, EntryHeader& header);
int qurn_scan_index(FILE* f, const char* path, ArchiveInfo& info, ArchiveIndex& index);
int qurn_scan_index(const char* path, ArchiveInfo& info, ArchiveIndex& index);

// ---- Format choice -------------------------------------------------------------

// Everything that differs between the two formats, as one record.
struct EntryFormat {
  uint32_t magic;
  const char* name;  // "kodr" or "qurn", as --format takes it
  int header_size;   // of an entry header
  int (*read_entry)(FILE*, EntryHeader&);
  int (*scan_index)(FILE*, const char*, ArchiveInfo&, ArchiveIndex&);
};
extern const EntryFormat kKodrFormat;
extern const EntryFormat kQurnFormat;

// The format named by a file's first four bytes, or nullptr.
const EntryFormat* format_for_magic(const uint8_t magic[4]);
// The format called `name` ("kodr" or "qurn"), or nullptr.
const EntryFormat* format_named(const char* name);

inline constexpr int kDetectShort = 1;    // fewer than four bytes
inline constexpr int kDetectUnknown = 2;  // a magic of neither format
// Reads the first four bytes of f (from its current position) and chooses
// the format they name. 0 with *format set, kDetectShort, kDetectUnknown, or
// -1 on a read error (errno set).
int detect_format(FILE* f, const EntryFormat** format);
// The file header of an archive of the given format from byte 0: 0 when the
// format's reader accepts it (magic and version), else -1.
int check_file_header(FILE* f, const EntryFormat& format);

// True when the entry header at pos is one the reader refuses for its path
// alone (absolute, or with a ".." component): *record_end is then where its
// record ends. The handle's position is left unspecified.
bool entry_path_refused_at(FILE* f, const EntryFormat& format, uint64_t pos, uint64_t* record_end);

// ---- The entry walk ----------------------------------------------------------------
//
// Header after header in stored order from byte 16, the stored bytes left to
// the caller (or to the engine, which reads them by offset). At a damaged
// header the policy decides: stop there (the repair tool and the index scan:
// a damaged archive is refused), or resynchronise on the next position
// archive_resync accepts and report the bytes between as a skipped range
// (quarn_inspect).

enum class WalkPolicy { stop, resync };

// A range of archive bytes that no entry could be read from.
struct SkippedRange {
  uint64_t offset = 0;  // where the walk stopped trusting the bytes
  uint64_t end = 0;     // where it picked up again (the file size at the end)
  // "header": a damaged header; "truncated": the file ends inside it;
  // "trailing": bytes after an end marker; "unsafe-path": the record of an
  // entry whose stored path may not be written (absolute, or with "..").
  const char* reason = "header";
};

struct WalkEvent {
  // entry: a header the reader accepted; skipped (resync): a range of bytes
  // passed over; damaged (stop): a header the reader refused, the walk ends;
  // end: the end marker, or the end of the file after a skipped range.
  enum Kind { entry, skipped, damaged, end } kind = end;
  uint64_t offset = 0;  // header position (entry, damaged) or end-marker position (end)
  EntryHeader header;   // header.offset: the position of the stored bytes
  bool truncated = false;  // entry: the archive ends inside the stored bytes
  bool trailing = false;   // stop, end: bytes follow the end marker
  SkippedRange range;      // skipped; a truncated entry: from its header to the end
  // entry, with copies: per input (0 the archive) whether its header here verifies.
  std::vector<uint8_t> header_ok;
};

struct ArchiveWalk {
  FILE* f = nullptr;
  const EntryFormat* format = nullptr;
  WalkPolicy policy = WalkPolicy::stop;
  uint64_t size = 0;  // the archive's size, taken when the walk starts
  uint64_t pos = 16;
  bool done = false;
  // Further copies of the archive, read at the same offsets: a header the
  // archive's bytes do not give is taken from the first copy whose header
  // verifies there. The caller sets size to the largest of the files.
  std::vector<FILE*> copies;
};

// Prepares a walk of the open archive f from byte 16. 0, or -1 when the
// file's size cannot be known (errno set).
int walk_start(ArchiveWalk& w, FILE* f, const EntryFormat& format, WalkPolicy policy);
// The next event; after an end, a damaged header or a truncated entry every
// further call gives end. 0, or -1 on a read error (errno set).
int walk_next(ArchiveWalk& w, WalkEvent& ev);

// ---- Resynchronisation past a damaged entry header ---------------------------

// Searches forward from byte `from` for the first position that holds either
// an entry header of the format named by `magic` (kKodrMagic or kQurnMagic)
// that the format's reader accepts (CRC-32, field ranges, path rules) and
// whose record ends within the file, or the end marker in the file's last
// two bytes. 0 with *found set, 1 when no such position exists, -1 on a read
// error. The handle's position is left unspecified.
int archive_resync(FILE* f, uint32_t magic, uint64_t from, uint64_t archive_size,
                   uint64_t* found);
