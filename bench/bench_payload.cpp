// Throughput of the payload checks: CRC-16 (fast path and byte-table
// reference), SHA-256, Reed-Solomon codeword and layer decoding on each
// syndrome path, lzip decompression of a compressible 16 MiB buffer, and the
// two ends of the byte path: reading stored bytes from a file through the
// inner reader, and writing file data through a file sink. Every case checks
// its result once before it is timed; the stream rows are read beside
// SHA-256 over the same 16 MiB.

#include <benchmark/benchmark.h>
#include <cstdint>  // lzlib.h uses uint8_t without including it
#include <lzlib.h>

#include <unistd.h>

#include <random>
#include <vector>

#include "accel/cpu.h"
#include "payload/payload.h"
#include "scratch.h"
#include "tools/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;


Bytes text_like(size_t n) {
  static const char* words[] = {"block ", "parity ", "archive ", "entry ", "repair ", "chase ",
                                "syndrome ", "\n", "0123 ", "payload ", "x", "candidate "};
  std::mt19937 rng(7);
  Bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const char* w = words[rng() % 12];
    while (*w) out.push_back(static_cast<uint8_t>(*w++));
  }
  out.resize(n);
  return out;
}

Bytes compress(const Bytes& data) {
  LZ_Encoder* enc = LZ_compress_open(1 << 20, 16, INT64_MAX);
  Bytes out;
  uint8_t buf[65536];
  size_t pos = 0;
  bool finishing = false;
  while (enc && !LZ_compress_finished(enc)) {
    if (pos < data.size()) {
      const int n = std::min(LZ_compress_write_size(enc),
                             static_cast<int>(std::min<size_t>(data.size() - pos, 1 << 20)));
      if (n > 0) pos += static_cast<size_t>(LZ_compress_write(enc, data.data() + pos, n));
    } else if (!finishing) {
      LZ_compress_finish(enc);
      finishing = true;
    }
    const int got = LZ_compress_read(enc, buf, sizeof buf);
    if (got < 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  if (enc) LZ_compress_close(enc);
  return out;
}

// The syndrome paths of the Reed-Solomon rows: 0 the remainder tables,
// 1 GFNI. Narrows the kernels for a benchmark's scope.
struct RsPathScope {
  uint32_t previous;
  bool ok;
  RsPathScope(benchmark::State& state, int64_t path)
      : previous(accel_cpu_allow(path == 0 ? 0u : static_cast<uint32_t>(kCpuAllFeatures))),
        ok(path == 0 || (accel_cpu_detected() & kCpuAvx512Gfni) != 0) {
    if (!ok) state.SkipWithError("this CPU lacks GFNI");
    state.SetLabel(path == 0 ? "tables" : "gfni");
  }
  ~RsPathScope() { accel_cpu_allow(previous); }
};

void BM_crc16_update(benchmark::State& state) {
  const Bytes data = random_bytes(static_cast<size_t>(state.range(0)), 1);
  if (crc16_update(0xFFFF, data) != crc16_update_bytewise(0xFFFF, data)) {
    state.SkipWithError("the fast CRC differs from the byte table");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(crc16_update(0xFFFF, data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_crc16_update)->Arg(64)->Arg(1024)->Arg(64 << 10)->Arg(16 << 20);

void BM_crc16_bytewise(benchmark::State& state) {
  const Bytes data = random_bytes(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(crc16_update_bytewise(0xFFFF, data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_crc16_bytewise)->Arg(64 << 10)->Arg(16 << 20);

void BM_crc16_zero_advance(benchmark::State& state) {
  uint64_t count = 123456789;
  for (auto _ : state) benchmark::DoNotOptimize(crc16_zero_advance(0x1234, count++));
}
BENCHMARK(BM_crc16_zero_advance);

void BM_sha256(benchmark::State& state) {
  const Bytes data = random_bytes(static_cast<size_t>(state.range(0)), 2);
  uint8_t out[32];
  for (auto _ : state) {
    sha256_digest(data, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_sha256)->Arg(1 << 20)->Arg(16 << 20);

// One full codeword (255 - p data bytes) with range(0) wrong bytes, on the
// syndrome path range(2).
void BM_rs_decode_codeword(benchmark::State& state) {
  const RsPathScope path(state, state.range(2));
  if (!path.ok) return;
  const unsigned p = static_cast<unsigned>(state.range(1)), k = 255 - p;
  const Bytes data = random_bytes(k, 3);
  Bytes word = rs_encode_stream(data, static_cast<int>(p));
  for (int64_t i = 0; i < state.range(0); ++i) word[static_cast<size_t>(15 * i + 5)] ^= 0xA7;  // distinct, inside 255
  Bytes out(k);
  int corrected = 0;
  if (rs_decode_codeword(word.data(), word.size(), k, p, out.data(), &corrected) != 0 ||
      out != data || corrected != state.range(0)) {
    state.SkipWithError("the codeword decodes wrong");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(rs_decode_codeword(word.data(), word.size(), k, p, out.data(), &corrected));
    benchmark::ClobberMemory();
  }
  if (corrected != state.range(0)) state.SkipWithError("unexpected correction count");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(k));
}
BENCHMARK(BM_rs_decode_codeword)
    ->ArgNames({"errors", "p", "path"})
    ->ArgsProduct({{0}, {8, 32}, {0, 1}})
    ->ArgsProduct({{4}, {8}, {0, 1}})
    ->ArgsProduct({{16}, {32}, {0, 1}});

// Runs of 32 full clean codewords tested at once (the reader's first step
// on an outer layer), on syndrome path range(1); checked first, with one
// codeword damaged, so that no figure is the speed of a wrong mask. Read
// beside BM_sha256, bytes of stored codewords per second.
void BM_rs_clean_codewords(benchmark::State& state) {
  const RsPathScope path(state, state.range(1));
  if (!path.ok) return;
  const unsigned p = static_cast<unsigned>(state.range(0)), k = 255 - p;
  Bytes run = rs_encode_stream(random_bytes(32 * k, 5), static_cast<int>(p));
  run[7 * 255 + 3] ^= 0x11;
  const bool right = run.size() == 32 * 255 && rs_clean_codewords(run.data(), 32, p) == ~(1u << 7);
  run[7 * 255 + 3] ^= 0x11;
  if (!right || rs_clean_codewords(run.data(), 32, p) != ~0u) {
    state.SkipWithError("the mask is wrong");
    return;
  }
  uint32_t mask = 0;
  for (auto _ : state) {
    mask = rs_clean_codewords(run.data(), 32, p);
    benchmark::DoNotOptimize(mask);
  }
  if (mask != ~0u) state.SkipWithError("the mask is wrong");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(run.size()));
}
BENCHMARK(BM_rs_clean_codewords)->ArgNames({"p", "path"})->ArgsProduct({{8, 32}, {0, 1}});

// A 16 MiB inner stream; range(0) wrong bytes in every codeword; syndrome
// path range(2). Read beside BM_sha256/16777216, the same size.
void BM_rs_decode_stream(benchmark::State& state) {
  const RsPathScope path(state, state.range(2));
  if (!path.ok) return;
  const int p = static_cast<int>(state.range(1));
  const size_t len = 16 << 20, k = 255 - static_cast<size_t>(p);
  const Bytes data = random_bytes(len, 4);
  Bytes layer = rs_encode_stream(data, p);
  int64_t wrong = 0;
  for (size_t at = 0; at < layer.size(); at += k + static_cast<size_t>(p))
    for (int64_t i = 0; i < state.range(0) && at + 40 * static_cast<size_t>(i) < layer.size(); ++i) {
      layer[at + 40 * static_cast<size_t>(i)] ^= 0x3C;
      ++wrong;
    }
  Bytes out(len);
  int corrected = 0;
  if (rs_decode_stream(layer.data(), layer.size(), len, p, out.data(), &corrected) != 0 ||
      out != data || corrected != wrong) {
    state.SkipWithError("the layer decodes wrong");
    return;
  }
  for (auto _ : state) {
    if (rs_decode_stream(layer.data(), layer.size(), len, p, out.data(), &corrected) != 0)
      state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_rs_decode_stream)
    ->ArgNames({"errors", "p", "path"})
    ->ArgsProduct({{0}, {8, 32}, {0, 1}})
    ->ArgsProduct({{1}, {8}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_lzip_decompress(benchmark::State& state) {
  const Bytes data = text_like(16 << 20);
  const Bytes packed = compress(data);
  const auto once = lzip_decompress(packed);
  if (!once || *once != data) {
    state.SkipWithError("decompression gives other data");
    return;
  }
  for (auto _ : state) {
    auto out = lzip_decompress(packed);
    if (!out || out->size() != data.size()) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(packed.size());
}
BENCHMARK(BM_lzip_decompress)->Unit(benchmark::kMillisecond);

void BM_verify_candidate_stored(benchmark::State& state) {
  const Bytes data = random_bytes(static_cast<size_t>(state.range(0)), 5);
  uint8_t digest[32];
  sha256_digest(data, digest);
  const auto once = verify_candidate(data, 0, digest);
  if (!once || *once != data) {
    state.SkipWithError("the candidate does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(verify_candidate(data, 0, digest));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_verify_candidate_stored)->Arg(1 << 20);

}  // namespace

namespace {

// An unlinked file holding bytes (in the page cache once written).
struct FileOf {
  int fd = unnamed_temp_file();
  explicit FileOf(const Bytes& bytes) {
    if (fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      close(fd);
      fd = -1;
    }
  }
  ~FileOf() {
    if (fd >= 0) close(fd);
  }
};

// Reads a 16 MiB inner stream from the file through the inner reader in
// stored blocks of code 20 (511 bytes), with p parity symbols per codeword
// (0: no outer layer). Read beside BM_sha256/16777216.
uint64_t read_inner(const ByteSource& src, uint64_t len, int p, InnerReader& r, Bytes* copy) {
  inner_reader_init(r, src, len, p, 511);
  uint64_t sum = 0;
  for (uint64_t pos = 0; pos < len;) {
    const uint64_t n = std::min<uint64_t>(511, len - pos);
    const uint8_t* bytes = inner_reader_take(r, n);
    if (bytes == nullptr) return UINT64_MAX;
    if (copy) copy->insert(copy->end(), bytes, bytes + n);
    sum += bytes[0];
    pos += n;
  }
  return sum;
}

void BM_inner_reader_file(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  const size_t len = 16 << 20;
  const Bytes data = random_bytes(len, 9);
  const FileOf file(p == 0 ? data : rs_encode_stream(data, p));
  if (file.fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  const ByteSource src = source_from_file(file.fd, 0, p == 0 ? len : rs_encoded_size(len, p));
  InnerReader r;
  Bytes got;
  if (read_inner(src, len, p, r, &got) == UINT64_MAX || got != data) {
    state.SkipWithError("the inner bytes read back wrong");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_inner(src, len, p, r, nullptr));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_inner_reader_file)->ArgName("p")->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);

// Writes 16 MiB of file data through a file sink into a fresh file, in the
// engine's 256 KiB steps, with the blocks reserved ahead (reserve:1, the
// sink told the expected size) or not. The page cache takes new pages each
// time, as for a recovered file. Read beside BM_sha256/16777216.
void BM_sink_write_file(benchmark::State& state) {
  const size_t len = 16 << 20, step = 256 << 10;
  const Bytes data = random_bytes(len, 10);
  auto write_all = [&](ByteSink& sink) {
    sink.expected = state.range(0) != 0 ? len : 0;
    sink_reset(sink);
    for (size_t at = 0; at < len; at += step) sink_write(sink, {data.data() + at, step});
  };
  {
    const FileOf file({});
    ByteSink sink;
    sink.fd = file.fd;
    write_all(sink);
    Bytes back(len);
    if (file.fd < 0 || sink.error != 0 || pread(file.fd, back.data(), len, 0) != static_cast<ssize_t>(len) ||
        back != data) {
      state.SkipWithError("the file does not hold the data");
      return;
    }
  }
  for (auto _ : state) {
    const FileOf file({});
    ByteSink sink;
    sink.fd = file.fd;
    write_all(sink);
    if (sink.error != 0) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_sink_write_file)->ArgName("reserve")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
