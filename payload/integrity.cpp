// Candidate verification: SHA-256 (OpenSSL), lzip decompression through
// lzlib's decoder interface, and the growable output buffer behind it. The
// decoder loops serve both the in-memory decompressor and the streamed check,
// which takes the payload in pieces and hashes and writes the file data as
// the decoder yields it. Nothing here prints; a growth failure of the buffer
// throws std::bad_alloc, which the program's single out-of-memory exit handles.

#include "payload/payload.h"

#include <cstdint>  // lzlib.h uses uint8_t without including it
#include <lzlib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr int kChunk = 65536;  // bytes per decoder read

// Owns one lzlib decoder for the length of a call, closing it on every path.
struct DecoderHandle {
  LZ_Decoder* d = LZ_decompress_open();
  ~DecoderHandle() {
    if (d) LZ_decompress_close(d);
  }
  DecoderHandle() = default;
  DecoderHandle(const DecoderHandle&) = delete;
  DecoderHandle& operator=(const DecoderHandle&) = delete;
};

// Output collected by one decompression, refused beyond `limit` bytes.
struct Output {
  ByteBuffer buf;
  uint64_t limit;
};

// False when the bytes would take the output past its limit.
bool collect(Output& out, const uint8_t* bytes, int n) {
  const auto count = static_cast<uint64_t>(n);
  if (count > out.limit - out.buf.length) return false;
  byte_buffer_append(out.buf, bytes, count);
  return true;
}

// The decoder loops below take their output through collect(out, bytes, n),
// overloaded for the in-memory decompressor and the streamed check.
bool collect(PayloadCheck& c, const uint8_t* bytes, int n);

// Reads until the decoder has nothing more for now; false on a decoder error.
template <typename Out>
bool drain(LZ_Decoder* d, uint8_t* chunk, Out& out) {
  for (;;) {
    const int got = LZ_decompress_read(d, chunk, kChunk);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!collect(out, chunk, got)) return false;
  }
}

// Writes all input, reading whenever the decoder takes none.
template <typename Out>
bool feed(LZ_Decoder* d, std::span<const uint8_t> input, uint8_t* chunk, Out& out) {
  size_t pos = 0;
  while (pos < input.size()) {
    const int room = LZ_decompress_write_size(d);
    if (room <= 0) {
      const int got = LZ_decompress_read(d, chunk, kChunk);
      if (got <= 0) return false;  // takes no input and yields no output
      if (!collect(out, chunk, got)) return false;
      continue;
    }
    const size_t len = std::min(static_cast<size_t>(room), input.size() - pos);
    const int took = LZ_decompress_write(d, input.data() + pos, static_cast<int>(len));
    if (took < 0) return false;
    pos += static_cast<size_t>(took);
    if (!drain(d, chunk, out)) return false;
  }
  return true;
}

// After finish: read to the end of the stream; false when it ends unfinished.
template <typename Out>
bool final_drain(LZ_Decoder* d, uint8_t* chunk, Out& out) {
  for (;;) {
    const int got = LZ_decompress_read(d, chunk, kChunk);
    if (got < 0) return false;
    if (got > 0) {
      if (!collect(out, chunk, got)) return false;
      if (LZ_decompress_finished(d) != 0) return true;
      continue;
    }
    return LZ_decompress_finished(d) != 0;
  }
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};


}  // namespace

// What a streamed check owns besides its plain fields: one decoder (opened
// afresh for every check), the digest context and the decoder's read buffer.
struct PayloadCheckState {
  DecoderHandle dec;
  std::unique_ptr<EVP_MD_CTX, DigestFree> sha{EVP_MD_CTX_new()};
  std::unique_ptr<uint8_t[]> chunk = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
};

void PayloadCheckStateFree::operator()(PayloadCheckState* s) const { delete s; }

struct PayloadDigestCopy {
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx{EVP_MD_CTX_new()};
};

void PayloadDigestCopyFree::operator()(PayloadDigestCopy* d) const { delete d; }

namespace {

// File data of a streamed check: hashed, counted against the bound, written.
bool collect(PayloadCheck& c, const uint8_t* bytes, int n) {
  const auto count = static_cast<uint64_t>(n);
  if (count > c.max_output - c.data_len) return false;
  EVP_DigestUpdate(c.state->sha.get(), bytes, count);
  if (c.sink != nullptr) sink_write(*c.sink, {bytes, count});
  c.data_len += count;
  return true;
}

}  // namespace

void sha256_digest(std::span<const uint8_t> data, uint8_t out[32]) {
  static const uint8_t none = 0;  // a valid pointer for an empty span
  SHA256(data.empty() ? &none : data.data(), data.size(), out);
}

void byte_buffer_append(ByteBuffer& buf, const uint8_t* bytes, uint64_t n) {
  if (n == 0) return;
  if (n > UINT64_MAX - buf.length) throw std::bad_alloc();
  const uint64_t need = buf.length + n;
  if (need > buf.capacity) {
    uint64_t cap = buf.capacity == 0 ? 4096 : buf.capacity;
    while (cap < need) {
      if (cap > UINT64_MAX / 2) throw std::bad_alloc();
      cap *= 2;
    }
    if (cap > buf.data.max_size()) throw std::bad_alloc();
    buf.data.reserve(static_cast<size_t>(cap));  // exactly cap: one reallocation, no fill
    buf.capacity = cap;
  }
  buf.data.insert(buf.data.end(), bytes, bytes + n);
  buf.length = need;
}

std::optional<std::vector<uint8_t>> lzip_decompress(std::span<const uint8_t> input,
                                                    uint64_t max_output) {
  DecoderHandle dec;
  if (!dec.d) return std::nullopt;
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  Output out{ByteBuffer{}, max_output};
  if (!feed(dec.d, input, chunk.get(), out)) return std::nullopt;
  if (LZ_decompress_finish(dec.d) < 0) return std::nullopt;
  if (!final_drain(dec.d, chunk.get(), out)) return std::nullopt;
  if (LZ_decompress_errno(dec.d) != LZ_ok) return std::nullopt;
  // The collected bytes are handed over as they are: no copy of the file data.
  return std::move(out.buf.data);
}

void payload_check_start(PayloadCheck& c, int compression, const uint8_t sha256[32],
                         uint64_t max_output, ByteSink* sink) {
  c.compression = compression;
  c.sha256 = sha256;
  c.max_output = max_output;
  c.sink = sink;
  c.data_len = 0;
  c.failed = false;
  if (!c.state) c.state.reset(new PayloadCheckState);
  PayloadCheckState& s = *c.state;
  if (!s.sha || EVP_DigestInit_ex(s.sha.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  if (s.dec.d) LZ_decompress_close(s.dec.d);
  s.dec.d = compression != 0 ? LZ_decompress_open() : nullptr;
  if (compression != 0 && !s.dec.d) c.failed = true;
  if (sink != nullptr) sink_reset(*sink);
}

void payload_check_feed(PayloadCheck& c, std::span<const uint8_t> payload) {
  if (c.failed || payload.empty()) return;
  if (c.compression == 0) {
    // The payload is the file data: no bound applies, as in verify_candidate.
    EVP_DigestUpdate(c.state->sha.get(), payload.data(), payload.size());
    if (c.sink != nullptr) sink_write(*c.sink, payload);
    c.data_len += payload.size();
    return;
  }
  if (!feed(c.state->dec.d, payload, c.state->chunk.get(), c)) c.failed = true;
}

bool payload_check_finish(PayloadCheck& c) {
  PayloadCheckState& s = *c.state;
  if (!c.failed && c.compression != 0) {
    LZ_Decoder* d = s.dec.d;
    c.failed = LZ_decompress_finish(d) < 0 || !final_drain(d, s.chunk.get(), c) ||
               LZ_decompress_errno(d) != LZ_ok;
  }
  if (c.failed) return false;
  uint8_t got[32];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(s.sha.get(), got, &len) != 1 || len != 32) return false;
  return std::memcmp(got, c.sha256, 32) == 0;
}

bool payload_check_mark(const PayloadCheck& c, PayloadCheckMark& m) {
  if (c.compression != 0 || c.failed || !c.state || (c.sink != nullptr && c.sink->error != 0))
    return false;
  if (!m.digest) m.digest.reset(new PayloadDigestCopy);
  if (!m.digest->ctx || EVP_MD_CTX_copy_ex(m.digest->ctx.get(), c.state->sha.get()) != 1)
    return false;
  m.data_len = c.data_len;
  return true;
}

bool payload_check_resume(PayloadCheck& c, const PayloadCheckMark& m) {
  if (c.compression != 0 || !c.state || !m.digest || !m.digest->ctx ||
      (c.sink != nullptr && c.sink->error != 0) ||
      EVP_MD_CTX_copy_ex(c.state->sha.get(), m.digest->ctx.get()) != 1)
    return false;
  c.data_len = m.data_len;
  c.failed = false;
  if (c.sink != nullptr) sink_rewind(*c.sink, m.data_len);
  return true;
}

// The streamed check with the file data collected in memory.
std::optional<std::vector<uint8_t>> verify_candidate(std::span<const uint8_t> payload,
                                                     int compression, const uint8_t sha256[32],
                                                     uint64_t max_output) {
  std::vector<uint8_t> data;
  ByteSink sink;
  sink.memory = &data;
  PayloadCheck c;
  payload_check_start(c, compression, sha256, max_output, &sink);
  payload_check_feed(c, payload);
  if (!payload_check_finish(c)) return std::nullopt;
  return data;
}
