// The search of L4 (repair/level4.cpp): one candidate per block, chosen so
// that the XOR of their CRC-16 deltas is the target, in order of total
// distance. Internal to the repair subsystem.
#pragma once

#include <cstdint>
#include <vector>

struct AssemblyCandidate {
  uint32_t distance;  // bits changed in the block
  uint16_t delta;     // CRC-16 change of the payload
};

struct AssemblyStats {
  // Choices examined one at a time: every CRC survivor, and every choice for
  // the blocks outside the CRC table that no completion in the table matches
  // (it stands for all its completions at once).
  long combinations = 0;
  long survivors = 0;     // ... that matched the target
  int table_blocks = 0;   // blocks of two or more candidates searched through the table
  bool capped = false;    // the search states reached kAssemblyMaxStates
  bool stopped = false;   // the deadline passed
};

// Search states kept at most (16 bytes each, plus 8 in the heap).
inline constexpr uint32_t kAssemblyMaxStates = uint32_t{1} << 20;
// The CRC table: for each of its blocks and each CRC-16 value, the least
// distance with which that block and the table's later ones make the value
// (2 bytes a cell, 128 KiB a block). At most this many blocks ...
inline constexpr int kAssemblyTableBlocks = 32;
// ... and candidates x 65536 cell updates to build it.
inline constexpr long kAssemblyTableWork = long{1} << 25;
// The clock is read after every this many steps of the search, after each
// block of the table and after each survivor handed to the visit.
inline constexpr long kAssemblyDeadlineStride = 1024;

// Called for each CRC survivor with the candidate index of every block: 0
// accept (the search ends with 0), 1 reject (it goes on), 2 pass over (a
// choice that an earlier search verified and rejected: counted neither as a
// combination nor against max_survivors), -1 stop (it ends with -1).
using AssemblyVisit = int (*)(void* ctx, const std::vector<uint32_t>& choice);

// Every block's list must be sorted by distance (stable order among equals
// is kept) and non-empty. Hands every choice whose deltas XOR to the target
// to visit, in nondecreasing total distance, each exactly once, without
// visiting the others one by one: the blocks of two or more candidates with
// the smallest gaps between their first two distances go into the CRC table
// (within its caps), the others are enumerated best first and each of their
// choices looked up there. Ends after max_combinations combinations
// examined or max_survivors survivors rejected; deadline is a now_seconds()
// reading (negative: none). 0 accepted, 1 none accepted (every choice
// tried, or a cap reached), -1 stopped by the visit or the deadline.
int assembly_search(const std::vector<std::vector<AssemblyCandidate>>& lists, uint16_t target,
                    long max_combinations, long max_survivors, double deadline,
                    AssemblyVisit visit, void* ctx, AssemblyStats& stats);
