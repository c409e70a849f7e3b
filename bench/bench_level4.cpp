// Costs of L4's two parts: the complete enumeration of the codewords at t + 1
// and t + 2 from one failed block (codes 11, 20 and 46; the code-46 t + 2 row
// is the complete search of a 65,528-position block), each checked to find
// the block's true error pattern; and the assembly search over K blocks of
// a few candidates each, every survivor rejected (through the table nearly
// every combination examined is a survivor); and the
// search for a lone matching choice behind every other one, against the
// walk over the combinations one by one that it replaced.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "accel/cpu.h"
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

// Args: code id, extra (1 or 2), and 0 to keep the kernels to their
// portable paths (1: whatever this CPU has).
void BM_CompleteWords(benchmark::State& state) {
  const Block b = failed_block(static_cast<uint16_t>(state.range(0)),
                               static_cast<int>(state.range(1)), 5);
  std::unique_ptr<BchCodec> codec = bch_codec_new(*b.code);
  const uint32_t previous = accel_cpu_allow(state.range(2) ? uint32_t{kCpuAllFeatures} : 0u);
  for (auto _ : state) {
    BchWordList w;
    BchEnumStats st;
    const int rc = bch_words_at(b.bytes.data(), b.bytes.size(), b.len, *codec,
                                static_cast<int>(state.range(1)), nullptr, 0, -1, SIZE_MAX, w, &st);
    if (rc != 1 || !has_word(w, b.truth)) state.SkipWithError("the true pattern was not found");
    benchmark::DoNotOptimize(w.positions.data());
  }
  accel_cpu_allow(previous);
}
BENCHMARK(BM_CompleteWords)
    ->ArgsProduct({{11, 20}, {1, 2}, {1}})
    ->Args({46, 1, 1})
    ->Args({11, 2, 0})
    ->Args({20, 2, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompleteWords)
    ->Args({46, 2, 1})
    ->Args({46, 2, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

int never(void*, const std::vector<uint32_t>&) { return 1; }

// Args: blocks, candidates per block; 2^20 combinations examined.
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
    // An arbitrary target: past the table's first blocks every lookup has
    // completions, so the combinations examined are survivors, all rejected.
    assembly_search(lists, 0x1234, 1 << 20, LONG_MAX, -1, never, nullptr, st);
    combos += st.combinations;
  }
  state.counters["combinations_per_s"] =
      benchmark::Counter(static_cast<double>(combos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AssemblySearch)->Args({100, 3})->Args({1000, 4})->Unit(benchmark::kMillisecond);

// The walk the search replaced: every combination in order of distance,
// one CRC each (the same three-children heap, without the table). Returns
// the combinations tried up to the first match, or -1.
long walk_one_by_one(const std::vector<std::vector<AssemblyCandidate>>& lists, uint16_t target,
                     std::vector<uint32_t>& found) {
  struct S {
    uint32_t parent, pos, dist, idx;
    uint16_t crc;
  };
  const uint32_t k = static_cast<uint32_t>(lists.size());  // every list has 2+ entries
  std::vector<S> st;
  using Item = std::pair<uint32_t, uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  auto push = [&](uint32_t parent, uint32_t pos, uint32_t idx, uint32_t dist, uint32_t crc) {
    st.push_back({parent, pos, dist, idx, static_cast<uint16_t>(crc)});
    heap.emplace(dist, static_cast<uint32_t>(st.size() - 1));
  };
  auto gap = [&](uint32_t p, uint32_t i, uint32_t j) {
    return lists[p][j].distance - lists[p][i].distance;
  };
  auto dc = [&](uint32_t p, uint32_t i, uint32_t j) {
    return static_cast<uint32_t>(lists[p][i].delta ^ lists[p][j].delta);
  };
  uint32_t d0 = 0, c0 = 0;
  for (const auto& l : lists) {
    d0 += l[0].distance;
    c0 ^= l[0].delta;
  }
  long tried = 1;
  if (c0 == target) return found.assign(k, 0), tried;
  push(UINT32_MAX, 0, 1, d0 + gap(0, 0, 1), c0 ^ dc(0, 0, 1));
  while (!heap.empty()) {
    const uint32_t id = heap.top().second;
    heap.pop();
    const S x = st[id];
    ++tried;
    if (x.crc == target) {
      found.assign(k, 0);
      for (uint32_t q = id; q != UINT32_MAX; q = st[q].parent)
        if (found[st[q].pos] == 0) found[st[q].pos] = st[q].idx;
      return tried;
    }
    if (x.pos + 1 < k) {
      const uint32_t q = x.pos + 1;
      push(id, q, 1, x.dist + gap(q, 0, 1), x.crc ^ dc(q, 0, 1));
      if (x.idx == 1)
        push(x.parent, q, 1, x.dist - gap(x.pos, 0, 1) + gap(q, 0, 1),
             x.crc ^ dc(x.pos, 0, 1) ^ dc(q, 0, 1));
    }
    if (x.idx + 1 < lists[x.pos].size())
      push(x.parent, x.pos, x.idx + 1, x.dist + gap(x.pos, x.idx, x.idx + 1),
           x.crc ^ dc(x.pos, x.idx, x.idx + 1));
  }
  return -1;
}

// Args: blocks, candidates per block. Only the last candidate of every
// block together matches (block i's last one alone changes CRC bit i).
std::vector<std::vector<AssemblyCandidate>> lone_match(int blocks, int cands, uint16_t& target) {
  std::mt19937 rng(12);
  std::vector<std::vector<AssemblyCandidate>> lists(static_cast<size_t>(blocks));
  target = 0;
  for (uint32_t b = 0; b < lists.size(); ++b)
    for (int j = 0; j < cands; ++j) {
      const uint16_t high = static_cast<uint16_t>((rng() & 0xf) << 12);
      const uint16_t delta = j + 1 == cands ? static_cast<uint16_t>(high | (1u << b)) : high;
      lists[b].push_back({static_cast<uint32_t>(10 + j), delta});
      if (j + 1 == cands) target = static_cast<uint16_t>(target ^ delta);
    }
  return lists;
}

int take(void* ctx, const std::vector<uint32_t>& c) {
  *static_cast<std::vector<uint32_t>*>(ctx) = c;
  return 0;
}

// Args: blocks, candidates per block, 1 through the table or 0 one by one.
void BM_LoneMatch(benchmark::State& state) {
  uint16_t target = 0;
  const auto lists =
      lone_match(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), target);
  const std::vector<uint32_t> want(lists.size(), static_cast<uint32_t>(state.range(1) - 1));
  for (auto _ : state) {
    std::vector<uint32_t> got;
    AssemblyStats st;
    long examined = -1;
    if (state.range(2) == 0) {
      examined = walk_one_by_one(lists, target, got);
    } else if (assembly_search(lists, target, LONG_MAX, LONG_MAX, -1, take, &got, st) == 0) {
      examined = st.combinations;
    }
    if (examined < 0 || got != want) state.SkipWithError("the matching choice was not found");
    state.counters["combinations"] = static_cast<double>(examined);
  }
}
// 5 x 12: 248,832 combinations, the match the last; 12 x 16 (2.8e14) only
// through the table.
BENCHMARK(BM_LoneMatch)
    ->Args({5, 12, 0})
    ->Args({5, 12, 1})
    ->Args({12, 16, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
