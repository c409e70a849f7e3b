// Helpers shared by the fuzz targets: a cursor that takes fields from the
// front of the input, and a private scratch folder per process.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bch/bch.h"

namespace qdr_fuzz {

// The work per input is capped so that every target runs at least 100
// inputs a second under the sanitizers. What dominates is the GF(2^m) field
// of a BCH code: its tables have 2^m entries and are rebuilt whenever an
// input uses another m than the one before (about 175 ms for m 22, 20 ms for
// m 19, under 10 ms up to m 18). The general targets keep to m <= 18 (codes
// 1..58); the codecs_m22 target covers the six codes of m 22 on their own,
// so it never switches m (it builds the field once for each code and keeps
// it) and caps its Chase calls by trial count. The soft levels cost more: a
// flip map evaluates two polynomials at every one of the 2^m - 1 field
// elements, whatever the block length (about 130 ms at m 17 under the
// sanitizers), so the repair and driver targets run them only up to m 14
// and stop at L0 beyond.
inline constexpr unsigned kMaxFieldM = 18;
inline constexpr unsigned kMaxSearchM = 14;

// How many codes, from id 1 on, have m <= kMaxFieldM (the table is ordered by m).
inline uint16_t codes_within_cap() {
  static const uint16_t n = [] {
    uint16_t k = 0;
    while (k < kBchCodeCount && bch_code_table[k].m <= kMaxFieldM) ++k;
    return k;
  }();
  return n;
}

// Takes little-endian fields from the front of the input; missing bytes read
// as zero, so every input is usable.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{u8()} << (8 * i);
    return v;
  }
  void bytes(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = u8();
  }
  const uint8_t* rest() const { return data_ + pos_; }
  size_t rest_size() const { return size_ - pos_; }
  std::vector<uint8_t> rest_vector() const { return {rest(), rest() + rest_size()}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A folder under $TMPDIR (or /tmp) made once per process.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string d = std::string(base && *base ? base : "/tmp") + "/qdr_fuzz_XXXXXX";
    if (!mkdtemp(d.data())) std::abort();
    return d;
  }();
  return dir;
}

inline void write_whole_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

}  // namespace qdr_fuzz

namespace qdr_fuzz {

// Calls fn(header bytes, header size) for every entry header of an archive
// image, walking the entries by path_len and stored_size; stops at anything
// that does not fit.
template <typename Fn>
void for_each_header(std::vector<uint8_t>& a, Fn fn) {
  if (a.size() < 16) return;
  size_t header = 0;
  if (std::memcmp(a.data(), "KODR", 4) == 0)
    header = 82;
  else if (std::memcmp(a.data(), "QURN", 4) == 0)
    header = 80;
  else
    return;
  size_t pos = 16;
  while (pos + header <= a.size()) {
    uint8_t* h = a.data() + pos;
    const size_t path_len = h[0] | h[1] << 8;
    if (path_len == 0) return;
    fn(h, header);
    uint64_t stored = 0;
    for (int i = 0; i < 8; ++i) stored |= uint64_t{h[14 + i]} << (8 * i);
    const uint64_t room = a.size() - pos - header;
    if (path_len > room || stored > room - path_len) return;
    pos += header + path_len + stored;
  }
}

// Recomputes the header CRC-32 of every entry header in an archive image in
// place, so mutations get past the CRC check to the fields behind it. crc is
// the archive subsystem's crc32.
template <typename Crc>
void fix_header_crcs(std::vector<uint8_t>& a, Crc crc) {
  for_each_header(a, [&](uint8_t* h, size_t header) {
    const uint32_t c = crc(h, header - 4);
    for (int i = 0; i < 4; ++i) h[header - 4 + i] = static_cast<uint8_t>(c >> (8 * i));
  });
}

// The largest m of a code that an entry header of the image names with the
// BCH flag set; 0 when none does.
inline unsigned largest_field(std::vector<uint8_t>& a) {
  unsigned largest = 0;
  for_each_header(a, [&](const uint8_t* h, size_t header) {
    if (!(h[4] & 0x04)) return;
    const uint16_t id = header == 82 ? static_cast<uint16_t>(h[74] | h[75] << 8)
                                     : static_cast<uint16_t>(h[3] | h[5] << 8);
    const BchCode* code = bch_code_find(id);
    if (code && code->m > largest) largest = code->m;
  });
  return largest;
}

}  // namespace qdr_fuzz
