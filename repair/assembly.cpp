// Best-first enumeration of one choice per list by total distance (see
// repair/assembly.h). The lists with two or more entries are ordered by the
// gap between their first two distances; a state is its parent's choice with
// list `pos` moved to entry `idx`, and a state makes at most three children:
// the next entry of the same list, also moving the next list to its second
// entry, or (from a second entry) moving that change to the next list. Every
// choice then has exactly one parent whose total distance is no larger, so a
// heap ordered by distance yields every choice once and in order. A state
// holds its CRC-16 as the XOR of the chosen deltas, one XOR per move.
#include "repair/assembly.h"

#include <algorithm>
#include <queue>

#include "base/clock.h"

namespace {

struct State {
  uint32_t parent;
  uint32_t pos;
  uint32_t dist;
  uint16_t idx;
  uint16_t crc;
};
constexpr uint32_t kRoot = UINT32_MAX;

struct Search {
  const std::vector<std::vector<AssemblyCandidate>>& lists;
  std::vector<uint32_t> order;  // lists with two or more entries, by first gap
  std::vector<State> states;
  using Item = std::pair<uint32_t, uint32_t>;  // (distance, state)
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  AssemblyStats& stats;

  const AssemblyCandidate& at(uint32_t pos, uint32_t idx) const { return lists[order[pos]][idx]; }
  uint32_t gap(uint32_t pos, uint32_t i, uint32_t j) const {
    return at(pos, j).distance - at(pos, i).distance;
  }
  uint16_t dcrc(uint32_t pos, uint32_t i, uint32_t j) const {
    return static_cast<uint16_t>(at(pos, i).delta ^ at(pos, j).delta);
  }
};

void push(Search& s, uint32_t parent, uint32_t pos, uint32_t idx, uint32_t dist, uint16_t crc) {
  if (s.states.size() >= kAssemblyMaxStates) {
    s.stats.capped = true;
    return;
  }
  s.states.push_back({parent, pos, dist, static_cast<uint16_t>(idx), crc});
  s.heap.emplace(dist, static_cast<uint32_t>(s.states.size() - 1));
}

void expand(Search& s, uint32_t id) {
  const State x = s.states[id];
  const uint32_t k = static_cast<uint32_t>(s.order.size());
  if (x.pos + 1 < k) {
    const uint32_t q = x.pos + 1;
    push(s, id, q, 1, x.dist + s.gap(q, 0, 1), static_cast<uint16_t>(x.crc ^ s.dcrc(q, 0, 1)));
    if (x.idx == 1)
      push(s, x.parent, q, 1, x.dist - s.gap(x.pos, 0, 1) + s.gap(q, 0, 1),
           static_cast<uint16_t>(x.crc ^ s.dcrc(x.pos, 0, 1) ^ s.dcrc(q, 0, 1)));
  }
  if (x.idx + 1u < s.lists[s.order[x.pos]].size())
    push(s, x.parent, x.pos, x.idx + 1u, x.dist + s.gap(x.pos, x.idx, x.idx + 1u),
         static_cast<uint16_t>(x.crc ^ s.dcrc(x.pos, x.idx, x.idx + 1u)));
}

// The entry of every list in state id: along the parent chain each list
// appears at most once, so the first change met is its entry.
std::vector<uint32_t> choice_of(const Search& s, uint32_t id) {
  std::vector<uint32_t> idx(s.lists.size(), 0);
  for (; id != kRoot; id = s.states[id].parent) idx[s.order[s.states[id].pos]] = s.states[id].idx;
  return idx;
}

}  // namespace

int assembly_search(const std::vector<std::vector<AssemblyCandidate>>& lists, uint16_t target,
                    long max_combinations, double deadline, AssemblyVisit visit, void* ctx,
                    AssemblyStats& stats) {
  for (const auto& l : lists)
    if (l.empty()) return 1;
  Search s{lists, {}, {}, {}, stats};
  uint32_t dist = 0;
  uint16_t crc = 0;
  for (uint32_t i = 0; i < lists.size(); ++i) {
    dist += lists[i][0].distance;
    crc = static_cast<uint16_t>(crc ^ lists[i][0].delta);
    if (lists[i].size() >= 2) s.order.push_back(i);
  }
  std::stable_sort(s.order.begin(), s.order.end(), [&](uint32_t x, uint32_t y) {
    const uint32_t gx = lists[x][1].distance - lists[x][0].distance;
    return gx < lists[y][1].distance - lists[y][0].distance;
  });
  long tried = 0;
  auto attempt = [&](uint32_t id, uint16_t c) -> int {
    ++tried;
    ++stats.combinations;
    if (c != target) return 1;
    ++stats.survivors;
    return visit(ctx, choice_of(s, id));
  };
  int r = attempt(kRoot, crc);
  if (r != 1) return r;
  if (!s.order.empty())
    push(s, kRoot, 0, 1, dist + s.gap(0, 0, 1), static_cast<uint16_t>(crc ^ s.dcrc(0, 0, 1)));
  while (!s.heap.empty() && tried < max_combinations) {
    const uint32_t id = s.heap.top().second;
    s.heap.pop();
    r = attempt(id, s.states[id].crc);
    if (r != 1) return r;
    expand(s, id);
    if (tried % kAssemblyDeadlineStride == 0 && deadline >= 0 && now_seconds() > deadline) {
      stats.stopped = true;
      return -1;
    }
  }
  return 1;
}
