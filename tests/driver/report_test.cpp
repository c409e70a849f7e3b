// Verbose report lines that depend on how an entry was searched: the " (CUDA)"
// mark of an entry whose Chase-1 pass ran on the accelerator, and the budget
// mark of the blocks line. run_repair runs in this process, with fake
// accelerator hooks where needed and standard output captured in a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "accel/accel.h"
#include "driver/driver.h"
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
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qdr-report-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    accel_bind_hooks(accel_default_hooks());
    fs::remove_all(root_);
  }
  fs::path root_;
};

int yes() { return 1; }
int offload_with_no_candidates(const uint8_t*, uint64_t, uint64_t, const BchCode&, uint8_t*, int,
                               const uint64_t*, int, int* trials, int* split, int* codewords) {
  *trials = 4;
  *split = 2;
  *codewords = 1;
  return 0;
}

TEST_F(Report, AcceleratedChase1MarksTheL1Line) {
  const std::string archive = write_l1_archive(root_);
  const AccelHooks fake = {nullptr, nullptr, nullptr, yes, offload_with_no_candidates};
  accel_bind_hooks(&fake);
  const std::string out = run_captured(archive, (root_ / "out").string(), 120);
  EXPECT_NE(out.find("  L1: "), std::string::npos) << out;
  EXPECT_NE(out.find(" trials 4 split 2 codewords 1 (CUDA)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("(CUDA)", out.find("  L2: ")), std::string::npos) << out;

  accel_bind_hooks(accel_default_hooks());
  const std::string cpu = run_captured(archive, (root_ / "out2").string(), 120);
  EXPECT_EQ(cpu.find("(CUDA)"), std::string::npos) << cpu;
  EXPECT_NE(cpu.find("f.bin: RECOVERED at L1 "), std::string::npos) << cpu;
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
  const std::string out = run_captured(archive, (root_ / "out").string(), 1e-6);
  EXPECT_NE(out.find("slow.bin: FAILED (stage budget) after "), std::string::npos) << out;
  EXPECT_NE(out.find("  L1: "), std::string::npos) << out;
  EXPECT_NE(out.find(" trials 1 split "), std::string::npos) << out;
  EXPECT_NE(out.find("  blocks 1/1 failed (partial: budget hit)\n"), std::string::npos) << out;
}

}  // namespace
