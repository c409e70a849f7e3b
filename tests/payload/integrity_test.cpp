// SHA-256, the decompression buffer, lzip decompression and candidate
// verification. lzip fixtures are made here with lzlib's compressor and
// damaged by name (cut the last byte, flip a byte in the middle).

#include <gtest/gtest.h>
#include <cstdint>  // lzlib.h uses uint8_t without including it
#include <lzlib.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "payload/payload.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// High nibble first and in lower case, so the result compares equal to the digest strings in
// FipsVectors.
std::string hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// The 32 bytes are the full size of a SHA-256 digest, giving 64 hex digits.
std::string sha_hex(const Bytes& data) {
  uint8_t d[32];
  sha256_digest(data, d);
  return hex(d, 32);
}

// One lzip member of data through lzlib's compressor.
Bytes compress(const Bytes& data) {
  // A member size limit of INT64_MAX keeps the whole output in one member. With a limit that the
  // data could reach, the encoder would have to be restarted for a further member, which the loop
  // below does not do.
  LZ_Encoder* enc = LZ_compress_open(1 << 20, 36, INT64_MAX);
  EXPECT_NE(enc, nullptr);
  EXPECT_EQ(LZ_compress_errno(enc), LZ_ok);
  Bytes out;
  uint8_t buf[16384];
  size_t pos = 0;
  bool finishing = false;
  // Each turn offers input and then drains output, because the encoder's input buffer only frees
  // up as compressed bytes are read. Empty data goes straight to the finishing branch and gives a
  // member that holds no data.
  while (!LZ_compress_finished(enc)) {
    if (pos < data.size()) {
      const int room = LZ_compress_write_size(enc);
      // The remaining size is capped at 1 MiB before the cast, so it fits an int. The room may be
      // 0, in which case this turn only reads.
      const int n = std::min(room, static_cast<int>(std::min<size_t>(data.size() - pos, 1 << 20)));
      if (n > 0) pos += static_cast<size_t>(LZ_compress_write(enc, data.data() + pos, n));
    } else if (!finishing) {
      LZ_compress_finish(enc);
      finishing = true;
    }
    const int got = LZ_compress_read(enc, buf, sizeof buf);
    // Leaving on a read error avoids an endless loop, as the encoder might never report that it
    // finished; the errno check after the loop then fails the test.
    if (got < 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  EXPECT_EQ(LZ_compress_errno(enc), LZ_ok);
  LZ_compress_close(enc);
  return out;
}

// Compressible but not trivial: words drawn from a small vocabulary.
Bytes text_like(size_t n, unsigned seed) {
  // The modulus below must match the ten words here. Equal seeds give equal bytes, since the draws
  // come straight from mt19937, and the last word is cut so that exactly n bytes remain.
  static const char* words[] = {"block ", "parity ", "archive ", "entry ", "repair ", "chase ",
                                "syndrome ", "\n", "0123 ", "payload "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 10];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(n);
  return out;
}

}  // namespace

TEST(Sha256, FipsVectors) {
  // The lengths exercise the padding: 56 bytes leave no room for the 0x80 byte and the 8-byte
  // length in one 64-byte block (56 + 1 + 8 = 65), and 1000000 bytes are exactly 15625 blocks, so
  // the padding fills a block of its own.
  const struct {
    Bytes message;
    const char* digest;
  } cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha_hex(c.message), c.digest) << c.message.size();
}

TEST(ByteBuffer, GrowsFrom4096ByDoubling) {
  ByteBuffer buf;
  EXPECT_EQ(buf.capacity, 0u);
  const Bytes chunk = text_like(100000, 1);
  // Each step starts from the buffer the previous one left. Appending nothing allocates nothing,
  // 4096 bytes fill the first capacity exactly, and one more doubles it. The last step needs 94097
  // bytes, so 8192 doubles four times to 131072.
  const struct {
    uint64_t append, length, capacity;
  } steps[] = {
      {0, 0, 0}, {1, 1, 4096}, {4095, 4096, 4096}, {1, 4097, 8192}, {90000, 94097, 131072},
  };
  uint64_t used = 0;
  for (const auto& s : steps) {
    byte_buffer_append(buf, chunk.data() + used, s.append);
    used += s.append;
    EXPECT_EQ(buf.length, s.length);
    EXPECT_EQ(buf.capacity, s.capacity);
  }
  // Every append took the next slice of chunk, so the contents must equal its first 94097 bytes
  // even after the buffer grew.
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.begin() + static_cast<long>(used), buf.data.data()));
}

TEST(ByteBuffer, GrowthBeyondMemoryThrowsBadAlloc) {
  ByteBuffer buf;
  const uint8_t byte = 1;
  byte_buffer_append(buf, &byte, 1);
  // With one byte held, the new length 1 + UINT64_MAX wraps to 0 in 64 bits, so a plain sum would
  // seem to fit. The source is a single byte, so the throw has to come before any copying.
  EXPECT_THROW(byte_buffer_append(buf, &byte, UINT64_MAX), std::bad_alloc);
#ifndef __SANITIZE_ADDRESS__  // ASan aborts on such a request instead of throwing
  EXPECT_THROW(byte_buffer_append(buf, &byte, uint64_t{1} << 62), std::bad_alloc);
#endif
  // The failed appends must leave the length and the stored byte as they were.
  EXPECT_EQ(buf.length, 1u);
  EXPECT_EQ(buf.data[0], 1);
}

// Sizes around the decoder's 64 KiB read chunk and several chunks long.
TEST(LzipDecompress, IntactStreams) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{3 << 20}}) {
    const Bytes data = text_like(n, static_cast<unsigned>(n));
    const auto out = lzip_decompress(compress(data));
    // For n = 0 the stream is a member without data, and the result must be an empty vector rather
    // than no value.
    ASSERT_TRUE(out.has_value()) << n;
    EXPECT_EQ(*out, data) << n;
  }
}

TEST(LzipDecompress, MultiMemberStreamGivesBothMembers) {
  const Bytes a = text_like(70000, 2), b = text_like(1234, 3);
  Bytes stream = compress(a);
  const Bytes second = compress(b);
  stream.insert(stream.end(), second.begin(), second.end());
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  const auto out = lzip_decompress(stream);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, both);
}

TEST(LzipDecompress, DamagedStreamsFail) {
  const Bytes data = text_like(300000, 4);
  const Bytes good = compress(data);
  // Keeps the damage where the case names say: with more than 100 bytes, the middle lies past the
  // 6-byte header and before the 20-byte trailer.
  ASSERT_GT(good.size(), 100u);
  const auto cut = [&](size_t n) { return Bytes(good.begin(), good.end() - static_cast<long>(n)); };
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  Bytes bad_trailer = good;
  // The trailer holds the CRC (4 bytes), the data size (8) and the member size (8), so its first
  // byte is 20 from the end. All the data decodes before this error can show.
  bad_trailer[good.size() - 20] ^= 0x01;  // first byte of the member trailer: data CRC-32
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"empty input", {}},
      {"cut the last byte", cut(1)},
      {"cut the last half", cut(good.size() / 2)},  // some output is produced first
      {"flip a byte in the middle", flipped},
      {"flip a bit of the data CRC", bad_trailer},
      {"not lzip at all", data},
  };
  for (const auto& c : cases) EXPECT_FALSE(lzip_decompress(c.stream).has_value()) << c.name;
}

TEST(VerifyCandidate, AcceptsOnlyMatchingFileData) {
  const Bytes data = text_like(20000, 5), empty;
  const Bytes packed = compress(data), packed_empty = compress(empty);
  Bytes truncated(packed.begin(), packed.end() - 1);
  uint8_t digest[32], empty_digest[32], wrong_last[32];
  sha256_digest(data, digest);
  sha256_digest(empty, empty_digest);
  std::copy(digest, digest + 32, wrong_last);
  // Only the last byte differs, so a comparison that stops short of 32 bytes would wrongly accept
  // this digest.
  wrong_last[31] ^= 1;
  // The payload and file members are references to the vectors above, which must outlive the
  // table. In the failing cases file is never compared.
  const struct {
    const char* name;
    const Bytes& payload;
    int compression;
    const uint8_t* sha;
    bool ok;
    const Bytes& file;
  } cases[] = {
      {"stored, intact", data, 0, digest, true, data},
      {"stored, last digest byte wrong", data, 0, wrong_last, false, data},
      {"stored, empty", empty, 0, empty_digest, true, empty},
      {"compressed, intact", packed, 9, digest, true, data},
      {"compressed, any nonzero level", packed, 1, digest, true, data},
      {"compressed, last digest byte wrong", packed, 9, wrong_last, false, data},
      {"compressed, truncated", truncated, 9, digest, false, data},
      {"compressed stream of nothing", packed_empty, 6, empty_digest, true, empty},
      {"compressed, zero bytes", empty, 6, empty_digest, false, empty},
      {"stream taken as stored data", packed, 0, digest, false, data},
  };
  for (const auto& c : cases) {
    const auto out = verify_candidate(c.payload, c.compression, c.sha);
    // Must stay an ASSERT, since the dereference below needs a value.
    ASSERT_EQ(out.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*out, c.file) << c.name;
    }
  }
}

// A small stream may expand enormously; decompression stops as soon as the
// output would pass the bound instead of filling memory.
TEST(LzipDecompress, OutputBoundStopsAnExpandingStream) {
  const Bytes zeros(8 << 20, 0);
  const Bytes bomb = compress(zeros);
  ASSERT_LT(bomb.size(), zeros.size() / 100);
  // The bound is inclusive: 8388608 bytes pass a bound of 8388608 and fail one of 8388607.
  const struct {
    uint64_t bound;
    bool ok;
  } cases[] = {{UINT64_MAX, true}, {zeros.size(), true}, {zeros.size() - 1, false},
               {65536, false}, {0, false}};
  for (const auto& c : cases) {
    const auto out = lzip_decompress(bomb, c.bound);
    EXPECT_EQ(out.has_value(), c.ok) << c.bound;
    if (out) {
      EXPECT_EQ(out->size(), zeros.size()) << c.bound;
    }
  }
  uint8_t digest[32];
  sha256_digest(zeros, digest);
  EXPECT_TRUE(verify_candidate(bomb, 6, digest, zeros.size()).has_value());
  EXPECT_FALSE(verify_candidate(bomb, 6, digest, zeros.size() - 1).has_value());
  // Stored payloads are the file data as they are; the bound concerns decompression only.
  EXPECT_TRUE(verify_candidate(zeros, 0, digest, 10).has_value());
  const Bytes empty;
  uint8_t empty_digest[32];
  sha256_digest(empty, empty_digest);
  // A bound of 0 still admits an empty output, because nothing passes it.
  EXPECT_TRUE(verify_candidate(compress(empty), 6, empty_digest, 0).has_value());
}
