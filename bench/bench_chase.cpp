// Chase decoding costs: trials per second of the trial core on failing and
// on splitting trials for (m, t) = (12, 8), (16, 32), (20, 32), (22, 32), and
// whole-block times of Chase-1 and Chase-2: full (m 12, t 8) blocks with
// t + 1 and t + 2 errors, and the complete sweeps of a code-82 block (m 22,
// t 32) at Chase-1 and of a code-46 block (m 16, t 32) at Chase-2 with t + 3
// errors, where no sweep stops early, the complete Chase-2 sweeps of the
// code-82 block whose suspect anchors once fell back to trials and of the
// slowest of ten random code-82 blocks, and one anchor map through the
// plane. The sweeps report the trials they stand for per second
// ("trials_per_s"), to be read against the trial rates of the same run.
// Each whole-block row runs once for every path of the byte kernels, the
// code-82 sweeps and the anchor map once on the portable flip-map passes
// and once on the AVX-512 ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "accel/cpu.h"
#include "bch/bch.h"
#include "bch/chase_common.h"
#include "bch/test_tables.h"

namespace {

const BchCode& code_for(int m, int t) {
  for (const BchCode& c : bch_code_table)
    if (c.m == m && c.t == t) return c;
  return bch_code_table[0];
}

void flip(std::vector<uint8_t>& b, uint64_t p) {
  b[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
}

// A full block of the code with `errors` random bit errors.
struct Fixture {
  const BchCode* code;
  uint64_t len;
  uint64_t N;
  std::vector<uint8_t> data;  // what the block encodes
  std::vector<uint8_t> block;
  std::vector<uint64_t> errors;
};

Fixture make_fixture(int m, int t, int errors, uint32_t seed) {
  Fixture f;
  f.code = &code_for(m, t);
  f.len = bch_block_data_bytes(*f.code);
  f.N = 8 * f.len + f.code->parity_bits;
  std::mt19937 rng(seed);
  f.data.resize(f.len);
  for (auto& x : f.data) x = static_cast<uint8_t>(rng());
  f.block.resize(bch_block_stored_size(f.len, *f.code));
  bch_encode_block(f.data.data(), f.len, *f.code, f.block.data());
  std::uniform_int_distribution<uint64_t> pick(0, f.N - 1);
  while (static_cast<int>(f.errors.size()) < errors) {
    uint64_t p = pick(rng);
    if (std::find(f.errors.begin(), f.errors.end(), p) == f.errors.end()) f.errors.push_back(p);
  }
  for (uint64_t p : f.errors) flip(f.block, p);
  return f;
}

// The block's Chase context; false, with the benchmark skipped, when the
// block decodes by itself (the fixture is then no failing block).
bool chase_context(benchmark::State& state, const Fixture& f, BchChaseContext& ctx) {
  if (bch_chase_context(f.block.data(), f.block.size(), f.len, test_codec(*f.code), ctx) == 0)
    return true;
  state.SkipWithError("block decodes by itself");
  return false;
}

// Trial syndromes S + E(p) of single flips at the given positions.
std::vector<std::vector<uint32_t>> flip_syndromes(const Fixture& f, const BchChaseContext& ctx,
                                                  const std::vector<uint64_t>& positions) {
  const GfTables& gf = *ctx.tables;
  std::vector<std::vector<uint32_t>> out;
  for (uint64_t p : positions) {
    std::vector<uint32_t> S(ctx.S.get(), ctx.S.get() + 2 * f.code->t);
    const uint64_t e = (f.N - 1 - p) % gf.n;
    for (int j = 1; j <= 2 * f.code->t; ++j) S[j - 1] ^= gf.exp[(j * e) % gf.n];
    out.push_back(S);
  }
  return out;
}

// Whether every trial answers as it should, checked before the timing: a
// flip of one of the t + 1 errors reaches the block's own data, a flip
// elsewhere reaches no codeword within t.
bool trials_answer(const Fixture& f, const BchChaseContext& ctx,
                   const std::vector<uint64_t>& positions,
                   const std::vector<std::vector<uint32_t>>& syndromes, bool succeed) {
  std::vector<uint8_t> out(f.len);
  for (size_t i = 0; i < positions.size(); ++i) {
    ChaseCounters c;
    const int rc = bch_chase_trial(syndromes[i].data(), f.block.data(), f.block.size(), f.len,
                                   f.code->m, f.code->t, f.code->parity_bits, &positions[i], 1,
                                   *ctx.tables, *ctx.encoder, out.data(), c);
    if (rc != (succeed ? 1 : 0) || (succeed && out != f.data)) return false;
  }
  return true;
}

// Trials of single flips at positions that are not errors of a block with
// t + 1 errors: every one fails, nearly all of them in the split test.
void BM_TrialFailing(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), t = static_cast<int>(state.range(1));
  Fixture f = make_fixture(m, t, t + 1, 7);
  BchChaseContext ctx;
  if (!chase_context(state, f, ctx)) return;
  std::vector<uint64_t> positions;
  for (uint64_t p = 0; positions.size() < 256 && p < f.N; p += 3)
    if (std::find(f.errors.begin(), f.errors.end(), p) == f.errors.end()) positions.push_back(p);
  auto syndromes = flip_syndromes(f, ctx, positions);
  std::vector<uint8_t> out(f.len);
  ChaseCounters c;
  if (!trials_answer(f, ctx, positions, syndromes, false)) {
    state.SkipWithError("a failing trial found a codeword");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t p = positions[i];
    benchmark::DoNotOptimize(bch_chase_trial(syndromes[i].data(), f.block.data(), f.block.size(),
                                             f.len, f.code->m, f.code->t, f.code->parity_bits, &p,
                                             1, *ctx.tables, *ctx.encoder, out.data(), c));
    i = (i + 1) % positions.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["split_share"] = static_cast<double>(c.split) / std::max(c.trials, 1);
}
BENCHMARK(BM_TrialFailing)->Args({12, 8})->Args({16, 32})->Args({20, 32})->Args({22, 32});

// The same failing trials on each implementation of the trial core
// (0 reference, 1 scalar, 2 AVX2).
void BM_TrialFailingPath(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), t = static_cast<int>(state.range(1));
  const auto path = static_cast<bch_soft::TrialPath>(state.range(2));
  if (!bch_soft::trial_path_available(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  Fixture f = make_fixture(m, t, t + 1, 7);
  BchChaseContext ctx;
  if (!chase_context(state, f, ctx)) return;
  std::vector<uint64_t> positions;
  for (uint64_t p = 0; positions.size() < 256 && p < f.N; p += 3)
    if (std::find(f.errors.begin(), f.errors.end(), p) == f.errors.end()) positions.push_back(p);
  auto syndromes = flip_syndromes(f, ctx, positions);
  std::vector<uint8_t> out(f.len);
  ChaseCounters c;
  for (size_t k = 0; k < positions.size(); ++k) {
    if (bch_soft::chase_trial_on(path, syndromes[k].data(), f.block.data(), f.block.size(), f.len,
                                 f.code->m, f.code->t, f.code->parity_bits, &positions[k], 1,
                                 *ctx.tables, *ctx.encoder, out.data(), c, nullptr) != 0) {
      state.SkipWithError("a failing trial found a codeword");
      return;
    }
  }
  c = ChaseCounters{};
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t p = positions[i];
    benchmark::DoNotOptimize(bch_soft::chase_trial_on(
        path, syndromes[i].data(), f.block.data(), f.block.size(), f.len, f.code->m, f.code->t,
        f.code->parity_bits, &p, 1, *ctx.tables, *ctx.encoder, out.data(), c, nullptr));
    i = (i + 1) % positions.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrialFailingPath)
    ->ArgsProduct({{12}, {8}, {0, 1, 2}})
    ->ArgsProduct({{16}, {32}, {0, 1, 2}});

// Trials that flip one of the t + 1 errors: the locator splits, the Chien
// search runs to its last root and the corrected block is checked.
void BM_TrialSplitting(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), t = static_cast<int>(state.range(1));
  Fixture f = make_fixture(m, t, t + 1, 8);
  BchChaseContext ctx;
  if (!chase_context(state, f, ctx)) return;
  auto syndromes = flip_syndromes(f, ctx, f.errors);
  std::vector<uint8_t> out(f.len);
  ChaseCounters c;
  if (!trials_answer(f, ctx, f.errors, syndromes, true)) {
    state.SkipWithError("a splitting trial missed the block's data");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t p = f.errors[i];
    benchmark::DoNotOptimize(bch_chase_trial(syndromes[i].data(), f.block.data(), f.block.size(),
                                             f.len, f.code->m, f.code->t, f.code->parity_bits, &p,
                                             1, *ctx.tables, *ctx.encoder, out.data(), c));
    i = (i + 1) % f.errors.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["codeword_share"] = static_cast<double>(c.codewords) / std::max(c.trials, 1);
}
BENCHMARK(BM_TrialSplitting)->Args({12, 8})->Args({16, 32})->Args({20, 32})->Args({22, 32});

// One whole block through the suspect search and a Chase decoder.
// range(3) picks the path of the byte kernels (the remainder of every
// corrected word): 0 the tables, 1 PCLMULQDQ, 2 AVX-512 VPCLMULQDQ.
constexpr uint32_t kPathMasks[] = {0, kCpuClmul, kCpuClmul | kCpuAvx512Clmul};

template <int kChase>
void BM_ChaseBlock(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), t = static_cast<int>(state.range(1));
  const int errors = t + static_cast<int>(state.range(2));
  const uint32_t mask = kPathMasks[state.range(3)];
  if ((accel_cpu_detected() & mask) != mask) {
    state.SkipWithError("this CPU lacks the path's instructions");
    return;
  }
  struct Allow {
    uint32_t previous;
    ~Allow() { accel_cpu_allow(previous); }
  } allow{accel_cpu_allow(mask)};
  Fixture f = make_fixture(m, t, errors, 9);
  std::vector<uint8_t> area(64 * f.len);
  ChaseCounters c;
  int found = 0;
  BchCodec& codec = test_codec(*f.code);
  const auto decode = kChase == 1 ? bch_soft::chase1_on : bch_soft::chase2_on;
  // One untimed run: every candidate must be a codeword within t + kChase
  // bits of the block, and the block's own data must be among them when
  // the flips can reach it (Chase-1 tries every position, Chase-2 pairs a
  // suspect with every position).
  {
    uint64_t suspects[kSuspectCap];
    const int n =
        bch_suspect_search(f.block.data(), f.block.size(), f.len, codec, suspects, kSuspectCap);
    found = decode(bch_soft::SweepPath::kAuto, f.block.data(), f.block.size(), f.len, codec,
                   area.data(), 64, suspects, n, &c, BchDeadline{});
    bool hit = false, near = found >= 0;
    std::vector<uint8_t> word(f.block.size());
    for (int k = 0; k < found; ++k) {
      const uint8_t* cand = area.data() + static_cast<size_t>(k) * f.len;
      hit = hit || std::equal(f.data.begin(), f.data.end(), cand);
      bch_encode_block(cand, f.len, *f.code, word.data());
      uint64_t bits = 0;
      for (size_t b = 0; b < word.size(); ++b) bits += __builtin_popcount(word[b] ^ f.block[b]);
      near = near && bits <= static_cast<uint64_t>(t + kChase);
    }
    bool reachable = errors <= t + kChase;
    if (kChase == 2) {
      bool anchored = false;
      for (int k = 0; k < n; ++k)
        anchored = anchored || std::find(f.errors.begin(), f.errors.end(), suspects[k]) != f.errors.end();
      reachable = reachable && anchored;
    }
    if (!near || (reachable && !hit)) {
      state.SkipWithError("a candidate is wrong or the block's data is missing");
      return;
    }
  }
  for (auto _ : state) {
    uint64_t suspects[kSuspectCap];
    int n =
        bch_suspect_search(f.block.data(), f.block.size(), f.len, codec, suspects, kSuspectCap);
    found = decode(bch_soft::SweepPath::kAuto, f.block.data(), f.block.size(), f.len, codec,
                   area.data(), 64, suspects, n, &c, BchDeadline{});
    benchmark::DoNotOptimize(area.data());
  }
  state.counters["trials"] = c.trials;
  state.counters["split"] = c.split;
  state.counters["codewords"] = c.codewords;
  state.counters["candidates"] = found;
  state.counters["trials_per_s"] =
      benchmark::Counter(static_cast<double>(c.trials) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_ChaseBlock, 1)
    ->Name("BM_Chase1Block")
    ->ArgNames({"m", "t", "extra", "path"})
    ->ArgsProduct({{12}, {8}, {1}, {0, 1, 2}})
    ->ArgsProduct({{22}, {32}, {3}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_TEMPLATE(BM_ChaseBlock, 2)
    ->Name("BM_Chase2Block")
    ->ArgNames({"m", "t", "extra", "path"})
    ->ArgsProduct({{12}, {8}, {2}, {0, 1, 2}})
    ->ArgsProduct({{16}, {32}, {3}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The kernels of the flip-map passes for one row: path 0 the portable
// loops (every byte kernel switched off), 1 whatever the CPU has (the
// AVX-512 ratio codes and GFNI sweeps where it has them).
struct SweepKernels {
  explicit SweepKernels(int64_t path)
      : previous(accel_cpu_allow(path == 0 ? 0u : kCpuAllFeatures)),
        available(path == 0 || bch_soft::flip_kernels_avx512()) {}
  ~SweepKernels() { accel_cpu_allow(previous); }
  uint32_t previous;
  bool available;
};

// Complete Chase-2 sweeps of code-82 blocks (m 22, t 32, t + 3 errors) by
// fixture seed. Seed 100 is the block whose sweep ran its suspect anchors
// as plain trials, about 135 us each: the suspects sit at roots of the
// block's own locator, where every member of an anchor's line shares roots
// (range(1) = 1 asks for at least two suspects). Seed 4 was the slowest of
// ten blocks in whole-process runs once every anchor went through the
// plane. Checked once before timing: the whole sweep ran (its trial count
// is the one of every pair it stands for), every anchor went through the
// plane and no map fell back to trials, and no candidate came out (the
// block's data lie t + 3 flips away).
void BM_Chase2SharedRootsBlock(benchmark::State& state) {
  const SweepKernels kernels(state.range(2));
  if (!kernels.available) {
    state.SkipWithError("this CPU lacks the path's instructions");
    return;
  }
  Fixture f = make_fixture(22, 32, 35, static_cast<uint32_t>(state.range(0)));
  std::vector<uint8_t> area(64 * f.len);
  BchCodec& codec = test_codec(*f.code);
  uint64_t suspects[kSuspectCap];
  const int n =
      bch_suspect_search(f.block.data(), f.block.size(), f.len, codec, suspects, kSuspectCap);
  const BchSoftScratch* scratch = bch_soft::soft_scratch(codec);
  if (scratch == nullptr || (state.range(1) != 0 && n < 2)) {
    state.SkipWithError("no scratch, or not the block with suspects at the locator's roots");
    return;
  }
  // The trials of the complete sweep: every pair of suspects, and each
  // anchor against every other position except the flagged ones below it.
  uint64_t anchors[bch_soft::kMaxAnchors];
  uint64_t fill_end = 0;
  const int anchor_count = bch_soft::chase2_anchors(suspects, n, f.N, anchors, &fill_end);
  int64_t want_trials = static_cast<int64_t>(n) * (n - 1) / 2;
  for (int i = 0; i < anchor_count; ++i) {
    int64_t flagged_below = std::min(fill_end, anchors[i]);
    for (int k = 0; k < n; ++k)
      flagged_below += suspects[k] >= fill_end && suspects[k] < anchors[i];
    want_trials += static_cast<int64_t>(f.N) - 1 - flagged_below;
  }
  const bch_soft::FlipStats before = scratch->stats;
  ChaseCounters c;
  int found = bch_soft::chase2_on(bch_soft::SweepPath::kAuto, f.block.data(), f.block.size(),
                                  f.len, codec, area.data(), 64, suspects, n, &c, BchDeadline{});
  if (found != 0 || c.budget_hit != 0 || c.trials != want_trials ||
      scratch->stats.undecided != before.undecided ||
      scratch->stats.plane_maps - before.plane_maps != anchor_count) {
    state.SkipWithError("the sweep did not run every anchor through the plane");
    return;
  }
  for (auto _ : state) {
    found = bch_soft::chase2_on(bch_soft::SweepPath::kAuto, f.block.data(), f.block.size(), f.len,
                                codec, area.data(), 64, suspects, n, &c, BchDeadline{});
    benchmark::DoNotOptimize(area.data());
  }
  state.counters["suspects"] = n;
  state.counters["trials"] = c.trials;
  state.counters["trials_per_s"] =
      benchmark::Counter(static_cast<double>(c.trials) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Chase2SharedRootsBlock)
    ->ArgNames({"seed", "shared", "path"})
    ->ArgsProduct({{100}, {1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_Chase2SharedRootsBlock)
    ->Name("BM_Chase2Code82Block")
    ->ArgNames({"seed", "shared", "path"})
    ->ArgsProduct({{4}, {0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

namespace {

// One flip-map build for the word of a full block with t + 1 errors: its
// fixed cost shows at the small fields, where the pass over the field is
// short (m 7: 127 elements).
void BM_FlipMapBuild(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), t = static_cast<int>(state.range(1));
  Fixture f = make_fixture(m, t, t + 1, 11);
  BchChaseContext ctx;
  if (!chase_context(state, f, ctx)) return;
  bch_soft::FlipTables tables;
  bch_soft::flip_tables_prepare(tables, *ctx.tables, t);
  bch_soft::FlipMap map;
  // Checked once before the timing: the map is built, and the flip of any
  // one of the t + 1 errors leads to the word whose positions are all of them.
  bool right = bch_soft::flip_map_build(map, tables, ctx.S.get(), t, f.N, *ctx.tables, nullptr) ==
               bch_soft::kMapBuilt;
  std::vector<uint64_t> errors = f.errors;
  std::sort(errors.begin(), errors.end());
  for (size_t k = 0; right && k < errors.size(); ++k) {
    const bch_soft::FlipWord* w = bch_soft::flip_map_word(map, errors[k]);
    right = w != nullptr && w->positions == errors;
  }
  if (!right) {
    state.SkipWithError("the flip map does not lead to the block's errors");
    return;
  }
  int built = 0;
  for (auto _ : state)
    built += bch_soft::flip_map_build(map, tables, ctx.S.get(), t, f.N, *ctx.tables, nullptr);
  state.counters["built"] = static_cast<double>(built) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FlipMapBuild)->Args({7, 2})->Args({12, 8})->Args({16, 8});

}  // namespace

namespace {

// One Chase-2 anchor map through the block's plane for a full block with
// t + 3 errors: the pass over the field that every one of the 128 anchors
// of a code-82 sweep costs. The plane is built before the timing; the
// anchor is a clean position, whose map holds no codeword. Checked once
// against the map built from the anchor's own syndromes.
void BM_AnchorMapByPlane(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), t = static_cast<int>(state.range(1));
  const SweepKernels kernels(state.range(2));
  if (!kernels.available) {
    state.SkipWithError("this CPU lacks the path's instructions");
    return;
  }
  Fixture f = make_fixture(m, t, t + 3, 12);
  BchChaseContext ctx;
  if (!chase_context(state, f, ctx)) return;
  const GfTables& gf = *ctx.tables;
  uint64_t a = 1000;
  while (std::find(f.errors.begin(), f.errors.end(), a) != f.errors.end()) ++a;
  std::vector<uint32_t> Sa(ctx.S.get(), ctx.S.get() + 2 * t);
  for (int j = 1; j <= 2 * t; ++j)
    Sa[j - 1] ^= gf.exp[(static_cast<uint64_t>(j) * (f.N - 1 - a)) % gf.n];
  bch_soft::FlipTables tables;
  bch_soft::flip_tables_prepare(tables, gf, t);
  bch_soft::FlipPlane plane;
  bch_soft::FlipMap direct, map;
  const int want = bch_soft::flip_map_build(direct, tables, Sa.data(), t, f.N, gf, nullptr);
  const int got = bch_soft::flip_map_build_anchor(map, plane, tables, ctx.S.get(), Sa.data(), a,
                                                  t, f.N, gf, nullptr);
  if (want != bch_soft::kMapBuilt || got != want || !map.by_plane ||
      map.words.size() != direct.words.size() || map.has_near != direct.has_near) {
    state.SkipWithError("the plane's map is not the direct one");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(bch_soft::flip_map_build_anchor(
        map, plane, tables, ctx.S.get(), Sa.data(), a, t, f.N, gf, nullptr));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gf.n));
}
BENCHMARK(BM_AnchorMapByPlane)
    ->ArgNames({"m", "t", "path"})
    ->ArgsProduct({{16, 22}, {32}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
