#include "base/clock.h"

#include <cstdint>
#include <ctime>

// Whole seconds by integer division, the remainder through whole nanoseconds:
// the counter here is CLOCK_MONOTONIC in nanoseconds (frequency 10^9).
double now_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
  const uint64_t f = 1000000000ull;
  const uint64_t n = static_cast<uint64_t>(ts.tv_sec) * f + static_cast<uint64_t>(ts.tv_nsec);
  return static_cast<double>(n / f) + static_cast<double>((n % f) * 1000000000ull / f) / 1e9;
}
