// lzip compression through lzlib's compressor, for building test payloads.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include <lzlib.h>  // needs <cstdint> first

#include "tools/writer.h"

namespace {

struct LevelParams {
  int dictionary_size;
  int match_len_limit;
};

// Dictionary size and match length limit of levels 1..9 (the usual lzip
// ladder: larger dictionaries and longer matches for higher levels).
constexpr LevelParams kLevels[9] = {
    {1 << 20, 5},          {3 << 19, 6},  {1 << 21, 8},   {3 << 20, 12},  {1 << 22, 20},
    {1 << 23, 36},         {1 << 24, 68}, {3 << 23, 132}, {1 << 25, 273},
};

// One member of at most this size; far above anything a test writes.
constexpr unsigned long long kMemberSize = 0x0008000000000000ULL;

// Moves whatever the encoder has ready into out; false on an encoder error.
bool drain(LZ_Encoder* enc, std::vector<uint8_t>& out) {
  uint8_t buf[65536];
  for (;;) {
    int n = LZ_compress_read(enc, buf, static_cast<int>(sizeof buf));
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

std::vector<uint8_t> lzip_compress(const std::vector<uint8_t>& data, int level) {
  if (level < 1 || level > 9) throw std::invalid_argument("lzip level must be 1..9");
  const LevelParams& params = kLevels[level - 1];
  // A dictionary larger than the data buys nothing and costs memory.
  const uint64_t wanted = std::max<uint64_t>(static_cast<uint64_t>(LZ_min_dictionary_size()),
                                             data.size());
  const int dict = static_cast<int>(std::min<uint64_t>(
      static_cast<uint64_t>(params.dictionary_size), wanted));

  LZ_Encoder* enc = LZ_compress_open(dict, params.match_len_limit, kMemberSize);
  if (!enc || LZ_compress_errno(enc) != LZ_ok) {
    if (enc) LZ_compress_close(enc);
    throw std::runtime_error("LZ_compress_open failed");
  }
  std::vector<uint8_t> out;
  size_t pos = 0;
  bool ok = true;
  while (ok && pos < data.size()) {
    const int room = LZ_compress_write_size(enc);
    const size_t chunk = std::min<size_t>(static_cast<size_t>(std::max(room, 0)),
                                          std::min<size_t>(data.size() - pos, INT_MAX));
    if (chunk > 0) {
      const int n = LZ_compress_write(enc, data.data() + pos, static_cast<int>(chunk));
      if (n < 0) ok = false;
      else pos += static_cast<size_t>(n);
    }
    ok = ok && drain(enc, out);
  }
  ok = ok && LZ_compress_finish(enc) == 0;
  // After finish every read makes progress; a read that yields nothing
  // while unfinished would loop forever, so it counts as a failure.
  while (ok && LZ_compress_finished(enc) != 1) {
    const size_t before = out.size();
    ok = drain(enc, out) && (out.size() > before || LZ_compress_finished(enc) == 1);
  }
  LZ_compress_close(enc);
  if (!ok) throw std::runtime_error("lzip compression failed");
  return out;
}
