// Helpers shared by the fuzz targets: a cursor that takes fields from the
// front of the input, and a private scratch folder per process.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qdr_fuzz {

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

inline int remove_one(const char* path, const struct stat*, int, struct FTW*) {
  return std::remove(path);
}

// rm -r; a missing path is fine.
inline void remove_tree(const std::string& path) {
  nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace qdr_fuzz

namespace qdr_fuzz {

// Recomputes the header CRC-32 of every entry header in an archive image in
// place, so mutations get past the CRC check to the fields behind it. Walks
// the entries by path_len and stored_size and stops at anything that does
// not fit. crc is the archive subsystem's crc32.
template <typename Crc>
void fix_header_crcs(std::vector<uint8_t>& a, Crc crc) {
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
    const uint32_t c = crc(h, header - 4);
    for (int i = 0; i < 4; ++i) h[header - 4 + i] = static_cast<uint8_t>(c >> (8 * i));
    uint64_t stored = 0;
    for (int i = 0; i < 8; ++i) stored |= uint64_t{h[14 + i]} << (8 * i);
    const uint64_t room = a.size() - pos - header;
    if (path_len > room || stored > room - path_len) return;
    pos += header + path_len + stored;
  }
}

}  // namespace qdr_fuzz
