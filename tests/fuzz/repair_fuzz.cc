// Repair engine. Byte 0 chooses the mode:
//  - raw (bit 0 clear): header fields from the next bytes, the rest is the
//    stored payload as is. With bit 1 set payload_size is taken verbatim;
//    otherwise it is the largest size whose layers fit in the stored bytes
//    and the stored bytes are cut to match, so the size check passes and the
//    decoders see the bytes.
//  - built (bit 0 set): the rest is file data, layered correctly (lzip,
//    CRC-16, BCH, Reed-Solomon) and then damaged by up to 15 stored-bit
//    flips. With no flips the entry must come back exactly; any success must
//    return the original data.
// Every call has a tiny budget and must end within a second of it; codes
// beyond the search cap of fuzz_input.h are repaired at L0 only.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bch/bch.h"
#include "fuzz_input.h"
#include "base/clock.h"
#include "payload/payload.h"
#include "repair/repair.h"
#include "tools/writer.h"

namespace {

// Small enough that an input which runs the search to its deadline still
// leaves the target above 100 inputs a second.
constexpr double kBudget = 0.002;
constexpr double kOverrun = 1.0;
// The one cached GF(2^m) is rebuilt, inside the budget and without a
// deadline check, whenever an entry's m differs from the last one: 2^m
// entries, up to 4 Mi for m 22, which takes well over a second under the
// sanitizers. That much more is allowed per entry, at 1 us per entry.
double table_allowance(const BchCode* code) {
  return code ? static_cast<double>(uint64_t{1} << code->m) * 1e-6 : 0.0;
}

double now() { return now_seconds(); }

// Inner size of a payload of L bytes, kSizeOverflow when unknown.
uint64_t inner_size(uint64_t L, const BchCode* code) {
  return code ? bch_encoded_size(L, *code) : L;
}

uint64_t stored_size(uint64_t L, const BchCode* code, unsigned rs_level) {
  const uint64_t inner = inner_size(L, code);
  if (rs_level == 0 || inner == kSizeOverflow) return inner;
  return rs_encoded_size(inner, rs_parity_symbols(rs_level));
}

// The largest L whose stored size is at most n (sizes grow with L).
uint64_t fit_payload(uint64_t n, const BchCode* code, unsigned rs_level) {
  uint64_t lo = 0, hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    if (stored_size(mid, code, rs_level) <= n)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

int run(const std::vector<uint8_t>& stored, int compression, int has_bch, uint16_t code_id,
        unsigned rs_level, const uint8_t* sha, uint64_t payload_size, uint16_t crc,
        int max_level, std::vector<uint8_t>& out) {
  std::vector<uint8_t> buf = stored;
  if (buf.empty()) buf.push_back(0);
  const BchCode* code = has_bch ? bch_code_find(code_id) : nullptr;
  if (code && code->m > qdr_fuzz::kMaxSearchM) max_level = 0;  // the search cap
  uint64_t len = 0;
  RepairStats st;
  const double start = now();
  StoredEntry entry;
  entry.compression = static_cast<uint8_t>(compression);
  entry.rs_level = static_cast<uint8_t>(rs_level);
  entry.has_bch = has_bch != 0;
  entry.bch_code = code_id;
  entry.file_size = UINT64_MAX;  // no bound on decompression: the fuzzer sets no file size
  entry.stored_size = stored.size();
  entry.payload_size = payload_size;
  std::copy(sha, sha + 32, entry.sha256);
  entry.crc16 = crc;
  const int rc = repair_entry(buf.data(), stored.size(), entry, max_level, kBudget, &out, &len, &st);
  const double took = now() - start;
  if (took > kBudget + kOverrun + table_allowance(code)) {
    std::fprintf(stderr, "repair_entry took %.3f s with a budget of %.3f s (stage %s)\n", took,
                 kBudget, st.stage);
    std::abort();
  }
  if (rc == 0 && (len != out.size() || st.level < 0 || st.level > max_level)) std::abort();
  if (rc != 0 && (len != 0 || !out.empty() || st.level != -1)) std::abort();
  return rc;
}

void raw_mode(qdr_fuzz::Cursor& in, uint8_t mode) {
  const int compression = in.u8() % 11;
  const int has_bch = in.u8() & 1;
  // Every id of the codes within the field cap, plus 0 and 83, which name no code.
  const uint16_t reach = qdr_fuzz::codes_within_cap();
  uint16_t code_id = static_cast<uint16_t>(in.u8() % (reach + 2));
  if (code_id == reach + 1) code_id = kBchCodeCount + 1;
  const unsigned rs_level = in.u8() % 6;
  const int max_level = in.u8() & 3;
  const uint16_t crc = in.u16();
  uint8_t sha[32];
  in.bytes(sha, sizeof sha);
  uint64_t payload_size = in.u64();
  std::vector<uint8_t> stored = in.rest_vector();
  const BchCode* code = has_bch ? bch_code_find(code_id) : nullptr;
  if (!(mode & 2) && (!has_bch || code) && rs_level <= 4) {
    payload_size = fit_payload(stored.size(), code, rs_level);
    stored.resize(stored_size(payload_size, code, rs_level));
  }
  std::vector<uint8_t> out;
  run(stored, compression, has_bch, code_id, rs_level, sha, payload_size, crc, max_level, out);
}

void built_mode(qdr_fuzz::Cursor& in) {
  const uint8_t opts = in.u8();
  const bool compress = opts & 1;
  const bool bad_crc = opts & 2;
  // 0: no BCH layer; else any code within the field cap. The input's length
  // bounds the file, so even the largest codes make one short block.
  const uint16_t code_id =
      static_cast<uint16_t>(in.u8() % (qdr_fuzz::codes_within_cap() + 1));
  const unsigned rs_level = in.u8() % 5;
  const int max_level = in.u8() & 3;
  const int nflips = in.u8() % 16;
  std::vector<uint16_t> flips(static_cast<size_t>(nflips));
  for (auto& f : flips) f = in.u16();
  const std::vector<uint8_t> file = in.rest_vector();

  std::vector<uint8_t> payload = file;
  int compression = 0;
  if (compress) {
    std::vector<uint8_t> z = lzip_compress(file, 1);
    if (z.size() < file.size()) {
      payload = std::move(z);
      compression = 1;
    }
  }
  uint8_t sha[32];
  sha256_digest(file, sha);
  uint16_t crc = crc16_ccitt(payload);
  if (bad_crc) crc ^= 1;

  std::vector<uint8_t> stored = payload;
  const BchCode* code = code_id ? bch_code_find(code_id) : nullptr;
  if (code) {
    stored.assign(std::max<uint64_t>(bch_encoded_size(payload.size(), *code), 1), 0);
    const uint64_t n = bch_encode_payload(payload.data(), payload.size(), *code, stored.data());
    if (n != bch_encoded_size(payload.size(), *code)) std::abort();
    stored.resize(n);
  }
  if (rs_level) stored = rs_encode_stream(stored, rs_parity_symbols(rs_level));
  for (uint16_t f : flips)
    if (!stored.empty()) {
      const uint64_t bit = f % (stored.size() * 8);
      stored[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }

  std::vector<uint8_t> out;
  const int rc = run(stored, compression, code ? 1 : 0, code_id, rs_level, sha, payload.size(),
                     crc, max_level, out);
  if (rc == 0 && out != file) std::abort();
  if (nflips == 0 && !bad_crc && rc != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qdr_fuzz::Cursor in(data, size);
  const uint8_t mode = in.u8();
  if (mode & 1)
    built_mode(in);
  else
    raw_mode(in, mode);
  return 0;
}
