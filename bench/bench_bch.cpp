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

#include <openssl/sha.h>

#include "accel/cpu.h"
#include "bch/bch.h"
#include "bch/test_tables.h"

namespace {

struct Sample {
  const BchCode* code = nullptr;
  uint64_t len = 0;
  std::vector<std::vector<uint8_t>> blocks;  // stored blocks, same length
  std::vector<std::vector<uint8_t>> data;    // what each block encodes
  std::vector<std::vector<uint64_t>> flips;  // its errors, ascending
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
    if (bch_encode_block(data.data(), len, *s.code, block.data()) != 0) return Sample{};
    std::vector<uint64_t> flipped;
    while (static_cast<int>(flipped.size()) < errors) {
      const uint64_t p = rng() % N;
      bool seen = false;
      for (uint64_t q : flipped) seen = seen || q == p;
      if (seen) continue;
      flipped.push_back(p);
      block[p / 8] = static_cast<uint8_t>(block[p / 8] ^ (0x80u >> (p % 8)));
    }
    std::sort(flipped.begin(), flipped.end());
    s.blocks.push_back(std::move(block));
    s.data.push_back(std::move(data));
    s.flips.push_back(std::move(flipped));
  }
  return s;
}

// Whether every block of s decodes to its data with its error count, and
// the error positions are the flipped ones: checked before a benchmark
// times the same calls, so that no figure is the speed of a wrong result.
bool decodes_right(const Sample& s) {
  if (s.code == nullptr || s.blocks.empty()) return false;
  BchCodec& codec = test_codec(*s.code);
  std::vector<uint8_t> out(s.len);
  for (size_t i = 0; i < s.blocks.size(); i++) {
    const std::vector<uint8_t>& b = s.blocks[i];
    int corrected = -1;
    if (bch_decode_block(b.data(), b.size(), s.len, codec, out.data(), &corrected) != 0 ||
        out != s.data[i] || corrected != static_cast<int>(s.flips[i].size()))
      return false;
    uint64_t pos[kBchMaxT];
    const int n = bch_error_positions(b.data(), b.size(), s.len, codec, pos);
    if (n != static_cast<int>(s.flips[i].size()) ||
        !std::equal(pos, pos + std::max(n, 0), s.flips[i].begin()))
      return false;
  }
  return true;
}

// A failed check ends the benchmark with an error instead of a figure.
bool checked(benchmark::State& state, const Sample& s) {
  if (decodes_right(s)) return true;
  state.SkipWithError("the decodes are wrong");
  return false;
}

// The dispatch paths of the byte kernels, as feature masks: 0 the portable
// tables, 1 PCLMULQDQ, 2 AVX-512 VPCLMULQDQ, 3 everything the CPU has (with
// the AVX-512 nibble rows of the syndromes).
constexpr uint32_t kPathMasks[] = {0, kCpuClmul, kCpuClmul | kCpuAvx512Clmul, kCpuAllFeatures};
const char* const kPathNames[] = {"tables", "pclmulqdq", "avx512-vpclmulqdq", "all"};

// Narrows the kernels to one path for a benchmark's scope.
struct PathScope {
  uint32_t previous;
  bool ok;
  PathScope(benchmark::State& state, int64_t path)
      : previous(accel_cpu_allow(kPathMasks[path])),
        ok((accel_cpu_detected() & kPathMasks[path]) == kPathMasks[path]) {
    if (!ok) state.SkipWithError("this CPU lacks the path's instructions");
    state.SetLabel(kPathNames[path]);
  }
  ~PathScope() { accel_cpu_allow(previous); }
};

void decode_blocks(benchmark::State& state, const Sample& s) {
  if (!checked(state, s)) return;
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
  const PathScope path(state, state.range(0));
  if (!path.ok) return;
  static const Sample s = make_blocks(20, 499, 0, 64);
  decode_blocks(state, s);
}
BENCHMARK(BM_DecodeClean_Code20)->ArgName("path")->DenseRange(0, 3);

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
// bytes (499, a full block, for code 20) with no errors (the floor), t/2 and
// t errors for codes 20 (m 12, t 8), 40 (m 15, t 32), 46 (m 16, t 32) and
// 82 (m 22, t 32), on every path.
void BM_DecodeErrors(benchmark::State& state) {
  const PathScope path(state, state.range(2));
  if (!path.ok) return;
  const uint16_t id = static_cast<uint16_t>(state.range(0));
  const BchCode& code = *bch_code_find(id);
  const int errors = code.t * static_cast<int>(state.range(1)) / 2;
  const uint64_t len = std::min<uint64_t>(1000, bch_block_data_bytes(code));
  const Sample s = make_blocks(id, len, errors, 128);
  bch_codec_field(test_codec(*s.code));  // build the field outside the timing
  decode_blocks(state, s);
  state.counters["errors"] = errors;
}
BENCHMARK(BM_DecodeErrors)
    ->ArgNames({"code", "errors_t_halves", "path"})
    ->ArgsProduct({{20, 40, 46, 82}, {0, 1, 2}, {0, 1, 2, 3}});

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

// Times bch_remainder over the one clean block of s, after checking that
// its remainder is zero and that of the block with one bit flipped is not.
void remainder_of(benchmark::State& state, const Sample& s, const BchEncoder& enc) {
  std::vector<uint8_t> b = s.blocks.at(0);
  uint8_t rem[kBchMaxParityBytes];
  const int P = enc.reg_bytes;
  bch_remainder(b.data(), s.len, b.data() + s.len, enc, rem);
  const bool zero = std::all_of(rem, rem + P, [](uint8_t v) { return v == 0; });
  b[0] ^= 1;
  bch_remainder(b.data(), s.len, b.data() + s.len, enc, rem);
  b[0] ^= 1;
  if (!zero || std::all_of(rem, rem + P, [](uint8_t v) { return v == 0; })) {
    state.SkipWithError("the remainder is wrong");
    return;
  }
  for (auto _ : state) {
    bch_remainder(b.data(), s.len, b.data() + s.len, enc, rem);
    benchmark::DoNotOptimize(rem);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_Remainder_Code20(benchmark::State& state) {
  const PathScope path(state, state.range(0));
  if (!path.ok) return;
  static const Sample s = make_blocks(20, 499, 0, 1);
  remainder_of(state, s, *test_codec(*s.code).encoder);
}
BENCHMARK(BM_Remainder_Code20)->ArgName("path")->DenseRange(0, 3);

// Runs of 32 stored blocks tested as codewords at once (the pass's first
// step on a block layer), on every path: code 20 (r 96, no pad bits) and
// code 17 (r 108, pad bits). Checked first with one block damaged; read
// beside BM_Sha256_Block, stored bytes per second.
void BM_CodewordMask(benchmark::State& state) {
  const PathScope path(state, state.range(1));
  if (!path.ok) return;
  const BchCode& code = *bch_code_find(static_cast<uint16_t>(state.range(0)));
  BchCodec& codec = test_codec(code);
  const uint64_t len = bch_block_data_bytes(code), size = bch_block_stored_size(len, code);
  std::vector<uint8_t> run(32 * size);
  std::mt19937_64 rng(state.range(0));
  for (int k = 0; k < 32; k++) {
    std::vector<uint8_t> data(len);
    for (auto& x : data) x = static_cast<uint8_t>(rng());
    bch_encode_block(data.data(), len, *codec.encoder, run.data() + k * size);
  }
  run[5 * size + 17] ^= 4;
  const bool right = bch_codeword_mask(run.data(), size, len, 32, codec) == ~(1u << 5);
  run[5 * size + 17] ^= 4;
  if (!right || bch_codeword_mask(run.data(), size, len, 32, codec) != ~0u) {
    state.SkipWithError("the mask is wrong");
    return;
  }
  uint32_t mask = 0;
  for (auto _ : state) {
    mask = bch_codeword_mask(run.data(), size, len, 32, codec);
    benchmark::DoNotOptimize(mask);
  }
  if (mask != ~0u) state.SkipWithError("the mask is wrong");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * run.size()));
}
BENCHMARK(BM_CodewordMask)->ArgNames({"code", "path"})->ArgsProduct({{17, 20}, {0, 1, 2, 3}});

// Remainder throughput across register widths: r = 12, 96, 384, 512, 704,
// on every path.
void BM_Remainder_ById(benchmark::State& state) {
  const PathScope path(state, state.range(1));
  if (!path.ok) return;
  const uint16_t id = static_cast<uint16_t>(state.range(0));
  const uint64_t len = std::min<uint64_t>(bch_block_data_bytes(*bch_code_find(id)), 8000);
  const Sample s = make_blocks(id, len, 0, 1);
  remainder_of(state, s, *test_codec(*s.code).encoder);
}
BENCHMARK(BM_Remainder_ById)
    ->ArgNames({"code", "path"})
    ->ArgsProduct({{17, 20, 22, 46, 82}, {0, 1, 2, 3}});

// SHA-256 over the same block sizes, the floor the stages above are read
// against (the hash of an entry is taken whatever else runs).
void BM_Sha256_Block(benchmark::State& state) {
  const uint16_t id = static_cast<uint16_t>(state.range(0));
  const BchCode& code = *bch_code_find(id);
  const uint64_t len = std::min<uint64_t>(bch_block_data_bytes(code), 8000);
  std::vector<uint8_t> b(bch_block_stored_size(len, code));
  std::mt19937_64 rng(id);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  uint8_t md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(b.data(), b.size(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Sha256_Block)->ArgName("code")->Arg(17)->Arg(20)->Arg(22)->Arg(46)->Arg(82);

// The byte-at-a-time register, for comparison with the word form above.
void BM_RemainderBytewise_Code20(benchmark::State& state) {
  static const Sample s = make_blocks(20, 499, 0, 1);
  std::unique_ptr<BchEncoder> enc = bch_encoder_new(*s.code);
  enc->fast.reset();
  remainder_of(state, s, *enc);
}
BENCHMARK(BM_RemainderBytewise_Code20);

void BM_Syndromes_Code20(benchmark::State& state) {
  static const Sample s = make_blocks(20, 499, 8, 64);
  if (!checked(state, s)) return;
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
  if (!checked(state, s)) return;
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
  // t + 1 errors: a block the hard decoder leaves wrong or failed, and
  // whose context is filled exactly when the decode fails.
  BchCodec& codec = test_codec(*s.code);
  std::vector<uint8_t> out(s.len);
  for (const std::vector<uint8_t>& b : s.blocks) {
    BchChaseContext ctx;
    const bool failed = bch_decode_block(b.data(), b.size(), s.len, codec, out.data(), nullptr) != 0;
    if (bch_chase_context(b.data(), b.size(), s.len, codec, ctx) != (failed ? 0 : 1)) {
      state.SkipWithError("the context disagrees with the decode");
      return;
    }
  }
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
  // Every block must come out a codeword holding its slice of src.
  BchCodec& codec = test_codec(code);
  const uint64_t k = bch_block_data_bytes(code), stored = bch_block_stored_size(k, code);
  bool right = bch_encode_payload(src.data(), L, code, dst.data()) == dst.size();
  std::vector<uint8_t> out(k);
  for (uint64_t in = 0, at = 0; right && in < L; in += k, at += stored) {
    const uint64_t len = std::min(k, L - in);
    int corrected = -1;
    right = bch_decode_block(dst.data() + at, bch_block_stored_size(len, code), len, codec,
                             out.data(), &corrected) == 0 &&
            corrected == 0 && std::equal(out.begin(), out.begin() + static_cast<long>(len),
                                         src.begin() + static_cast<long>(in));
  }
  if (!right) {
    state.SkipWithError("the encoded payload is wrong");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(bch_encode_payload(src.data(), L, code, dst.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * L));
}

void BM_EncodePayload(benchmark::State& state) {
  const PathScope path(state, state.range(1));
  if (path.ok) encode_payload(state, static_cast<uint16_t>(state.range(0)));
}
BENCHMARK(BM_EncodePayload)
    ->ArgNames({"code", "path"})
    ->ArgsProduct({{20, 82}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
