// KODR (version 1) and QURN (version 5) archive formats: file-header and
// entry-header readers with their checks, the stored-path rules, and the index
// scans that validate a whole archive before any entry is repaired.
//
// Both formats: a 16-byte file header, entries (header, path, stored bytes),
// then a 2-byte end marker (path_len 0) that must end the file. Integers are
// little-endian at any offset; positions and sizes are 64-bit throughout.
// Readers print nothing; the scans write their own messages to stderr.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// ---- Shared records --------------------------------------------------------

inline constexpr uint32_t kKodrMagic = 0x52444f4bu;  // "KODR"
inline constexpr uint32_t kQurnMagic = 0x4e525551u;  // "QURN"
inline constexpr uint8_t kFlagDirectory = 0x02;
inline constexpr uint8_t kFlagBch = 0x04;
inline constexpr int kKodrEntryHeaderSize = 82;
inline constexpr int kQurnEntryHeaderSize = 80;

struct EntryHeader {
  std::string path;  // the stored path up to its first NUL byte
  uint8_t compression = 0;
  uint8_t rs_level = 0;
  uint8_t flags = 0;
  uint16_t bch_code = 0;
  uint64_t file_size = 0;
  uint64_t stored_size = 0;
  uint64_t payload_size = 0;
  uint8_t sha256[32] = {};
  uint32_t mode = 0;
  uint64_t mtime = 0;
  uint16_t crc16 = 0;
};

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

// ---- Resynchronisation past a damaged entry header ---------------------------

// Searches forward from byte `from` for the first position that holds either
// an entry header of the format named by `magic` (kKodrMagic or kQurnMagic)
// that the format's reader accepts (CRC-32, field ranges, path rules) and
// whose record ends within the file, or the end marker in the file's last
// two bytes. 0 with *found set, 1 when no such position exists, -1 on a read
// error. The handle's position is left unspecified.
int archive_resync(FILE* f, uint32_t magic, uint64_t from, uint64_t archive_size,
                   uint64_t* found);
