// The two ways the program allocates arrays whose size comes from its input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

// Plain allocation for bookkeeping and scratch: null when memory runs out, and
// the caller degrades. At least one element, so an empty block still has room.
template <typename T>
std::unique_ptr<T[]> try_alloc(uint64_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[std::max<uint64_t>(count, 1)]);
}

// Checked allocation of a payload-sized buffer: exhaustion throws
// std::bad_alloc, which ends the process with the out-of-memory message.
inline std::unique_ptr<uint8_t[]> checked_alloc(uint64_t count) {
  return std::unique_ptr<uint8_t[]>(new uint8_t[std::max<uint64_t>(count, 1)]);
}
