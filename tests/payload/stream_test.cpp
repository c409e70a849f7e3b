// The streamed pieces of the payload layer against their whole-buffer twins:
// the inner reader against rs_decode_stream (random takes and seeks, memory
// and file sources), the streamed check against verify_candidate (random
// splits of the payload), and the file forms of sources and sinks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "repair/engine_fixture.h"
#include "scratch.h"
#include "tools/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An unlinked temporary file holding `lead` junk bytes, then data, then junk.
struct TempFile {
  int fd = -1;
  explicit TempFile(const Bytes& data = {}, size_t lead = 0) {
    fd = unnamed_temp_file();
    Bytes all(lead, 0xa5);
    all.insert(all.end(), data.begin(), data.end());
    // The trailing junk keeps the file going past the data, so a read that overruns its range
    // picks up 0x5a bytes instead of being stopped by the end of the file. A default-constructed
    // file still holds these 7 bytes and is not empty.
    all.insert(all.end(), 7, 0x5a);
    if (fd >= 0 && write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) {
      // A failed or short write leaves fd at -1, which the destructor skips and the tests can
      // assert on before using the file.
      close(fd);
      fd = -1;
    }
  }
  ~TempFile() {
    if (fd >= 0) close(fd);
  }
  Bytes contents() const {
    // Seeking to the end yields the size but moves the descriptor's offset; pread then reads from
    // byte 0 whatever that offset is.
    Bytes out(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) out.clear();
    return out;
  }
};

// A stored layer with a few correctable symbol errors in some codewords.
Bytes damaged_layer(const Bytes& inner, int p, uint32_t seed) {
  Bytes stored = rs_encode_stream(inner, p);
  std::mt19937 rng(seed);
  // Every third codeword gets one wrong byte, well within the p / 2 symbols that Reed-Solomon
  // corrects: for p 8 the limit is 4. The last codeword may be short, so the position is drawn
  // from its real length.
  for (size_t cw = 0; cw * 255 < stored.size(); cw += 3) {
    const size_t len = std::min<size_t>(255, stored.size() - cw * 255);
    // The XOR mask lies in 1..255 and is never zero, so the chosen byte really changes.
    stored[cw * 255 + rng() % len] ^= static_cast<uint8_t>(1 + rng() % 255);
  }
  return stored;
}

TEST(InnerReader, TakesAndSeeksMatchTheWholeStreamDecode) {
  struct Case {
    const char* name;
    size_t inner_size;
    int p;
    uint64_t chunk;
  } cases[] = {
      {"no outer layer", 5000, 0, 1000},
      {"p 8, chunk of a few codewords", 20000, 8, 1024},
      {"p 32, last codeword one byte", 223 * 9 + 1, 32, 600},
      {"p 16, chunk smaller than a codeword", 3000, 16, 100},
  };
  for (const Case& c : cases) {
    const Bytes inner = random_bytes(c.inner_size, 7);
    // Without an outer layer nothing could correct damage, so the p 0 case stores the inner bytes
    // untouched.
    const Bytes stored = c.p == 0 ? inner : damaged_layer(inner, c.p, 3);
    Bytes expect(inner.size());
    int total = 0;
    ASSERT_EQ(rs_decode_stream(stored.data(), stored.size(), inner.size(), c.p, expect.data(),
                               &total), 0) << c.name;
    ASSERT_EQ(expect, inner) << c.name;
    TempFile file(stored, 100);
    ASSERT_GE(file.fd, 0);
    // Both sources describe the same stored bytes. The file form starts at offset 100, past the
    // lead junk, so an offset mistake shows up as wrong data.
    const ByteSource sources[] = {source_from_memory(stored),
                                  source_from_file(file.fd, 100, stored.size())};
    for (const ByteSource& src : sources) {
      const char* form = src.fd < 0 ? "memory" : "file";
      // Sequential takes of varying length cover the stream once.
      InnerReader r;
      // The 700 matches the longest take requested below, since 1 + rng() % 700 never exceeds it.
      inner_reader_init(r, src, inner.size(), c.p, 700, c.chunk);
      std::mt19937 rng(11);
      for (size_t pos = 0; pos < inner.size();) {
        const size_t n = std::min<size_t>(1 + rng() % 700, inner.size() - pos);
        const uint8_t* got = inner_reader_take(r, n);
        ASSERT_NE(got, nullptr) << c.name << " " << form << " at " << pos;
        ASSERT_EQ(Bytes(got, got + n), Bytes(inner.begin() + pos, inner.begin() + pos + n))
            << c.name << " " << form << " at " << pos;
        pos += n;
      }
      // Compared after exactly one sequential pass, before the seeks revisit codewords, so that
      // the count can equal the total of the whole-buffer decode.
      EXPECT_EQ(r.corrected, static_cast<uint64_t>(total)) << c.name << " " << form;
      // The seeks below go on with this same reader, so a take refused at the end must not keep
      // later ones from succeeding.
      EXPECT_EQ(inner_reader_take(r, 1), nullptr) << "past the end: " << c.name;
      // Seeks anywhere, forwards and backwards, also inside a codeword.
      for (int k = 0; k < 200; ++k) {
        const size_t pos = rng() % inner.size();
        const size_t n = std::min<size_t>(1 + rng() % 700, inner.size() - pos);
        inner_reader_seek(r, pos);
        const uint8_t* got = inner_reader_take(r, n);
        ASSERT_NE(got, nullptr) << c.name << " " << form << " seek " << pos;
        ASSERT_EQ(Bytes(got, got + n), Bytes(inner.begin() + pos, inner.begin() + pos + n))
            << c.name << " " << form << " seek " << pos;
      }
    }
  }
}

TEST(InnerReader, ReportsWhichLayerFailed) {
  const Bytes inner = random_bytes(2000, 5);
  Bytes stored = rs_encode_stream(inner, 8);
  // With 8 parity bytes a codeword can correct 4 errors; this damages 5 distinct bytes, at offsets
  // 0, 7, 14, 21 and 28 of the codeword.
  for (int i = 0; i < 5; ++i) stored[255 * 3 + i * 7] ^= 0xff;  // codeword 3 beyond repair
  InnerReader r;
  inner_reader_init(r, source_from_memory(stored), inner.size(), 8, 100, 255);
  // Each codeword carries 247 inner bytes, so the first three cover 0..740. Seven takes use up
  // bytes 0..699 and must all succeed, as they need nothing from codeword 3.
  for (size_t pos = 0; pos + 100 <= 247 * 3; pos += 100)
    ASSERT_NE(inner_reader_take(r, 100), nullptr) << pos;
  const uint8_t* got = nullptr;
  // The first take here asks for bytes 700..799 and so crosses into codeword 3 at 741. The loop
  // ends at the first null and keeps it in got.
  for (int i = 0; i < 4 && (got = inner_reader_take(r, 100)) != nullptr; ++i) {
  }
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(r.failure, kInnerRsFailed);

  // A file that ends before the entry does: a read failure, not a bad codeword.
  const Bytes good = rs_encode_stream(inner, 8);
  // The 2000 inner bytes encode to 9 codewords, 2072 bytes in all, but the file has only 1000 of
  // them plus 7 junk bytes. The 4096-byte chunk spans the whole entry, so the very first take
  // already fails.
  TempFile file(Bytes(good.begin(), good.begin() + 1000));
  InnerReader f;
  inner_reader_init(f, source_from_file(file.fd, 0, good.size()), inner.size(), 8, 100, 4096);
  EXPECT_EQ(inner_reader_take(f, 100), nullptr);
  EXPECT_EQ(f.failure, kInnerReadFailed);
}

Bytes compress(const Bytes& data) { return lzip_compress(data, 6); }

TEST(PayloadCheck, AnySplitGivesTheWholeBufferOutcome) {
  const Bytes text = [] {
    Bytes t;
    std::mt19937 rng(3);
    // Six equally likely letters carry about 2.58 bits each, so even the compressed text is
    // roughly 97000 bytes, more than the largest single feed of 70000.
    for (int i = 0; i < 300000; ++i) t.push_back(static_cast<uint8_t>('a' + rng() % 6));
    return t;
  }();
  uint8_t digest[32];
  sha256_digest(text, digest);
  Bytes lz = compress(text);
  Bytes two_members = lz;
  const Bytes tail = compress(Bytes(text.begin(), text.begin() + 1000));
  two_members.insert(two_members.end(), tail.begin(), tail.end());
  Bytes flipped = lz;
  flipped[flipped.size() / 2] ^= 0x10;
  // An lzip member ends in a 20-byte trailer, so this cut leaves the compressed data whole and
  // only the trailer incomplete.
  Bytes cut(lz.begin(), lz.end() - 1);
  uint8_t wrong[32];
  std::copy(digest, digest + 32, wrong);
  // Only the last digest byte differs, so a comparison that stopped short of 32 bytes would miss
  // it.
  wrong[31] ^= 1;
  struct Case {
    const char* name;
    Bytes payload;
    int compression;
    const uint8_t* sha;
    uint64_t bound;
  } cases[] = {
      {"stored", text, 0, digest, UINT64_MAX},
      {"stored, wrong digest", text, 0, wrong, UINT64_MAX},
      {"lzip", lz, 6, digest, UINT64_MAX},
      {"lzip, two members (digest of the first only)", two_members, 6, digest, UINT64_MAX},
      {"lzip, flipped byte", flipped, 6, digest, UINT64_MAX},
      {"lzip, last byte cut", cut, 6, digest, UINT64_MAX},
      {"lzip, bound one short", lz, 6, digest, text.size() - 1},
      {"lzip, bound exact", lz, 6, digest, text.size()},
      {"lzip, empty payload", {}, 6, digest, UINT64_MAX},
  };
  std::mt19937 rng(9);
  for (const Case& c : cases) {
    // The table states no expected outcomes: the whole-buffer result is the reference, and the
    // streamed check has to agree with it.
    const auto whole = verify_candidate(c.payload, c.compression, c.sha, c.bound);
    for (int round = 0; round < 4; ++round) {
      Bytes data;
      ByteSink sink;
      sink.memory = &data;
      data.assign(5, 1);  // the start resets the sink
      PayloadCheck check;
      payload_check_start(check, c.compression, c.sha, c.bound, &sink);
      for (size_t pos = 0; pos < c.payload.size();) {
        // Round 0 feeds single bytes, because rng() % 1 is 0; the later rounds feed 1 to 70000
        // bytes at a time. The empty payload skips the loop, so start is followed directly by
        // finish.
        const size_t n = std::min<size_t>(1 + rng() % (round == 0 ? 1 : 70000),
                                          c.payload.size() - pos);
        payload_check_feed(check, {c.payload.data() + pos, n});
        pos += n;
      }
      const bool ok = payload_check_finish(check);
      EXPECT_EQ(ok, whole.has_value()) << c.name << " round " << round;
      if (ok && whole) {
        EXPECT_EQ(data, *whole) << c.name;
        EXPECT_EQ(check.data_len, whole->size()) << c.name;
      }
    }
  }
}

TEST(ByteSink, FileFormTruncatesOnResetAndRecordsTheFirstError) {
  TempFile file;
  ASSERT_GE(file.fd, 0);
  ByteSink sink;
  sink.fd = file.fd;
  sink_reset(sink);
  // The first write is longer than the two that follow the reset together, 5000 against 600 bytes,
  // so a reset that failed to truncate would leave stale bytes in the file.
  const Bytes a = random_bytes(5000, 1), b = random_bytes(300, 2);
  sink_write(sink, a);
  sink_reset(sink);
  sink_write(sink, b);
  sink_write(sink, b);
  EXPECT_EQ(sink.length, 600u);
  EXPECT_EQ(sink.error, 0);
  Bytes both = b;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(file.contents(), both);

  ByteSink bad;
  // A descriptor opened read-only makes write fail with EBADF.
  bad.fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(bad.fd, 0);
  sink_write(bad, a);
  EXPECT_EQ(bad.error, EBADF);
  EXPECT_EQ(bad.length, a.size());  // still counted, so the caller sees the size
  close(bad.fd);
}

// The blocks reserved ahead of the writes: never past the expected length,
// never visible in the file size, dropped by a reset, and given up without
// an error where the file cannot reserve (/dev/null).
TEST(ByteSink, ReservationStaysWithinTheExpectedLengthAndNeverShowsInTheSize) {
  struct Case {
    const char* name;
    uint64_t expected;
    std::vector<size_t> writes;
  };
  const uint64_t w = kSinkReserveWindow;
  const Case cases[] = {
      {"exact, small", 7000, {5000, 2000}},
      {"exact, several windows", 2 * w + 300, {size_t(w - 10), 20, size_t(w), 290}},
      {"one write past the window", w + 5, {size_t(w + 5)}},
      {"claimed longer than the data", 3 * w, {1000, 1000}},
      {"data longer than claimed", 1000, {800, 800}},
  };
  for (const Case& c : cases) {
    TempFile file;
    ASSERT_GE(file.fd, 0);
    ByteSink sink;
    sink.fd = file.fd;
    // Set before the reset, so this also requires the reset to keep the expected length.
    sink.expected = c.expected;
    sink_reset(sink);
    Bytes all;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const Bytes part = random_bytes(c.writes[i], static_cast<unsigned>(i + 7));
      sink_write(sink, part);
      all.insert(all.end(), part.begin(), part.end());
      if (sink.expected == 0) continue;  // the file system cannot reserve: nothing to check
      EXPECT_LE(sink.reserved, c.expected) << c.name;
      // When the data outgrows the claim, the two bounds meet: after 1600 bytes written against
      // 1000 expected, reserved must be exactly 1000.
      EXPECT_GE(sink.reserved, std::min<uint64_t>(sink.length, c.expected)) << c.name;
      struct stat st;
      ASSERT_EQ(fstat(file.fd, &st), 0);
      // With 3 * w claimed and 1000 bytes written, the size must read 1000, however much is
      // reserved.
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), sink.length) << c.name << " write " << i;
    }
    EXPECT_EQ(sink.error, 0) << c.name;
    EXPECT_EQ(file.contents(), all) << c.name;
    sink_reset(sink);
    EXPECT_EQ(sink.reserved, 0u) << c.name;
    EXPECT_TRUE(file.contents().empty()) << c.name;
  }

  ByteSink null_sink;
  null_sink.fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_sink.fd, 0);
  null_sink.expected = 4096;
  const Bytes a = random_bytes(3000, 3);
  sink_write(null_sink, a);
  sink_write(null_sink, a);
  EXPECT_EQ(null_sink.expected, 0u);  // refused once, not asked again
  EXPECT_EQ(null_sink.error, 0);
  EXPECT_EQ(null_sink.length, 2 * a.size());
  close(null_sink.fd);
}

TEST(ByteSource, FileRangeIsBoundedByTheEntry) {
  const Bytes data = random_bytes(1000, 4);
  TempFile file(data, 50);
  const ByteSource src = source_from_file(file.fd, 50, data.size());
  Bytes got(10);
  ASSERT_EQ(source_read(src, 990, got), 0);
  EXPECT_EQ(got, Bytes(data.end() - 10, data.end()));
  // File offset 1050 holds a junk byte, so the read itself could succeed; the refusal has to come
  // from the entry's size.
  EXPECT_EQ(source_read(src, 991, got), -1);  // one byte past the entry
  // A claimed size beyond the file's end: the read comes up short.
  const ByteSource longer = source_from_file(file.fd, 50, 5000);
  Bytes big(2000);
  // The range 0..1999 fits the claimed 5000, but from offset 50 it would need 2050 bytes of a file
  // that has 1057.
  EXPECT_EQ(source_read(longer, 0, big), -1);
}

}  // namespace
