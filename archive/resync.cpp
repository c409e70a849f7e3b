// archive_resync: the forward search for the next plausible entry header.
//
// Every byte position is a candidate. A window of the file is held in memory
// and each position is first judged by the cheap field checks (non-zero
// path_len, compression and rs_level ranges, a record that ends within the
// file), then by the header CRC-32; only a position that passes both is
// handed to the format's own entry reader, which applies the remaining rules
// (BCH code ids, path rules) exactly as the index scan does.
#include <sys/types.h>

#include <algorithm>
#include <vector>

#include "base/messages.h"
#include "archive/archive.h"

namespace {

constexpr uint64_t kWindow = uint64_t{1} << 20;

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Field checks and CRC-32 of the header bytes at h (header_size of them).
bool header_plausible(const uint8_t* h, bool kodr, uint64_t pos, uint64_t archive_size) {
  const int size = kodr ? kKodrEntryHeaderSize : kQurnEntryHeaderSize;
  const uint64_t path_len = get_le(h, 2);
  if (path_len == 0 || h[2] > 9 || (kodr && h[3] > 4)) return false;
  const uint64_t room = archive_size - pos - static_cast<uint64_t>(size);
  if (path_len > room || get_le(h + 14, 8) > room - path_len) return false;
  return crc32(h, static_cast<uint64_t>(size - 4)) == get_le32(h + size - 4);
}

bool reader_accepts(FILE* f, bool kodr, uint64_t pos) {
  if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) return false;
  EntryHeader h;
  return (kodr ? kodr_read_entry_header(f, h) : qurn_read_entry_header(f, h)) == 0;
}

bool read_at(FILE* f, uint64_t pos, uint8_t* buf, uint64_t n) {
  return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
}

}  // namespace

int archive_resync(FILE* f, uint32_t magic, uint64_t from, uint64_t archive_size,
                   uint64_t* found) {
  const bool kodr = magic == kKodrMagic;
  const uint64_t hsize = kodr ? kKodrEntryHeaderSize : kQurnEntryHeaderSize;
  const uint64_t end_marker = archive_size >= 2 ? archive_size - 2 : 0;
  if (from >= archive_size) return 1;
  // A small archive gets a window of its own size, not a whole one.
  const uint64_t span = std::min(kWindow, archive_size - from);
  std::vector<uint8_t> window(span + hsize);
  // Positions [base, base + kWindow) are judged from one read of the window.
  for (uint64_t base = from; base + 2 <= archive_size; base += span) {
    const uint64_t n = std::min<uint64_t>(span + hsize, archive_size - base);
    if (!read_at(f, base, window.data(), n)) return -1;
    const uint64_t last = std::min<uint64_t>(base + span, archive_size - 1);
    for (uint64_t pos = base; pos < last; ++pos) {
      const uint8_t* h = window.data() + (pos - base);
      if (pos == end_marker) {
        if (h[0] == 0 && h[1] == 0) {
          *found = pos;
          return 0;
        }
        continue;
      }
      if (pos + hsize > archive_size || !header_plausible(h, kodr, pos, archive_size)) continue;
      if (reader_accepts(f, kodr, pos)) {
        *found = pos;
        return 0;
      }
    }
  }
  return 1;
}
