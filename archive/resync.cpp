// archive_resync: the forward search for the next plausible entry header.
//
// Every byte position is a candidate, judged from a window of the file held
// in memory in three steps of rising cost:
//  1. the cheap field checks: non-zero path_len, compression and rs_level
//     ranges, a record that ends within the file;
//  2. the header CRC-32, kept as a rolling value: moving it on by one
//     position takes two table look-ups (the byte that enters and the one
//     that leaves), and it is computed afresh only when the last position
//     that reached this step is more than a quarter of a header length back
//     (a fresh value takes one look-up per four bytes). Whatever the bytes,
//     the CRC work stays below two look-ups per byte;
//     bytes that pass step 1 almost everywhere (runs of 0x01 and 0x00) once
//     cost a full CRC per position;
//  3. the format reader's remaining rules (BCH code ids, path rules) on the
//     bytes in memory (entry_header_acceptable). A window reaches a longest
//     path past its last position, so no step reads the file again.
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <vector>

#include "archive/archive.h"
#include "base/messages.h"

namespace {

constexpr uint64_t kWindow = uint64_t{1} << 20;
constexpr uint64_t kMaxPath = 0xffff;  // path_len is a u16
constexpr uint32_t kCrcInit = 0xffffffffu;

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The tables of a rolling CRC-32 over len bytes: one per header size, built
// once.
struct RollingTables {
  const uint32_t* table = crc32_byte_table();
  std::array<uint32_t, 256> leave{};  // what a leaving byte contributed
  std::array<std::array<uint32_t, 256>, 4> slice{};  // four bytes at a time
  uint64_t len = 0;

  uint32_t enter(uint32_t c, uint8_t b) const { return table[(c ^ b) & 0xff] ^ (c >> 8); }

  // A byte b at the front of the len bytes changed the register by
  // Z(enter(I, b) ^ I), Z being len zero bytes entering: linear, as the
  // table is, so it is removed by xoring that value out again.
  explicit RollingTables(uint64_t n) : len(n) {
    for (unsigned b = 0; b < 256; ++b) {
      uint32_t c = enter(kCrcInit, static_cast<uint8_t>(b)) ^ kCrcInit;
      for (uint64_t i = 0; i < len; ++i) c = enter(c, 0);
      leave[b] = c;
    }
    for (unsigned b = 0; b < 256; ++b) {
      slice[0][b] = table[b];
      for (int k = 1; k < 4; ++k) slice[k][b] = enter(slice[k - 1][b], 0);
    }
  }

  static const RollingTables& of(bool kodr) {
    static const RollingTables k(kKodrEntryHeaderSize - 4), q(kQurnEntryHeaderSize - 4);
    return kodr ? k : q;
  }
};

// The CRC-32 of the header bytes before the stored CRC, at successive
// positions. reg is the register before the final inversion.
struct RollingCrc {
  const RollingTables& t;
  uint64_t pos = UINT64_MAX;  // the position reg belongs to; none yet
  uint32_t reg = 0;

  explicit RollingCrc(bool kodr) : t(RollingTables::of(kodr)) {}

  // The register after the len bytes at p entered it from the start value.
  uint32_t fresh(const uint8_t* p) const {
    uint32_t c = kCrcInit;
    uint64_t i = 0;
    for (; i + 4 <= t.len; i += 4) {
      c ^= uint32_t{p[i]} | uint32_t{p[i + 1]} << 8 | uint32_t{p[i + 2]} << 16 |
           uint32_t{p[i + 3]} << 24;
      c = t.slice[3][c & 0xff] ^ t.slice[2][(c >> 8) & 0xff] ^ t.slice[1][(c >> 16) & 0xff] ^
          t.slice[0][c >> 24];
    }
    for (; i < t.len; ++i) c = t.enter(c, p[i]);
    return c;
  }

  // The CRC of the len bytes at w[p - base], where w holds the window from
  // file position base on: rolled on from the last position when that costs
  // less than computing it afresh.
  uint32_t at(const uint8_t* w, uint64_t base, uint64_t p) {
    if (pos == UINT64_MAX || pos < base || 4 * (p - pos) > t.len) {
      reg = fresh(w + (p - base));
    } else {
      uint32_t c = reg;  // a local: the table reads cannot alias it
      const uint32_t* leave = t.leave.data();
      for (uint64_t q = pos; q < p; ++q) c = t.enter(c, w[q - base + t.len]) ^ leave[w[q - base]];
      reg = c;
    }
    pos = p;
    return reg ^ kCrcInit;
  }
};

// Step 1 on the header bytes at h.
bool fields_plausible(const uint8_t* h, bool kodr, uint64_t pos, uint64_t archive_size) {
  const uint64_t size = kodr ? kKodrEntryHeaderSize : kQurnEntryHeaderSize;
  const uint64_t path_len = get_le(h, 2);
  if (path_len == 0 || h[2] > 9 || (kodr && h[3] > 4)) return false;
  const uint64_t room = archive_size - pos - size;
  return path_len <= room && get_le(h + 14, 8) <= room - path_len;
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
  const uint64_t reach = hsize + kMaxPath;  // bytes a record may need past its start
  std::vector<uint8_t> window(std::min(span + reach, archive_size - from));
  RollingCrc crc(kodr);
  // Positions [base, base + span) are judged from one read of the window.
  for (uint64_t base = from; base + 2 <= archive_size; base += span) {
    const uint64_t n = std::min<uint64_t>(span + reach, archive_size - base);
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
      if (pos + hsize > archive_size || !fields_plausible(h, kodr, pos, archive_size)) continue;
      if (crc.at(window.data(), base, pos) != get_le32(h + hsize - 4)) continue;
      if (entry_header_acceptable(h, n - (pos - base), magic, false)) {
        *found = pos;
        return 0;
      }
    }
  }
  return 1;
}
