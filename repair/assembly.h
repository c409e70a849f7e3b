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
  long combinations = 0;  // choices whose CRC-16 was computed
  long survivors = 0;     // ... that matched the target
  bool capped = false;    // the search states reached kAssemblyMaxStates
  bool stopped = false;   // the deadline passed
};

// Search states kept at most (16 bytes each, plus 8 in the heap).
inline constexpr uint32_t kAssemblyMaxStates = uint32_t{1} << 20;
// The clock is read after every this many combinations.
inline constexpr long kAssemblyDeadlineStride = 1024;

// Called for each CRC survivor with the candidate index of every block: 0
// accept (the search ends with 0), 1 reject (it goes on), -1 stop (it ends
// with -1).
using AssemblyVisit = int (*)(void* ctx, const std::vector<uint32_t>& choice);

// Every block's list must be sorted by distance (stable order among equals
// is kept) and non-empty. Tries the combinations in nondecreasing total
// distance, each exactly once, at most max_combinations; deadline is a
// now_seconds() reading (negative: none). 0 accepted, 1 none accepted
// (every combination tried, or the cap reached), -1 stopped by the visit or
// the deadline.
int assembly_search(const std::vector<std::vector<AssemblyCandidate>>& lists, uint16_t target,
                    long max_combinations, double deadline, AssemblyVisit visit, void* ctx,
                    AssemblyStats& stats);
