// Costs of L4's two parts: the complete enumeration of the codewords at t + 1
// and t + 2 from one failed block (codes 11, 20 and 46; the code-46 t + 2 row
// is the complete search of a 65,528-position block), each checked to find
// the block's true error pattern; and the assembly search over K blocks of
// a few candidates each with no CRC survivor, per combination.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "bch/bch.h"
#include "bch/enumerate.h"
#include "repair/assembly.h"

namespace {

struct Block {
  const BchCode* code;
  uint64_t len;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> truth;  // the error pattern, ascending
};

Block failed_block(uint16_t id, int extra, uint32_t seed) {
  Block b;
  b.code = bch_code_find(id);
  b.len = bch_block_data_bytes(*b.code);
  const uint64_t N = 8 * b.len + b.code->parity_bits;
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(b.len);
  for (auto& x : data) x = static_cast<uint8_t>(rng());
  b.bytes.resize(bch_block_stored_size(b.len, *b.code));
  bch_encode_block(data.data(), b.len, *b.code, b.bytes.data());
  while (static_cast<int>(b.truth.size()) < b.code->t + extra) {
    const uint32_t p = static_cast<uint32_t>(rng() % N);
    if (std::find(b.truth.begin(), b.truth.end(), p) == b.truth.end()) b.truth.push_back(p);
  }
  std::sort(b.truth.begin(), b.truth.end());
  for (uint32_t p : b.truth) b.bytes[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
  return b;
}

bool has_word(const BchWordList& w, const std::vector<uint32_t>& p) {
  for (size_t k = 0; k < w.size(); ++k)
    if (std::equal(p.begin(), p.end(), w.positions.begin() + w.begin_of(k),
                   w.positions.begin() + w.ends[k]))
      return true;
  return false;
}

// Args: code id, extra (1 or 2).
void BM_CompleteWords(benchmark::State& state) {
  const Block b = failed_block(static_cast<uint16_t>(state.range(0)),
                               static_cast<int>(state.range(1)), 5);
  std::unique_ptr<BchCodec> codec = bch_codec_new(*b.code);
  for (auto _ : state) {
    BchWordList w;
    BchEnumStats st;
    const int rc = bch_words_at(b.bytes.data(), b.bytes.size(), b.len, *codec,
                                static_cast<int>(state.range(1)), nullptr, 0, -1, SIZE_MAX, w, &st);
    if (rc != 1 || !has_word(w, b.truth)) state.SkipWithError("the true pattern was not found");
    benchmark::DoNotOptimize(w.positions.data());
  }
}
BENCHMARK(BM_CompleteWords)
    ->ArgsProduct({{11, 20}, {1, 2}})
    ->Args({46, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompleteWords)->Args({46, 2})->Unit(benchmark::kSecond)->Iterations(1);

int never(void*, const std::vector<uint32_t>&) { return 1; }

// Args: blocks, candidates per block; every combination up to 2^20 is tried.
void BM_AssemblySearch(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<std::vector<AssemblyCandidate>> lists(static_cast<size_t>(state.range(0)));
  for (auto& l : lists) {
    for (int i = 0; i < state.range(1); ++i)
      l.push_back({static_cast<uint32_t>(9 + rng() % 4), static_cast<uint16_t>(rng())});
    std::sort(l.begin(), l.end(), [](auto& x, auto& y) { return x.distance < y.distance; });
  }
  long combos = 0;
  for (auto _ : state) {
    AssemblyStats st;
    // A target no delta XOR reaches only by chance: survivors are rare, and
    // the callback rejects them.
    assembly_search(lists, 0x1234, 1 << 20, LONG_MAX, -1, never, nullptr, st);
    combos += st.combinations;
  }
  state.counters["combinations_per_s"] =
      benchmark::Counter(static_cast<double>(combos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AssemblySearch)->Args({100, 3})->Args({1000, 4})->Unit(benchmark::kMillisecond);

}  // namespace
