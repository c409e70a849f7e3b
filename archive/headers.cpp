// File-header and entry-header readers of both formats, the CRC-32 that
// guards every entry header, and the stored-path rules.
//
// The two entry headers differ only in their size, the bytes covered by the
// header CRC and the placement of rs_level, bch_code and crc16; everything
// else (the read, the CRC check, the path and its rules) is shared.
#include "archive/archive.h"

#include <sys/types.h>

#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "base/messages.h"
#include "bch/bch.h"

namespace {

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t get_u64(const uint8_t* p) {
  return static_cast<uint64_t>(get_le32(p)) | static_cast<uint64_t>(get_le32(p + 4)) << 32;
}

const std::array<uint32_t, 256>& crc32_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

bool read_exact(FILE* f, uint8_t* buf, size_t n) { return std::fread(buf, 1, n, f) == n; }

// Fields at the same offset in both formats (all but bytes 3, 5, 74..).
void parse_common(const uint8_t* h, EntryHeader& header) {
  header.compression = h[2];
  header.flags = h[4];
  header.has_bch = (h[4] & kFlagBch) != 0;
  header.file_size = get_u64(h + 6);
  header.stored_size = get_u64(h + 14);
  header.payload_size = get_u64(h + 22);
  for (int i = 0; i < 32; ++i) header.sha256[i] = h[30 + i];
  header.mode = get_le32(h + 62);
  header.mtime = get_u64(h + 66);
}

bool kodr_fields_ok(const EntryHeader& header) {
  if (header.compression > 9 || header.rs_level > 4) return false;
  if (header.flags & kFlagBch) return bch_code_find(header.bch_code) != nullptr;
  return header.bch_code == 0;
}

// QURN leaves bch_code unchecked when the BCH flag is clear.
bool qurn_fields_ok(const EntryHeader& header) {
  if (header.compression > 9) return false;
  if (header.flags & kFlagBch) return bch_code_find(header.bch_code) != nullptr;
  return true;
}

// Reads path_len path bytes and keeps the text up to the first NUL byte: the
// path is used as NUL-terminated text from here on, so the rules must judge
// exactly that text.
bool read_path(FILE* f, uint16_t path_len, std::string& path, bool path_rules) {
  try {
    std::string raw(path_len, '\0');
    if (!read_exact(f, reinterpret_cast<uint8_t*>(raw.data()), path_len)) return false;
    const size_t nul = raw.find('\0');
    if (nul != std::string::npos) raw.resize(nul);
    if (path_rules && path_is_refused(raw)) return false;
    path = std::move(raw);
    return true;
  } catch (const std::bad_alloc&) {
    fatal_out_of_memory();
  }
}

enum class Format { kodr, qurn };

// The checks of the fixed-size part h of an entry header (path_len != 0):
// its CRC-32 (unless the caller has checked it) and the field ranges. Fills
// header, path aside.
bool decode_entry_header(const uint8_t* h, Format format, EntryHeader& header,
                         bool check_crc = true) {
  const size_t size = format == Format::kodr ? kKodrEntryHeaderSize : kQurnEntryHeaderSize;
  const size_t crc_at = size - 4;
  if (check_crc && crc32(h, crc_at) != get_le32(h + crc_at)) return false;
  parse_common(h, header);
  if (format == Format::kodr) {
    header.rs_level = h[3];
    header.bch_code = get_u16(h + 74);
    header.crc16 = get_u16(h + 76);
    return kodr_fields_ok(header);
  }
  header.bch_code = static_cast<uint16_t>(h[3] | (h[5] << 8));
  header.crc16 = get_u16(h + 74);
  return qurn_fields_ok(header);
}

// One entry header of either format: 0 entry, 1 end marker, -1 failure with
// the header left cleared. Without path_rules a refused path is accepted.
int read_entry_header(FILE* f, EntryHeader& header, Format format, bool path_rules = true) {
  header = EntryHeader{};
  const size_t size = format == Format::kodr ? kKodrEntryHeaderSize : kQurnEntryHeaderSize;
  uint8_t h[kKodrEntryHeaderSize];
  if (!read_exact(f, h, 2)) return -1;
  const uint16_t path_len = get_u16(h);
  if (path_len == 0) return 1;
  if (!read_exact(f, h + 2, size - 2)) return -1;
  const bool ok = decode_entry_header(h, format, header);
  const off_t after_path = ok && read_path(f, path_len, header.path, path_rules) ? ftello(f) : -1;
  if (after_path < 0) {
    header = EntryHeader{};
    return -1;
  }
  header.offset = static_cast<uint64_t>(after_path);
  return 0;
}

// The 16-byte file header: -1 when short or the magic differs, else the
// version byte and aux are handed back and 0 is returned.
int read_file_header(FILE* f, uint32_t magic, int* version, uint32_t* aux) {
  uint8_t h[16];
  if (!read_exact(f, h, sizeof h) || get_le32(h) != magic) return -1;
  if (version) *version = h[4];
  if (aux) *aux = get_le32(h + 6);
  return 0;
}

}  // namespace

const uint32_t* crc32_byte_table() { return crc32_table().data(); }

uint32_t crc32(const uint8_t* data, uint64_t len) {
  const auto& table = crc32_table();
  uint32_t c = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < len; ++i) c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool entry_header_acceptable(const uint8_t* rec, uint64_t avail, uint32_t magic,
                             bool check_crc) {
  const Format format = magic == kKodrMagic ? Format::kodr : Format::qurn;
  const uint64_t size = format == Format::kodr ? kKodrEntryHeaderSize : kQurnEntryHeaderSize;
  if (avail < size) return false;
  const uint16_t path_len = get_u16(rec);
  EntryHeader header;
  if (path_len == 0 || avail - size < path_len ||
      !decode_entry_header(rec, format, header, check_crc))
    return false;
  const char* path = reinterpret_cast<const char*>(rec + size);
  const void* nul = std::memchr(path, '\0', path_len);
  const size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - path) : path_len;
  return !path_is_refused(std::string_view(path, len));
}

bool path_is_refused(std::string_view path) {
  if (!path.empty() && path[0] == '/') return true;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    size_t len = (end == std::string::npos ? path.size() : end) - start;
    if (len == 2 && path.compare(start, 2, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

int kodr_read_file_header(FILE* f, int* version, uint32_t* aux) {
  int v = 0;
  uint32_t a = 0;
  if (read_file_header(f, kKodrMagic, &v, &a) != 0 || v != 1) return -1;
  if (version) *version = v;
  if (aux) *aux = a;
  return 0;
}

int qurn_read_file_header(FILE* f, int* version, uint32_t* aux) {
  int v = 0;
  uint32_t a = 0;
  if (read_file_header(f, kQurnMagic, &v, &a) != 0) return -1;
  if (version) *version = v;
  if (v != 5) return -2;
  if (aux) *aux = a;
  return 0;
}

int kodr_read_entry_header(FILE* f, EntryHeader& header) {
  return read_entry_header(f, header, Format::kodr);
}

int qurn_read_entry_header(FILE* f, EntryHeader& header) {
  return read_entry_header(f, header, Format::qurn);
}

// ---- Format choice -------------------------------------------------------------

const EntryFormat kKodrFormat{kKodrMagic, "kodr", kKodrEntryHeaderSize, kodr_read_entry_header,
                              kodr_scan_index};
const EntryFormat kQurnFormat{kQurnMagic, "qurn", kQurnEntryHeaderSize, qurn_read_entry_header,
                              qurn_scan_index};

const EntryFormat* format_for_magic(const uint8_t magic[4]) {
  const uint32_t m = get_le32(magic);
  if (m == kKodrMagic) return &kKodrFormat;
  if (m == kQurnMagic) return &kQurnFormat;
  return nullptr;
}

const EntryFormat* format_named(const char* name) {
  for (const EntryFormat* f : {&kKodrFormat, &kQurnFormat})
    if (std::strcmp(name, f->name) == 0) return f;
  return nullptr;
}

int detect_format(FILE* f, const EntryFormat** format) {
  uint8_t magic[4];
  if (!read_exact(f, magic, sizeof magic)) return std::ferror(f) ? -1 : kDetectShort;
  *format = format_for_magic(magic);
  return *format ? 0 : kDetectUnknown;
}

int check_file_header(FILE* f, const EntryFormat& format) {
  if (fseeko(f, 0, SEEK_SET) != 0) return -1;
  const int rc = format.magic == kKodrMagic ? kodr_read_file_header(f, nullptr, nullptr)
                                            : qurn_read_file_header(f, nullptr, nullptr);
  return rc == 0 ? 0 : -1;
}

bool entry_path_refused_at(FILE* f, const EntryFormat& format, uint64_t pos, uint64_t* record_end) {
  const Format which = format.magic == kKodrMagic ? Format::kodr : Format::qurn;
  EntryHeader h;
  if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0 || read_entry_header(f, h, which) == 0)
    return false;
  if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0 ||
      read_entry_header(f, h, which, false) != 0 || !path_is_refused(h.path))
    return false;
  if (h.stored_size > UINT64_MAX - h.offset) return false;
  *record_end = h.offset + h.stored_size;
  return true;
}
