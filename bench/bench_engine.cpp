// Whole-engine figures: the clean L0 path of a large compressed entry next to
// the floor of decompression plus SHA-256 alone, the streamed engine on a
// large stored entry read from a file (clean, and with one block left for L1)
// next to the floor of SHA-256 alone, and the cost of one candidate trial as
// the payload grows. The engine rows run with the byte kernels on their
// portable paths (0) and on every fast path the CPU has (1), and each checks
// the file data it produces once before it is timed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "accel/accel.h"
#include "accel/cpu.h"
#include "bch/bch.h"
#include "payload/payload.h"
#include "payload/stored_entry.h"
#include "repair/repair.h"
#include "repair/survey.h"
#include "tools/writer.h"

namespace {

// The header fields as the engine takes them, with the stored bytes and the
// payload they hold.
struct Entry : StoredEntry {
  std::vector<uint8_t> stored;
  std::vector<uint8_t> payload;
};

// File data that lzip compresses to roughly half: bytes from a 16-symbol
// alphabet with runs.
std::vector<uint8_t> half_compressible(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>('a' + (rng() & 15));
  return v;
}

Entry build(const WriterEntry& w) {
  ArchivePlan plan;
  plan.format = ArchiveFormat::kodr;
  plan.entries.push_back(w);
  std::vector<WrittenEntry> written;
  std::vector<uint8_t> archive = write_archive(plan, &written);
  Entry e;
  const WrittenEntry& we = written[0];
  static_cast<StoredEntry&>(e) = stored_entry_of(w, we);
  e.stored.assign(archive.begin() + static_cast<long>(we.stored_offset),
                  archive.begin() + static_cast<long>(we.stored_offset + we.stored_size));
  e.payload = we.payload;
  return e;
}

const Entry& large_compressed_entry() {
  static const Entry e = [] {
    WriterEntry w;
    w.path = "big";
    w.data = half_compressible(64u << 20, 1);
    w.compression = 1;
    w.bch_code = 20;  // m 12, t 8
    w.rs_level = 1;
    return build(w);
  }();
  return e;
}

RepairStats run(const Entry& e, int level, std::vector<uint8_t>* out = nullptr,
                TrialCrc trials = TrialCrc::derived) {
  std::vector<uint8_t> data;
  uint64_t len = 0;
  RepairStats st;
  repair_entry(e.stored.data(), e.stored.size(), e, level, 120, &data, &len, &st, trials);
  if (out != nullptr) {
    data.resize(std::min<uint64_t>(len, data.size()));
    *out = std::move(data);
  }
  return st;
}

// Whether data is the entry's file data: its length and its SHA-256, taken
// here and not by the engine.
bool is_file_data(const Entry& e, const std::vector<uint8_t>& data) {
  uint8_t digest[32];
  sha256_digest(data, digest);
  return data.size() == e.file_size && std::equal(digest, digest + 32, e.sha256);
}

// The byte kernels' paths for the engine rows: 0 portable, 1 every fast one
// the CPU has.
struct PathScope {
  uint32_t previous;
  PathScope(benchmark::State& state, int64_t path)
      : previous(accel_cpu_allow(path == 0 ? 0u : static_cast<uint32_t>(kCpuAllFeatures))) {
    state.SetLabel(path == 0 ? "portable" : "fast");
  }
  ~PathScope() { accel_cpu_allow(previous); }
};

// Lower bound for any implementation: decompress the payload and hash it.
void BM_L0Floor_DecompressAndSha(benchmark::State& state) {
  const Entry& e = large_compressed_entry();
  const auto once = lzip_decompress(e.payload);
  if (!once || !is_file_data(e, *once)) {
    state.SkipWithError("the payload does not decompress to the file data");
    return;
  }
  for (auto _ : state) {
    auto out = lzip_decompress(e.payload);
    uint8_t digest[32];
    sha256_digest(*out, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.file_size));
  state.counters["payload_MiB"] = static_cast<double>(e.payload.size()) / (1 << 20);
}
BENCHMARK(BM_L0Floor_DecompressAndSha)->Unit(benchmark::kMillisecond)->Iterations(3);

// The clean L0 path: outer layer, every BCH block, CRC-16, decompression, SHA-256.
void BM_L0Path_Code20Rs1(benchmark::State& state) {
  const PathScope path(state, state.range(0));
  const Entry& e = large_compressed_entry();
  std::vector<uint8_t> once;
  if (run(e, 0, &once).level != 0 || !is_file_data(e, once)) {
    state.SkipWithError("the entry does not come out as its file data at L0");
    return;
  }
  for (auto _ : state) {
    RepairStats st = run(e, 0);
    if (st.level != 0) state.SkipWithError("entry not recovered at L0");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.file_size));
}
BENCHMARK(BM_L0Path_Code20Rs1)->ArgName("path")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The L0 survey of the same entry (the inspect command's cost per entry): the
// same pass with a per-codeword tally, no data handed out.
void BM_L0Survey_Code20Rs1(benchmark::State& state) {
  const Entry& e = large_compressed_entry();
  {
    DamageMap once;
    repair_survey(source_from_memory(e.stored), e, once);
    if (once.verdict != SurveyVerdict::clean) {
      state.SkipWithError("the clean entry is not surveyed clean");
      return;
    }
  }
  for (auto _ : state) {
    DamageMap map;
    repair_survey(source_from_memory(e.stored), e, map);
    if (map.verdict != SurveyVerdict::clean) state.SkipWithError("entry not clean");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.file_size));
}
BENCHMARK(BM_L0Survey_Code20Rs1)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- The streamed engine on a file --------------------------------------------

// A 64 MiB stored entry (code 20, Reed-Solomon level 1) in an unlinked file,
// clean or with one block t + 1 bit errors deep (recovered at L1).
struct FileEntry {
  Entry entry;
  int fd = -1;
};

const FileEntry& stored_file_entry(bool damaged) {
  static FileEntry cache[2];
  FileEntry& f = cache[damaged ? 1 : 0];
  if (f.fd >= 0) return f;
  WriterEntry w;
  w.path = "stored";
  w.data.resize(64u << 20);
  std::mt19937 rng(3);
  for (auto& b : w.data) b = static_cast<uint8_t>(rng());
  w.bch_code = 20;
  w.rs_level = 1;
  if (damaged)
    for (int i = 0; i < 9; ++i) w.bch_flips.push_back({100000, static_cast<uint64_t>(11 + 397 * i)});
  f.entry = build(w);
  char name[] = "/tmp/qdr_bench_XXXXXX";
  f.fd = mkstemp(name);
  unlink(name);
  const auto n = static_cast<ssize_t>(f.entry.stored.size());
  if (f.fd < 0 || write(f.fd, f.entry.stored.data(), f.entry.stored.size()) != n) std::abort();
  f.entry.stored = {};  // only the file holds the stored bytes
  return f;
}

// Floor: SHA-256 of the file data alone, from memory.
void BM_StoredFloor_Sha(benchmark::State& state) {
  std::vector<uint8_t> data(64u << 20);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    uint8_t digest[32];
    sha256_digest(data, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_StoredFloor_Sha)->Unit(benchmark::kMillisecond)->Iterations(3);

void streamed(benchmark::State& state, bool damaged, int expected_level) {
  const PathScope path(state, state.range(0));
  const FileEntry& f = stored_file_entry(damaged);
  const Entry& e = f.entry;
  char name[] = "/tmp/qdr_bench_out_XXXXXX";
  ByteSink sink;
  sink.fd = mkstemp(name);
  unlink(name);
  const uint64_t stored_size = static_cast<uint64_t>(lseek(f.fd, 0, SEEK_END));
  {  // one untimed run whose written file is read back and checked
    RepairStats st;
    uint64_t len = 0;
    repair_entry_stream(source_from_file(f.fd, 0, stored_size), e, 3, 120, sink, &len, &st);
    std::vector<uint8_t> written(static_cast<size_t>(len));
    const bool read_back =
        pread(sink.fd, written.data(), written.size(), 0) == static_cast<ssize_t>(written.size());
    if (st.level != expected_level || !read_back || !is_file_data(e, written)) {
      state.SkipWithError("the written file is not the entry's file data");
      close(sink.fd);
      return;
    }
  }
  for (auto _ : state) {
    RepairStats st;
    uint64_t len = 0;
    repair_entry_stream(source_from_file(f.fd, 0, stored_size), e, 3, 120, sink, &len, &st);
    if (st.level != expected_level) state.SkipWithError("entry not recovered at the expected level");
  }
  close(sink.fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.file_size));
}

// Clean: one pass (pread, outer layer, every block, CRC-16, SHA-256, write).
void BM_Streamed_StoredClean(benchmark::State& state) { streamed(state, false, 0); }
// One block for L1: the L0 pass plus one verification pass for the survivor.
void BM_Streamed_StoredOneBlockAtL1(benchmark::State& state) { streamed(state, true, 1); }
BENCHMARK(BM_Streamed_StoredClean)->ArgName("path")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Streamed_StoredOneBlockAtL1)->ArgName("path")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Damage for the first two blocks of code 4 (m 8, t 2) that defeats the hard
// decoder on both; about half of all words of that code decode, so Chase-1
// fills both candidate lists with wrong candidates.
std::vector<BchBitFlip> two_hopeless_blocks(const std::vector<uint8_t>& data) {
  WriterEntry w;
  w.path = "probe";
  w.data.assign(data.begin(), data.begin() + 58);  // the first two blocks only
  w.bch_code = 4;
  std::mt19937 rng(11);
  for (;;) {
    w.bch_flips.clear();
    for (uint64_t block : {0u, 1u})
      for (int i = 0; i < 6; ++i) w.bch_flips.push_back({block, rng() % 248});
    const Entry probe = build(w);
    std::vector<uint8_t> out;
    uint64_t len = 0;
    RepairStats st;
    repair_entry(probe.stored.data(), probe.stored.size(), probe, 0, 120, &out, &len, &st);
    if (st.blocks_failed == 2) return w.bch_flips;
  }
}

// Two hopeless blocks at the start of a payload of the given size: L1 and L2
// fill both candidate lists and L3 runs its 256 combinations, each of which
// is a pure candidate trial.
const Entry& trial_entry(uint64_t size) {
  static std::map<uint64_t, Entry> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  WriterEntry w;
  w.path = "t";
  w.data.resize(size);
  std::mt19937 rng(5);
  for (auto& b : w.data) b = static_cast<uint8_t>(rng());
  w.bch_code = 4;
  w.bch_flips = two_hopeless_blocks(w.data);
  return cache.emplace(size, build(w)).first->second;
}

void trial_cost(benchmark::State& state, TrialCrc trials) {
  const Entry& e = trial_entry(static_cast<uint64_t>(state.range(0)) << 20);
  // The two blocks are hopeless: no level recovers the entry, and L3 adds
  // candidates of its own beyond those of L2.
  const RepairStats first_l3 = run(e, 3, nullptr, trials), first_l2 = run(e, 2, nullptr, trials);
  if (first_l3.level >= 0 || first_l2.level >= 0 || first_l3.cands <= first_l2.cands) {
    state.SkipWithError("the hopeless entry recovered, or L3 tried no candidate");
    return;
  }
  double l3 = 0;
  int l3_cands = 0;
  for (auto _ : state) {
    RepairStats with_l3 = run(e, 3, nullptr, trials);
    RepairStats without = run(e, 2, nullptr, trials);
    l3 += with_l3.level_seconds[3];
    l3_cands += with_l3.cands - without.cands;
  }
  state.counters["us_per_candidate"] = l3_cands > 0 ? l3 * 1e6 / l3_cands : 0;
  state.counters["l3_candidates"] = static_cast<double>(l3_cands) / static_cast<double>(state.iterations());
}

void BM_CandidateTrial(benchmark::State& state) { trial_cost(state, TrialCrc::derived); }
void BM_CandidateTrial_FullPayloadReference(benchmark::State& state) { trial_cost(state, TrialCrc::full_payload); }
BENCHMARK(BM_CandidateTrial)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CandidateTrial_FullPayloadReference)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
