// Per-block lists of distinct rejected candidates, kept from L1 and L2 for
// the cross-block pass. All lists of one entry share a byte cap so that the
// memory kept for L3 stays bounded however long the payload is.
#include <cstring>
#include <new>

#include "repair/repair.h"

void candidate_list_append(CandidateList& list, uint64_t entry_size, const uint8_t* candidate,
                           uint64_t& candidate_bytes) {
  if (list.count >= kCandidateListMax) return;
  for (int i = 0; i < list.count; ++i) {
    if (entry_size == 0 || std::memcmp(list.entries.data() + i * entry_size, candidate,
                                       entry_size) == 0)
      return;
  }
  if (candidate_bytes + entry_size > kCandidateBytesMax) {
    list.lost = true;
    return;
  }
  // Plain allocation: a list that cannot grow only loses this candidate.
  try {
    list.entries.resize(static_cast<size_t>((list.count + 1) * entry_size));
  } catch (const std::bad_alloc&) {
    list.lost = true;
    return;
  }
  if (entry_size != 0)
    std::memcpy(list.entries.data() + list.count * entry_size, candidate, entry_size);
  list.count += 1;
  list.entry_size = entry_size;
  candidate_bytes += entry_size;
}

void candidate_list_clear(CandidateList& list, uint64_t& candidate_bytes) {
  if (list.count > 0) candidate_bytes -= static_cast<uint64_t>(list.count) * list.entry_size;
  list.entries.clear();
  list.entries.shrink_to_fit();
  list.count = 0;
  list.entry_size = 0;
  list.lost = false;
  list.chase2_complete = false;
}
