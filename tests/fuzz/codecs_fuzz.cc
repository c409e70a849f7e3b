// Codecs. Byte 0 picks the operation, the next bytes its parameters, the rest
// is the block or stream. Blocks are either taken as given or built as a
// valid codeword of the input bytes and then damaged by a few bit flips; a
// built block within the code's reach must decode back exactly.
//   0 rs_decode_codeword   1 rs_decode_stream       2 lzip_decompress
//   3 bch_decode_block and bch_error_positions      4 bch_list_decode
//   5 bch_chase_context    6 bch_suspect_search and bch_chase1
//   7 bch_chase2
// BCH blocks use every code of the table (ids 1..82, m 7..22), shortened to
// at most kMaxBlockData data bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bch/bch.h"
#include "fuzz_input.h"
#include "base/clock.h"
#include "payload/payload.h"
#include "tools/writer.h"

namespace {

constexpr double kDeadline = 0.01;
constexpr uint64_t kMaxBlockData = 1024;

void flip_bit(uint8_t* block, uint64_t p) { block[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8)); }

void rs_codeword(qdr_fuzz::Cursor& in) {
  const unsigned p = in.u8() % 36;  // odd and oversized p included
  const uint64_t data_len = in.u8();
  const uint64_t src_len = (in.u8() & 1) ? in.u8() + 256u * (in.u8() & 1) : data_len + p;
  std::vector<uint8_t> src = in.rest_vector();
  src.resize(std::max<uint64_t>(src_len, 1));
  std::vector<uint8_t> dst(std::max<uint64_t>(data_len, 1), 0xa5);
  const std::vector<uint8_t> before = dst;
  int corrected = -7;
  const int rc = rs_decode_codeword(src.data(), src_len, data_len, p, dst.data(), &corrected);
  if (rc != 0 && (dst != before || corrected != -7)) std::abort();  // untouched on failure
  if (rc == 0 && (corrected < 0 || corrected > static_cast<int>(p / 2))) std::abort();
}

void rs_stream(qdr_fuzz::Cursor& in) {
  const uint8_t opts = in.u8();
  const int p = 8 * (in.u8() % 5);
  const int nerr = in.u8() % 8;
  std::vector<std::pair<uint16_t, uint8_t>> errs(static_cast<size_t>(nerr));
  for (auto& e : errs) e = {in.u16(), in.u8()};
  std::vector<uint8_t> data = in.rest_vector();
  if (opts & 1) {
    // Raw stream: take the bytes as the layer of the largest inner size that fits.
    uint64_t inner = data.size();
    while (inner > 0 && rs_encoded_size(inner, p) > data.size()) --inner;
    const uint64_t len = rs_encoded_size(inner, p);
    std::vector<uint8_t> dst(std::max<uint64_t>(inner, 1));
    int corrected = 0;
    rs_decode_stream(data.data(), len, inner, p, dst.data(), &corrected);
    return;
  }
  std::vector<uint8_t> stored = rs_encode_stream(data, p);
  // Byte errors; at most p/2 per codeword keep the stream decodable.
  const uint64_t cw = 255 - static_cast<uint64_t>(p);
  std::vector<int> per_codeword(data.size() / std::max<uint64_t>(cw, 1) + 1, 0);
  bool within = true;
  for (auto [pos, mask] : errs) {
    if (stored.empty() || mask == 0) continue;
    const uint64_t at = pos % stored.size();
    stored[at] ^= mask;
    if (p == 0 || ++per_codeword[at / 255] > p / 2) within = false;
  }
  std::vector<uint8_t> dst(std::max<size_t>(data.size(), 1));
  int corrected = 0;
  const int rc = rs_decode_stream(stored.empty() ? dst.data() : stored.data(), stored.size(),
                                  data.size(), p, dst.data(), &corrected);
  if (within && (rc != 0 || !std::equal(data.begin(), data.end(), dst.begin()))) std::abort();
}

// A block for one of the BCH operations, its code and its data length.
struct Block {
  const BchCode* code = nullptr;
  uint64_t len = 0;
  std::vector<uint8_t> bytes;  // len + P bytes (or a wrong size on purpose)
  bool built = false;
  std::vector<uint8_t> data;        // built: the original data bytes
  std::vector<uint64_t> flips;      // built: distinct flipped positions, ascending
};

Block make_block(qdr_fuzz::Cursor& in) {
  Block b;
  const uint8_t opts = in.u8();
  b.code = bch_code_find(static_cast<uint16_t>(1 + in.u8() % kBchCodeCount));
  // Shortened blocks of at most kMaxBlockData bytes keep the large codes
  // (m up to 22, blocks of up to half a megabyte) fast enough to fuzz.
  const uint64_t k = std::min<uint64_t>(bch_block_data_bytes(*b.code), kMaxBlockData);
  const uint64_t P = (b.code->parity_bits + 7u) / 8u;
  b.len = in.u16() % (k + 1);
  const uint64_t N = 8 * b.len + b.code->parity_bits;
  const int nflips = in.u8() % 40;
  std::vector<uint16_t> flips(static_cast<size_t>(nflips));
  for (auto& f : flips) f = in.u16();
  std::vector<uint8_t> rest = in.rest_vector();
  rest.resize(b.len + P, 0);
  if (opts & 1) {
    b.built = true;
    b.data.assign(rest.begin(), rest.begin() + static_cast<long>(b.len));
    b.bytes.assign(b.len + P, 0);
    if (bch_encode_block(b.data.data(), b.len, *b.code, b.bytes.data()) != 0) std::abort();
    for (uint16_t f : flips) {
      const uint64_t p = f % N;
      auto it = std::lower_bound(b.flips.begin(), b.flips.end(), p);
      if (it != b.flips.end() && *it == p) continue;
      b.flips.insert(it, p);
      flip_bit(b.bytes.data(), p);
    }
  } else {
    b.bytes = rest;
  }
  if (opts & 2) b.bytes.resize(b.bytes.size() + 1 + (opts >> 2) % 3);  // wrong size
  return b;
}

void bch_hard(qdr_fuzz::Cursor& in) {
  Block b = make_block(in);
  std::vector<uint8_t> out(std::max<uint64_t>(b.len, 1));
  const std::vector<uint8_t> copy = b.bytes;
  int corrected = -1;
  const int rc = bch_decode_block(b.bytes.data(), b.bytes.size(), b.len, *b.code, out.data(),
                                  &corrected);
  uint64_t pos[kBchMaxT + 8];
  std::fill(std::begin(pos), std::end(pos), ~uint64_t{0});
  const int np = bch_error_positions(b.bytes.data(), b.bytes.size(), b.len, *b.code, pos);
  if (b.bytes != copy) std::abort();  // read only
  if (np > kBchMaxT || pos[kBchMaxT] != ~uint64_t{0}) std::abort();
  const uint64_t N = 8 * b.len + b.code->parity_bits;
  for (int i = 0; i < np; ++i)
    if (pos[i] >= N || (i > 0 && pos[i] <= pos[i - 1])) std::abort();
  if (b.built && b.bytes.size() == b.len + (b.code->parity_bits + 7u) / 8u &&
      b.flips.size() <= b.code->t) {
    if (rc != 0 || corrected != static_cast<int>(b.flips.size())) std::abort();
    if (!std::equal(b.data.begin(), b.data.end(), out.begin())) std::abort();
    if (np != static_cast<int>(b.flips.size()) ||
        !std::equal(b.flips.begin(), b.flips.end(), pos))
      std::abort();
  }
}

void bch_list(qdr_fuzz::Cursor& in) {
  const int cap = in.u8() % 20;
  Block b = make_block(in);
  const uint64_t slot = std::max<uint64_t>(b.len, 1);
  std::vector<uint8_t> out(slot * static_cast<uint64_t>(std::max(cap, 1)) + 1, 0x5a);
  const int n = bch_list_decode(b.bytes.data(), b.bytes.size(), b.len, *b.code, out.data(), cap);
  if (n > std::min(cap, kListMaxCandidates)) std::abort();
  if (cap > 0 && out.back() != 0x5a) std::abort();  // nothing past the slots
}

void bch_context(qdr_fuzz::Cursor& in) {
  Block b = make_block(in);
  auto codec = bch_codec_new(*b.code);
  if (!codec) std::abort();
  BchChaseContext ctx;
  const int rc = bch_chase_context(b.bytes.data(), b.bytes.size(), b.len, *codec, ctx);
  if (rc == 0 && (!ctx.encoder || !ctx.tables || !ctx.S)) std::abort();
}

void bch_chase(qdr_fuzz::Cursor& in, bool two) {
  const int cap = in.u8() % 70;
  const int nsus = in.u8() % (kSuspectCap + 4);
  Block b = make_block(in);
  auto codec = bch_codec_new(*b.code);
  if (!codec) std::abort();
  std::vector<uint64_t> suspects(kSuspectCap + 4, 0);
  int count = 0;
  if (nsus & 1) {
    count = bch_suspect_search(b.bytes.data(), b.bytes.size(), b.len, *codec, suspects.data(),
                               std::min(nsus, kSuspectCap));
    if (count < 0 || count > std::min(nsus, kSuspectCap)) std::abort();
  } else {
    // Arbitrary positions, some past N.
    for (int i = 0; i < nsus; ++i) suspects[static_cast<size_t>(i)] = (b.len * 8 + 64) * static_cast<uint64_t>(i) / 7;
    count = nsus;
  }
  const uint64_t slot = std::max<uint64_t>(b.len, 1);
  std::vector<uint8_t> out(slot * static_cast<uint64_t>(std::max(cap, 1)) + 1, 0x5a);
  ChaseCounters c;
  const BchDeadline deadline{.at = now_seconds() + kDeadline};
  const int n = two ? bch_chase2(b.bytes.data(), b.bytes.size(), b.len, *codec, out.data(), cap,
                                 suspects.data(), count, &c, deadline)
                    : bch_chase1(b.bytes.data(), b.bytes.size(), b.len, *codec, out.data(), cap,
                                 suspects.data(), count, &c, deadline);
  if (n > std::min(cap, kChaseMaxCandidates)) std::abort();
  if (cap > 0 && out.back() != 0x5a) std::abort();
  if (n >= 0 && c.candidates != n) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qdr_fuzz::Cursor in(data, size);
  switch (in.u8() % 8) {
    case 0: rs_codeword(in); break;
    case 1: rs_stream(in); break;
    case 2: {
      auto out = lzip_decompress({in.rest(), in.rest_size()});
      (void)out;
      break;
    }
    case 3: bch_hard(in); break;
    case 4: bch_list(in); break;
    case 5: bch_context(in); break;
    case 6: bch_chase(in, false); break;
    case 7: bch_chase(in, true); break;
  }
  return 0;
}
