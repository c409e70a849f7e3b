// The resynchronising header search (archive_resync) over 64 MiB that hold
// no entry header: random bytes as the floor, and near-valid bytes that pass
// the cheap field checks at most positions (repeating 17 x 0x01 + 21 x 0x00),
// and back-to-back QURN headers whose CRC-32 holds but which the reader
// refuses (BCH flag with code 0), one every 81 bytes; both must cost no more
// than a small factor over the floor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "archive/archive.h"

namespace {

constexpr size_t kBytes = size_t{64} << 20;

std::vector<uint8_t> random_bytes() {
  std::mt19937 rng(5);
  std::vector<uint8_t> b(kBytes);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::vector<uint8_t> near_valid_bytes() {
  std::vector<uint8_t> b(kBytes);
  for (size_t i = 0; i < b.size(); ++i) b[i] = i % 38 < 17 ? 0x01 : 0x00;
  return b;
}

std::vector<uint8_t> refused_headers() {
  uint8_t h[kQurnEntryHeaderSize + 1] = {};
  h[0] = 1;           // path_len
  h[4] = kFlagBch;    // with bch_code 0, which no code has
  const uint32_t crc = crc32(h, kQurnEntryHeaderSize - 4);
  for (int i = 0; i < 4; ++i) h[kQurnEntryHeaderSize - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  h[kQurnEntryHeaderSize] = 'x';
  std::vector<uint8_t> b(kBytes);
  for (size_t i = 0; i < b.size(); ++i) b[i] = h[i % sizeof h];
  return b;
}

// An unlinked file holding the bytes, its last two made nonzero so that the
// search finds no end marker either and runs to the end.
FILE* file_of(std::vector<uint8_t> bytes) {
  bytes[bytes.size() - 1] = bytes[bytes.size() - 2] = 0xee;
  FILE* f = std::tmpfile();
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return nullptr;
  std::fflush(f);
  return f;
}

void run(benchmark::State& state, FILE* f, uint32_t magic) {
  if (!f) {
    state.SkipWithError("no temporary file");
    return;
  }
  for (auto _ : state) {
    uint64_t found = 0;
    const int rc = archive_resync(f, magic, 16, kBytes, &found);
    if (rc != 1) state.SkipWithError("a header was found where there is none");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Resync_Random(benchmark::State& state) {
  static FILE* f = file_of(random_bytes());
  run(state, f, state.range(0) ? kKodrMagic : kQurnMagic);
}
BENCHMARK(BM_Resync_Random)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Resync_NearValid(benchmark::State& state) {
  static FILE* f = file_of(near_valid_bytes());
  run(state, f, state.range(0) ? kKodrMagic : kQurnMagic);
}
BENCHMARK(BM_Resync_NearValid)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Resync_RefusedHeaders(benchmark::State& state) {
  static FILE* f = file_of(refused_headers());
  run(state, f, kQurnMagic);
}
BENCHMARK(BM_Resync_RefusedHeaders)->Unit(benchmark::kMillisecond);

}  // namespace
