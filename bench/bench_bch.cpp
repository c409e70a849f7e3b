// BCH codec figures: the L0 block decode (clean and with t errors, and the
// cost of errors across fields), the codeword remainder, syndromes, error
// positions and payload encoding.
// Most cases use code 20 (m 12, t 8: 499 data bytes, 12 parity bytes), the
// code of the common archive; a few show the largest code, 82 (m 22, t 32,
// 512 KiB blocks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bch/bch.h"
#include "bch/test_tables.h"

namespace {

struct Sample {
  const BchCode* code = nullptr;
  uint64_t len = 0;
  std::vector<std::vector<uint8_t>> blocks;  // stored blocks, same length
};

// `count` encoded blocks of `len` data bytes, each with `errors` bits
// flipped at random codeword positions.
Sample make_blocks(uint16_t id, uint64_t len, int errors, int count) {
  Sample s;
  s.code = bch_code_find(id);
  s.len = len;
  const uint64_t P = bch_block_stored_size(0, *s.code);
  const uint64_t N = 8 * len + s.code->parity_bits;
  std::mt19937_64 rng(id * 1000u + static_cast<unsigned>(errors));
  for (int b = 0; b < count; b++) {
    std::vector<uint8_t> data(len), block(len + P);
    for (auto& x : data) x = static_cast<uint8_t>(rng());
    bch_encode_block(data.data(), len, *s.code, block.data());
    std::vector<uint64_t> flipped;
    while (static_cast<int>(flipped.size()) < errors) {
      const uint64_t p = rng() % N;
      bool seen = false;
      for (uint64_t q : flipped) seen = seen || q == p;
      if (seen) continue;
      flipped.push_back(p);
      block[p / 8] = static_cast<uint8_t>(block[p / 8] ^ (0x80u >> (p % 8)));
    }
    s.blocks.push_back(std::move(block));
  }
  return s;
}

void decode_blocks(benchmark::State& state, const Sample& s) {
  BchCodec& codec = test_codec(*s.code);
  std::vector<uint8_t> out(s.len);
  size_t i = 0;
  int fails = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& b = s.blocks[i++ % s.blocks.size()];
    int corrected = 0;
    fails += bch_decode_block(b.data(), b.size(), s.len, codec, out.data(), &corrected) != 0;
    benchmark::DoNotOptimize(out.data());
  }
  if (fails != 0) state.SkipWithError("a block failed to decode");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.blocks[0].size()));
}

void BM_DecodeClean_Code20(benchmark::State& state) {
  static const Sample s = make_blocks(20, 499, 0, 64);
  decode_blocks(state, s);
}
BENCHMARK(BM_DecodeClean_Code20);

void BM_DecodeTErrors_Code20(benchmark::State& state) {
  static const Sample s = make_blocks(20, 499, 8, 256);
  decode_blocks(state, s);
}
BENCHMARK(BM_DecodeTErrors_Code20);

void BM_DecodeOneError_Code20(benchmark::State& state) {
  static const Sample s = make_blocks(20, 499, 1, 256);
  decode_blocks(state, s);
}
BENCHMARK(BM_DecodeOneError_Code20);

// Decoding cost beyond the remainder across fields: blocks of 1000 data
// bytes with no errors (the floor), t/2 and t errors for codes 20 (m 12,
// t 8), 46 (m 16, t 32) and 82 (m 22, t 32).
void BM_DecodeErrors(benchmark::State& state) {
  const uint16_t id = static_cast<uint16_t>(state.range(0));
  const int t = bch_code_find(id)->t;
  const int errors = t * static_cast<int>(state.range(1)) / 2;
  const Sample s = make_blocks(id, 1000, errors, 128);
  bch_codec_field(test_codec(*s.code));  // build the field outside the timing
  decode_blocks(state, s);
  state.counters["errors"] = errors;
}
BENCHMARK(BM_DecodeErrors)
    ->Args({20, 0})->Args({20, 1})->Args({20, 2})
    ->Args({46, 0})->Args({46, 1})->Args({46, 2})
    ->Args({82, 0})->Args({82, 1})->Args({82, 2});

void BM_DecodeClean_Code82(benchmark::State& state) {
  static const Sample s = make_blocks(82, 524199, 0, 2);
  decode_blocks(state, s);
}
BENCHMARK(BM_DecodeClean_Code82)->Unit(benchmark::kMillisecond);

void BM_DecodeTErrors_Code82(benchmark::State& state) {
  static const Sample s = make_blocks(82, 524199, 32, 8);
  decode_blocks(state, s);
}
BENCHMARK(BM_DecodeTErrors_Code82)->Unit(benchmark::kMillisecond);

void BM_Remainder_Code20(benchmark::State& state) {
  static const Sample s = make_blocks(20, 499, 0, 1);
  const BchEncoder* enc = test_codec(*s.code).encoder.get();
  const std::vector<uint8_t>& b = s.blocks[0];
  uint8_t rem[kBchMaxParityBytes];
  for (auto _ : state) {
    bch_remainder(b.data(), s.len, b.data() + s.len, *enc, rem);
    benchmark::DoNotOptimize(rem);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Remainder_Code20);

// Remainder throughput across register widths: r = 12, 96, 384, 512, 704.
void BM_Remainder_ById(benchmark::State& state) {
  const uint16_t id = static_cast<uint16_t>(state.range(0));
  const uint64_t len = std::min<uint64_t>(bch_block_data_bytes(*bch_code_find(id)), 8000);
  const Sample s = make_blocks(id, len, 0, 1);
  const BchEncoder* enc = test_codec(*s.code).encoder.get();
  const std::vector<uint8_t>& b = s.blocks[0];
  uint8_t rem[kBchMaxParityBytes];
  for (auto _ : state) {
    bch_remainder(b.data(), s.len, b.data() + s.len, *enc, rem);
    benchmark::DoNotOptimize(rem);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Remainder_ById)->Arg(17)->Arg(20)->Arg(22)->Arg(46)->Arg(82);

// The byte-at-a-time register, for comparison with the word form above.
void BM_RemainderBytewise_Code20(benchmark::State& state) {
  static const Sample s = make_blocks(20, 499, 0, 1);
  std::unique_ptr<BchEncoder> enc = bch_encoder_new(*s.code);
  enc->fast.reset();
  const std::vector<uint8_t>& b = s.blocks[0];
  uint8_t rem[kBchMaxParityBytes];
  for (auto _ : state) {
    bch_remainder(b.data(), s.len, b.data() + s.len, *enc, rem);
    benchmark::DoNotOptimize(rem);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_RemainderBytewise_Code20);

void BM_Syndromes_Code20(benchmark::State& state) {
  static const Sample s = make_blocks(20, 499, 8, 64);
  const BchEncoder* enc = test_codec(*s.code).encoder.get();
  const GfTables* gf = test_field(s.code->m);
  uint32_t S[16];
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& b = s.blocks[i++ % s.blocks.size()];
    benchmark::DoNotOptimize(bch_syndromes(b.data(), b.size(), s.len, s.code->m, s.code->t,
                                           s.code->parity_bits, *enc, *gf, S));
  }
}
BENCHMARK(BM_Syndromes_Code20);

void BM_ErrorPositions_Code20(benchmark::State& state) {
  static const Sample s = make_blocks(20, 499, 8, 256);
  BchCodec& codec = test_codec(*s.code);
  uint64_t pos[32];
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& b = s.blocks[i++ % s.blocks.size()];
    benchmark::DoNotOptimize(bch_error_positions(b.data(), b.size(), s.len, codec, pos));
  }
}
BENCHMARK(BM_ErrorPositions_Code20);

void BM_ChaseContext_Code20(benchmark::State& state) {
  static const Sample s = make_blocks(20, 499, 9, 64);
  BchCodec& codec = test_codec(*s.code);
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& b = s.blocks[i++ % s.blocks.size()];
    BchChaseContext ctx;
    benchmark::DoNotOptimize(bch_chase_context(b.data(), b.size(), s.len, codec, ctx));
  }
}
BENCHMARK(BM_ChaseContext_Code20);

// Building an encoder: the byte table and the word-form tables.
void BM_EncoderNew(benchmark::State& state) {
  const BchCode& code = *bch_code_find(static_cast<uint16_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bch_encoder_new(code));
}
BENCHMARK(BM_EncoderNew)->Arg(20)->Arg(82);

void encode_payload(benchmark::State& state, uint16_t id) {
  const BchCode& code = *bch_code_find(id);
  const uint64_t L = 8u << 20;  // below the accelerator threshold of every t
  std::vector<uint8_t> src(L), dst(bch_encoded_size(L, code));
  std::mt19937_64 rng(1);
  for (auto& x : src) x = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    benchmark::DoNotOptimize(bch_encode_payload(src.data(), L, code, dst.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * L));
}

void BM_EncodePayload_Code20(benchmark::State& state) { encode_payload(state, 20); }
BENCHMARK(BM_EncodePayload_Code20)->Unit(benchmark::kMillisecond);

void BM_EncodePayload_Code82(benchmark::State& state) { encode_payload(state, 82); }
BENCHMARK(BM_EncodePayload_Code82)->Unit(benchmark::kMillisecond);

}  // namespace
