// Running the Chase decoders on a test block, and the flip orders they are
// expected to follow, written out plainly for the reference.
#pragma once

#include "soft_fixture.h"

namespace soft_test {

using ChaseFn = int (*)(const uint8_t*, uint64_t, uint64_t, const BchCode&, uint8_t*, int,
                        const uint64_t*, int, ChaseCounters*, double);

// One decoder call as the tests compare it; candidates stays empty unless result is positive.
struct ChaseOutcome {
  int result = 0;
  std::vector<Bytes> candidates;
  ChaseCounters counters;
};

inline ChaseOutcome run_chase(ChaseFn fn, const TestBlock& b, const Positions& suspects,
                              int out_cap, double deadline = -1.0) {
  ChaseOutcome o;
  o.counters = dirty_counters();
  // At least one slot and one byte, so data() points at real storage for a zero out_cap or len.
  // Raising out_cap before the cast also keeps a negative value from wrapping to a huge size; the
  // decoder still gets out_cap unchanged.
  Bytes area(std::max<uint64_t>(static_cast<uint64_t>(std::max(out_cap, 1)) * b.len, 1));
  const Bytes before = b.received;
  o.result = fn(b.received.data(), b.size(), b.len, *b.code, area.data(), out_cap,
                suspects.empty() ? nullptr : suspects.data(), static_cast<int>(suspects.size()),
                &o.counters, deadline);
  EXPECT_EQ(b.received, before) << "the decoder must not change the block";
  if (o.result > 0) o.candidates = slots(area, b.len, o.result);
  return o;
}

inline Positions suspects_of(const TestBlock& b, int cap = kSuspectCap) {
  Positions s(static_cast<size_t>(std::max(cap, 1)));
  int n = bch_suspect_search(b.received.data(), b.size(), b.len, *b.code, s.data(), cap);
  // A negative return becomes an empty list; cast directly to size_t it would ask for a huge one.
  s.resize(static_cast<size_t>(std::max(n, 0)));
  return s;
}

inline bool in(const Positions& list, uint64_t p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// Chase-1 order: suspects below N, then every unlisted position ascending.
inline std::vector<Positions> chase1_order(const Positions& suspects, uint64_t N) {
  std::vector<Positions> order;
  // Suspects keep their list order and repeats: {2, 9, 2} with N = 4 gives {2}, {2}, {0}, {1},
  // {3}.
  for (uint64_t s : suspects)
    if (s < N) order.push_back({s});
  for (uint64_t p = 0; p < N; ++p)
    if (!in(suspects, p)) order.push_back({p});
  return order;
}

// Chase-2 order: suspect pairs, then each anchor with every partner except
// itself and flagged partners below it.
inline std::vector<Positions> chase2_order(const Positions& suspects, uint64_t N) {
  std::vector<Positions> order;
  Positions below;
  for (uint64_t s : suspects)
    if (s < N) below.push_back(s);
  for (size_t i = 0; i < below.size(); ++i)
    for (size_t k = i + 1; k < below.size(); ++k) order.push_back({below[i], below[k]});
  Positions anchors;
  for (uint64_t s : below)
    if (anchors.size() < 128 && !in(anchors, s)) anchors.push_back(s);
  uint64_t fill_end = 0;
  if (anchors.size() < 128) {
    // Fills up to 128 distinct anchors from position 0, so afterwards every position below
    // fill_end is an anchor. With suspects {2} and N = 200 it stops at fill_end = 128.
    while (fill_end < N && anchors.size() < 128) {
      if (!in(anchors, fill_end)) anchors.push_back(fill_end);
      ++fill_end;
    }
  }
  for (uint64_t a : anchors)
    for (uint64_t b = 0; b < N; ++b) {
      const bool flagged = b < fill_end || in(suspects, b);
      // Two flagged positions pair only from the lower one: anchor 5 skips partner 2, as anchor 2
      // gives {2, 5}. A suspect pair already listed above is repeated here, and each repeat counts
      // as another trial.
      if (b != a && (!flagged || b > a)) order.push_back({a, b});
    }
  return order;
}

inline void expect_matches_reference(const ChaseOutcome& o, const Reference& ref) {
  EXPECT_EQ(o.result, static_cast<int>(ref.candidates.size()));
  EXPECT_TRUE(o.candidates == ref.candidates) << "candidates or their order differ";
  EXPECT_EQ(o.counters.trials, ref.counters.trials);
  EXPECT_EQ(o.counters.split, ref.counters.split);
  EXPECT_EQ(o.counters.codewords, ref.counters.codewords);
  EXPECT_EQ(o.counters.candidates, ref.counters.candidates);
  // Fits only runs that no deadline stopped.
  EXPECT_EQ(o.counters.budget_hit, 0);
}

}  // namespace soft_test
