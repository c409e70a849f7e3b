// Rescue mapfiles: the text a disk-rescue run leaves behind to say which byte
// ranges of the image it could not read. Parsed into erased ranges, the
// bytes that every decoder should treat as erasures rather than errors.
//
// Format: lines starting with '#' are comments, blank lines are ignored. The
// first other line is the status line "current_pos current_status
// [current_pass]"; every later line is a block "pos size status". Numbers are
// hexadecimal with a 0x prefix or decimal, positions and ends below 2^63.
// Block status '+' is a range read correctly; '-', '*', '/' and '?' are
// ranges not read correctly. Blocks are sorted by position and never
// overlap; gaps are allowed and count as read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A half-open range [begin, end) of bytes that could not be read.
struct ErasedRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct MapfileError {
  int line = 0;         // 1-based line of the fault
  std::string message;  // what is wrong with it
};

// The not-read ranges of a mapfile, adjacent ones merged, ascending. 0, or
// -1 with err filled (nothing is returned in bad).
int mapfile_parse(std::string_view text, std::vector<ErasedRange>& bad, MapfileError& err);

// The ranges of `map` (ascending, disjoint) that fall in [begin, begin +
// size), shifted so that begin becomes 0: the erasures of one entry's
// stored bytes.
std::vector<ErasedRange> erased_ranges_within(const std::vector<ErasedRange>& map,
                                              uint64_t begin, uint64_t size);
