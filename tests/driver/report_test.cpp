// Verbose reports that depend on how an entry was searched: the " (CUDA)"
// mark of an entry whose Chase-1 pass ran on the accelerator, and the budget
// mark of the blocks line. run_repair runs in this process, with fake
// accelerator hooks where needed and standard output captured in a file;
// whole outputs are compared, with only the timings masked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "accel/accel.h"
#include "bch/bch.h"
#include "driver/driver.h"
#include "scratch.h"
#include "tools/writer.h"

namespace {

namespace fs = std::filesystem;

// Runs run_repair with standard output redirected to a temporary file.
std::string run_captured(const std::string& archive, const std::string& out_dir, double budget) {
  std::fflush(stdout);
  const std::string capture = out_dir + ".stdout";
  FILE* f = std::fopen(capture.c_str(), "w");
  EXPECT_NE(f, nullptr);
  const int saved = dup(1);
  dup2(fileno(f), 1);
  run_repair("quarn_deep_repair", archive.c_str(), out_dir.c_str(), 3, budget, nullptr, 1);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(f);
  std::ifstream in(capture);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A report against its golden text, in which "{T}" stands for a timing that
// varies ("0.003"); a level that never ran is written "0.000s" and must be
// exactly that. Everything else, counts included, is literal.
::testing::AssertionResult report_matches(const std::string& text, const std::string& golden) {
  const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t t = 0;
  for (size_t g = 0; g < golden.size(); ++g) {
    if (golden.compare(g, 3, "{T}") == 0) {
      const size_t start = t;
      while (digit(t)) ++t;
      if (t == start || t >= text.size() || text[t] != '.' || !digit(t + 1) || !digit(t + 2) ||
          !digit(t + 3))
        return ::testing::AssertionFailure() << "no timing at byte " << start << " of:\n" << text
                                             << "expected:\n" << golden;
      t += 4;
      g += 2;
    } else if (t >= text.size() || text[t++] != golden[g]) {
      return ::testing::AssertionFailure() << "differs at byte " << t - 1 << " of:\n" << text
                                           << "expected:\n" << golden;
    }
  }
  if (t != text.size())
    return ::testing::AssertionFailure() << "more than expected:\n" << text.substr(t);
  return ::testing::AssertionSuccess();
}

// One block of code 11 (m 10, t 8) with nine bit errors: beyond L0.
std::string write_l1_archive(const fs::path& dir) {
  WriterEntry e;
  e.path = "f.bin";
  for (int i = 0; i < 100; ++i) e.data.push_back(static_cast<uint8_t>(i * 53 + 7));
  e.bch_code = 11;
  for (uint64_t bit : {2u, 91u, 180u, 260u, 333u, 420u, 515u, 600u, 790u}) e.bch_flips.push_back({0, bit});
  ArchivePlan plan;
  plan.entries = {e};
  const std::string path = (dir / "a.qurn").string();
  EXPECT_TRUE(write_archive_file(path, plan));
  return path;
}

class Report : public ::testing::Test {
 protected:
  void TearDown() override { accel_bind_hooks(accel_default_hooks()); }
  ScratchDir dir_;
  fs::path root_ = dir_.path();
};

int yes() { return 1; }

// An accelerator that does exactly what the CPU decoder does.
int offload_like_the_cpu(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                         uint8_t* out, int out_cap, const uint64_t* suspects, int suspect_count,
                         int* trials, int* split, int* codewords) {
  ChaseCounters cc;
  const int k = bch_chase1(block, size, len, code, out, out_cap, suspects, suspect_count, &cc, -1);
  *trials = cc.trials;
  *split = cc.split;
  *codewords = cc.codewords;
  return k;
}

// An accelerator that runs but finds nothing, with counters of its own.
int offload_with_no_candidates(const uint8_t*, uint64_t, uint64_t, const BchCode&, uint8_t*, int,
                               const uint64_t*, int, int* trials, int* split, int* codewords) {
  *trials = 4;
  *split = 2;
  *codewords = 1;
  return 0;
}

const char* const kCpuReport =
    "f.bin: RECOVERED at L1 in {T}s (L0 {T}s, L1 {T}s, L2 0.000s, L3 0.000s) cands 1 crc-rejects 0 "
    "sha-rejects 0 bch-corrected 9\n"
    "  L0: {T}s trials 0 split 0 codewords 0\n"
    "  L1: {T}s trials 880 split 9 codewords 9\n"
    "  L2: 0.000s trials 0 split 0 codewords 0\n"
    "  L3: 0.000s trials 0 split 0 codewords 0\n"
    "  blocks 1/1 failed\n"
    "deep repair: 1 recovered (L0 0, L1 1, L2 0, L3 0), 0 failed, 0 directories, {T}s total\n";

TEST_F(Report, AcceleratedRunDiffersOnlyByTheMark) {
  const std::string archive = write_l1_archive(root_);
  EXPECT_TRUE(report_matches(run_captured(archive, (root_ / "cpu").string(), 120), kCpuReport));

  const AccelHooks fake = {nullptr, nullptr, nullptr, yes, offload_like_the_cpu};
  accel_bind_hooks(&fake);
  std::string expected = kCpuReport;
  expected.insert(expected.find('\n', expected.find("  L1: ")), " (CUDA)");
  EXPECT_TRUE(report_matches(run_captured(archive, (root_ / "accel").string(), 120), expected));
}

TEST_F(Report, AcceleratorCountersAreReportedAsItsOwn) {
  // The accelerator finds nothing, so Chase-2 on the CPU repairs the block.
  const std::string archive = write_l1_archive(root_);
  const AccelHooks fake = {nullptr, nullptr, nullptr, yes, offload_with_no_candidates};
  accel_bind_hooks(&fake);
  EXPECT_TRUE(report_matches(run_captured(archive, (root_ / "out").string(), 120),
            "f.bin: RECOVERED at L2 in {T}s (L0 {T}s, L1 {T}s, L2 {T}s, L3 0.000s) cands 1 "
            "crc-rejects 0 sha-rejects 0 bch-corrected 9\n"
            "  L0: {T}s trials 0 split 0 codewords 0\n"
            "  L1: {T}s trials 4 split 2 codewords 1 (CUDA)\n"
            "  L2: {T}s trials 104387 split 22 codewords 15\n"
            "  L3: 0.000s trials 0 split 0 codewords 0\n"
            "  blocks 1/1 failed\n"
            "deep repair: 1 recovered (L0 0, L1 0, L2 1, L3 0), 0 failed, 0 directories, {T}s "
            "total\n"));
}

TEST_F(Report, BudgetHitMarksTheBlocksLine) {
  // Code 46 (m 16, t 32): one 8127-byte block with 33 errors takes far longer
  // than the budget at L1.
  WriterEntry e;
  e.path = "slow.bin";
  e.data.assign(8127, 0x5c);
  e.bch_code = 46;
  for (uint64_t i = 0; i < 33; ++i) e.bch_flips.push_back({0, 100 + 1500 * i});
  ArchivePlan plan;
  plan.entries = {e};
  const std::string archive = (root_ / "b.qurn").string();
  ASSERT_TRUE(write_archive_file(archive, plan));
  // The deadline has passed before the first Chase-1 trial ends.
  EXPECT_TRUE(report_matches(run_captured(archive, (root_ / "out").string(), 1e-6),
            "slow.bin: FAILED (stage budget) after {T}s, cands 0 crc-rejects 0 sha-rejects 0\n"
            "  L0: {T}s trials 0 split 0 codewords 0\n"
            "  L1: {T}s trials 1 split 0 codewords 0\n"
            "  L2: 0.000s trials 0 split 0 codewords 0\n"
            "  L3: 0.000s trials 0 split 0 codewords 0\n"
            "  blocks 1/1 failed (partial: budget hit)\n"
            "deep repair: 0 recovered (L0 0, L1 0, L2 0, L3 0), 1 failed, 0 directories, {T}s "
            "total\n"));
}

}  // namespace
