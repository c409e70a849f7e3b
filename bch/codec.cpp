// The per-code context: the encoder built with it, the field and the soft
// decoders' buffers built on first use, all owned by the one BchCodec.
#include <new>

#include "bch/bch.h"
#include "bch/chase_common.h"

BchCodec::BchCodec() = default;
BchCodec::~BchCodec() = default;

namespace {

// The nibble syndrome table of the codec's code (see BchCodec); left null
// when it would exceed kBchSyndromeNibbleBytes or memory runs out. Register
// bit q (from the top) is the coefficient of x^(r-1-q), so it adds
// alpha^(j(r-1-q)) to S_j.
void build_syndrome_nibbles(BchCodec& codec) {
  const GfTables& gf = *codec.gf;
  const int r = codec.code.parity_bits, t = codec.code.t;
  if (r < 1 || t < 1 || t > kBchMaxT) return;
  if (bch_syndrome_nibble_bytes(r, t) > kBchSyndromeNibbleBytes) return;
  const int W = bch_syndrome_nibble_stride(t);
  const uint64_t nibbles = (static_cast<uint64_t>(r) + 3) / 4;
  std::unique_ptr<uint32_t[]> tab(new (std::nothrow) uint32_t[nibbles * 16 * W]());
  if (!tab) return;
  const uint64_t n = gf.n;
  for (uint64_t u = 0; u < nibbles; u++) {
    uint32_t bit[4][kBchMaxT] = {};  // value bit k: register bit q = 4u + 3 - k
    for (int k = 0; k < 4; k++) {
      const uint64_t q = 4 * u + 3 - static_cast<uint64_t>(k);
      if (q >= static_cast<uint64_t>(r)) continue;  // below x^0: always zero
      const uint64_t d = static_cast<uint64_t>(r) - 1 - q;
      for (int i = 0; i < t; i++) bit[k][i] = gf.exp[(2 * static_cast<uint64_t>(i) + 1) * d % n];
    }
    uint32_t* rows = tab.get() + u * 16 * W;  // row 0 stays zero
    for (int v = 1; v < 16; v++) {
      const int low = __builtin_ctz(static_cast<unsigned>(v));
      const uint32_t* prev = rows + (v & (v - 1)) * W;
      for (int i = 0; i < t; i++) rows[v * W + i] = prev[i] ^ bit[low][i];
    }
  }
  codec.syndrome_nibbles = std::move(tab);
}

}  // namespace

/**
 * bch_codec_new - the context of one code
 * @code: a row of the code table (copied into the context)
 *
 * Builds the encoder tables now; the field waits for bch_codec_field. Null
 * when memory runs out or the row does not describe a table generator.
 */
std::unique_ptr<BchCodec> bch_codec_new(const BchCode& code) {
  std::unique_ptr<BchCodec> codec(new (std::nothrow) BchCodec);
  if (!codec) return nullptr;
  codec->code = code;
  codec->encoder = bch_encoder_new(code);
  if (!codec->encoder) return nullptr;
  return codec;
}

/**
 * bch_codec_field - the field of the codec's code
 *
 * Builds GF(2^m) on the first call and keeps it with the codec. Null when
 * memory runs out (a later call tries again).
 */
const GfTables* bch_codec_field(BchCodec& codec) {
  if (!codec.gf) {
    codec.gf = gf_tables_new(codec.code.m);
    if (codec.gf) build_syndrome_nibbles(codec);
  }
  return codec.gf.get();
}

BchSoftScratch* bch_soft::soft_scratch(BchCodec& codec) {
  if (!codec.soft) codec.soft.reset(new (std::nothrow) BchSoftScratch);
  return codec.soft.get();
}

uint8_t* bch_soft::scratch_word(BchSoftScratch& s, uint64_t size) {
  try {
    if (s.word.size() < size) s.word.resize(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return s.word.data();
}

int bch_soft::chase_start(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                          const uint8_t* out, int out_cap, const uint64_t* suspects,
                          int& suspect_count, ChaseCounters* counters, ChaseCall& call) {
  call.counters = counters != nullptr ? counters : &call.own;
  *call.counters = ChaseCounters{};
  if (out == nullptr || block == nullptr) return -1;
  if (out_cap <= 0) return 0;
  if (suspects == nullptr || suspect_count < 0) suspect_count = 0;
  const int rc = bch_chase_context(block, size, len, codec, call.ctx);
  if (rc != 0) return rc == 1 ? 0 : -1;
  call.scratch = soft_scratch(codec);
  call.word = call.scratch != nullptr ? scratch_word(*call.scratch, size) : nullptr;
  call.trial_S = try_alloc<uint32_t>(2u * codec.code.t);
  call.data = try_alloc<uint8_t>(len);
  return call.word != nullptr && call.trial_S && call.data ? 1 : -1;
}
