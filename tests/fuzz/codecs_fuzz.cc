// Codecs. Byte 0 picks the operation, the next bytes its parameters, the rest
// is the block or stream. Blocks are either taken as given or built as a
// valid codeword of the input bytes and then damaged by a few bit flips; a
// built block within the code's reach must decode back exactly.
//   0 rs_decode_codeword   1 rs_decode_stream       2 lzip_decompress
//   3 bch_decode_block and bch_error_positions      4 bch_list_decode
//   5 bch_chase_context    6 bch_suspect_search and bch_chase1
//   7 bch_chase2
// BCH blocks use the codes of m 7..18 (ids 1..58; see kMaxFieldM), or,
// built as the codecs_m22 target, the six codes of m 22 (ids 77..82) alone,
// shortened to at most kMaxBlockData data bytes. At m 22 every trial and
// every hard decode is a root search over a field of 4 million elements
// (about 1.3 ms at t 32 under the sanitizers), so that target caps the work
// by count instead of by the clock: see TrialCap and kMaxListT.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bch/bch.h"
#include "fuzz_input.h"
#include "base/clock.h"
#include "payload/payload.h"
#include "tools/writer.h"

namespace {

constexpr double kDeadline = 0.002;
#ifdef QDR_FUZZ_M22
constexpr uint64_t kMaxBlockData = 64;  // each trial's root search costs most at m 22
// Trial work of one Chase call at m 22, in units of t^2 (a trial costs about
// 1.5 us per unit under the sanitizers): about 9 ms.
constexpr int64_t kTrialWork = 6144;
// The list decoder takes no deadline: its 2t + 4 hard decodes cost 30 ms at
// t 16 and 250 ms at t 32 at m 22, so this target list-decodes the codes up
// to t 8 (the larger t are list-decoded at m <= 18 by the codecs target).
constexpr int kMaxListT = 8;
// Positions between two clock readings of a Chase sweep.
constexpr int64_t kSweepStride = 256;
#else
constexpr uint64_t kMaxBlockData = 1024;
#endif

// The code a selector byte names.
const BchCode* pick_code(uint8_t v) {
#ifdef QDR_FUZZ_M22
  // Rows are ordered by m, so the m 22 codes end the table.
  static const int first = [] {
    int i = kBchCodeCount;
    while (i > 0 && bch_code_table[i - 1].m == 22) --i;
    return i;
  }();
  return &bch_code_table[first + v % (kBchCodeCount - first)];
#else
  return bch_code_find(static_cast<uint16_t>(1 + v % qdr_fuzz::codes_within_cap()));
#endif
}

// The tables of the codes, neither written once built, kept from input to
// input: the field of 2^m entries (175 ms to build at m 22 under the
// sanitizers), and per code the encoder and the nibble syndrome table.
struct KeptTables {
  std::unique_ptr<GfTables> fields[kBchMaxM + 1];
  std::unique_ptr<BchEncoder> encoders[kBchCodeCount + 1];
  std::unique_ptr<uint32_t[]> nibbles[kBchCodeCount + 1];
  bool seen[kBchCodeCount + 1] = {};
};

KeptTables& kept() {
  static KeptTables k;
  return k;
}

// The code's kept encoder, built on first use.
std::unique_ptr<BchEncoder>& kept_encoder(const BchCode& code) {
  std::unique_ptr<BchEncoder>& e = kept().encoders[code.id];
  if (!e) e = bch_encoder_new(code);
  if (!e) std::abort();
  return e;
}

// A fresh codec per input but for its tables, which are lent to it, so an
// input costs only its own work while the soft buffers start afresh. The
// first codec of a code builds its own field, so that the tables the codec
// makes with the field for its code (the nibble syndromes) exist and are
// kept too.
class InputCodec {
 public:
  explicit InputCodec(const BchCode& code) : codec_(std::make_unique<BchCodec>()) {
    KeptTables& k = kept();
    codec_->code = code;
    codec_->encoder = std::move(kept_encoder(code));
    if (!k.seen[code.id]) {
      if (!bch_codec_field(*codec_)) std::abort();
      k.seen[code.id] = true;
    } else {
      codec_->gf = std::move(k.fields[code.m]);
      codec_->syndrome_nibbles = std::move(k.nibbles[code.id]);
    }
  }
  ~InputCodec() {
    KeptTables& k = kept();
    k.encoders[codec_->code.id] = std::move(codec_->encoder);
    k.fields[codec_->code.m] = std::move(codec_->gf);
    k.nibbles[codec_->code.id] = std::move(codec_->syndrome_nibbles);
  }
  InputCodec(const InputCodec&) = delete;
  InputCodec& operator=(const InputCodec&) = delete;
  BchCodec& operator*() { return *codec_; }

 private:
  std::unique_ptr<BchCodec> codec_;
};

#ifdef QDR_FUZZ_M22
// A trial cap for one Chase call, told at each deadline check: the call
// stops at the first check after which the next stretch of trials could
// pass the allowance. The first phase_checks checks (one after each suspect
// trial of Chase-1, or each suspect pair of Chase-2) are followed by at most
// one trial, every later one by at most one stretch of kSweepStride sweep
// positions, so a call never runs more than allowance trials.
struct TrialCap {
  int64_t allowance = 0;
  int64_t phase_checks = 0;
  int64_t checks = 0;
  bool stopped = false;
};

bool trial_cap_check(void* user, int64_t trials, double /*now*/) {
  TrialCap& cap = *static_cast<TrialCap*>(user);
  const int64_t next = ++cap.checks > cap.phase_checks ? kSweepStride : 1;
  if (trials + next > cap.allowance) cap.stopped = true;
  return cap.stopped;
}
#endif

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

// max_t: a selector byte that names a code of a larger t (rows of one m are
// ordered by t) names the largest one of that m within it instead.
Block make_block(qdr_fuzz::Cursor& in, int max_t = kBchMaxT) {
  Block b;
  const uint8_t opts = in.u8();
  b.code = pick_code(in.u8());
  while (b.code->t > max_t && b.code != bch_code_table && b.code[-1].m == b.code->m) --b.code;
  // Shortened blocks of at most kMaxBlockData bytes keep the large codes
  // (blocks of up to half a megabyte) fast enough to fuzz.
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
    bch_encode_block(b.data.data(), b.len, *kept_encoder(*b.code), b.bytes.data());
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
  InputCodec codec(*b.code);
  const int rc = bch_decode_block(b.bytes.data(), b.bytes.size(), b.len, *codec, out.data(),
                                  &corrected);
  uint64_t pos[kBchMaxT + 8];
  std::fill(std::begin(pos), std::end(pos), ~uint64_t{0});
  const int np = bch_error_positions(b.bytes.data(), b.bytes.size(), b.len, *codec, pos);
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
#ifdef QDR_FUZZ_M22
  Block b = make_block(in, kMaxListT);
#else
  Block b = make_block(in);
#endif
  const uint64_t slot = std::max<uint64_t>(b.len, 1);
  std::vector<uint8_t> out(slot * static_cast<uint64_t>(std::max(cap, 1)) + 1, 0x5a);
  InputCodec codec(*b.code);
  const int n = bch_list_decode(b.bytes.data(), b.bytes.size(), b.len, *codec, out.data(), cap);
  if (n > std::min(cap, kListMaxCandidates)) std::abort();
  if (cap > 0 && out.back() != 0x5a) std::abort();  // nothing past the slots
}

void bch_context(qdr_fuzz::Cursor& in) {
  Block b = make_block(in);
  InputCodec codec(*b.code);
  BchChaseContext ctx;
  const int rc = bch_chase_context(b.bytes.data(), b.bytes.size(), b.len, *codec, ctx);
  if (rc == 0 && (!ctx.encoder || !ctx.tables || !ctx.S)) std::abort();
}

void bch_chase(qdr_fuzz::Cursor& in, bool two) {
  const int cap = in.u8() % 70;
  const int nsus = in.u8() % (kSuspectCap + 4);
  Block b = make_block(in);
  InputCodec codec(*b.code);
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
#ifdef QDR_FUZZ_M22
  // Suspects below N: Chase-1 reads the clock after each one's trial,
  // Chase-2 after each pair's.
  const uint64_t N = 8 * b.len + b.code->parity_bits;
  int64_t below = 0;
  for (int i = 0; i < count; ++i) below += suspects[static_cast<size_t>(i)] < N;
  TrialCap trial_cap{.allowance = kTrialWork / (b.code->t * b.code->t),
                     .phase_checks = two ? below * (below - 1) / 2 : below};
  // The clock stays as a backstop only, so that the work done does not
  // depend on the machine's load.
  const BchDeadline deadline{.at = now_seconds() + 1000 * kDeadline, .check = trial_cap_check,
                             .user = &trial_cap};
#else
  const BchDeadline deadline{.at = now_seconds() + kDeadline};
#endif
  const int n = two ? bch_chase2(b.bytes.data(), b.bytes.size(), b.len, *codec, out.data(), cap,
                                 suspects.data(), count, &c, deadline)
                    : bch_chase1(b.bytes.data(), b.bytes.size(), b.len, *codec, out.data(), cap,
                                 suspects.data(), count, &c, deadline);
  if (n > std::min(cap, kChaseMaxCandidates)) std::abort();
  if (cap > 0 && out.back() != 0x5a) std::abort();
  if (n >= 0 && c.candidates != n) std::abort();
#ifdef QDR_FUZZ_M22
  // Every documented clock reading reached the check, and a stop it asked for
  // is reported as a deadline stop.
  if (c.trials > trial_cap.allowance) std::abort();
  if (trial_cap.stopped && c.budget_hit != 1) std::abort();
#endif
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
