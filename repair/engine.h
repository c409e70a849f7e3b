// Engine state shared by the entry flow (repair.cpp) and the soft levels
// (levels.cpp). Internal to the repair subsystem.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/alloc.h"
#include "repair/repair.h"

struct BchCode;

// One BCH block of the entry: where its data sits in the payload and where
// its stored bytes (data then parity) sit in the inner bytes.
struct BlockSpan {
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  uint64_t stored_offset = 0;
  uint64_t stored_length = 0;
};

struct EngineState {
  RepairStats* stats = nullptr;
  // Inputs.
  const uint8_t* inner = nullptr;  // the stored bytes, or the outer decoder's output
  uint64_t inner_size = 0;
  int compression = 0;
  const uint8_t* sha256 = nullptr;
  uint64_t max_data_len = UINT64_MAX;  // decompression bound of a candidate
  uint64_t payload_size = 0;
  uint16_t crc16 = 0;
  int max_level = 0;
  double budget = 0;
  const BchCode* code = nullptr;
  // Outputs.
  std::vector<uint8_t>* out = nullptr;
  uint64_t* out_len = nullptr;
  // Block table and the L0 result.
  uint64_t block_count = 0;
  std::unique_ptr<BlockSpan[]> blocks;
  std::unique_ptr<uint8_t[]> decoded;  // 1 when the block decoded at L0
  std::unique_ptr<uint8_t[]> l0;       // payload_size bytes
  int l0_corrected = 0;
  // CRC-16 of the L0 result, taken once: every candidate trial starts from it.
  uint16_t l0_crc = 0;
  bool l0_crc_known = false;
  uint64_t failed = 0;
  std::unique_ptr<uint64_t[]> work_list;
  uint64_t work_count = 0;
  std::unique_ptr<CandidateList[]> lists;
  uint64_t candidate_bytes = 0;
  bool keep_lists = false;
  // Times.
  double t0 = 0;
  double deadline = 0;
};

// The CRC-16 of the L0 result, computed on first use.
uint16_t engine_l0_crc(EngineState& e);
// Runs L1, L2 and L3 as the highest level permits; returns 0 on success.
int repair_soft_levels(EngineState& e);
// Chooses the failure stage, records the total time, frees the lists; -1.
int engine_failure_exit(EngineState& e);
