// The per-code context: the encoder built with it, the field and the soft
// decoders' buffers built on first use, all owned by the one BchCodec.
#include <new>

#include "bch/bch.h"
#include "bch/chase_common.h"

BchCodec::BchCodec() = default;
BchCodec::~BchCodec() = default;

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
  if (!codec.gf) codec.gf = gf_tables_new(codec.code.m);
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
