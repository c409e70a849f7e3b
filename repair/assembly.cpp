// The search of L4 (see repair/assembly.h). Distances and deltas are taken
// relative to each list's first entry, so the all-first choice is the
// origin; lists of one entry only move the origin.
//
// 1. The CRC table: for the table's blocks i..L-1 and each 16-bit value v,
//    h[i][v] = the least distance with which those blocks' choices XOR to v
//    (a dynamic programme over the 65536 values, one block at a time).
// 2. The other blocks (the prefix) are enumerated best first: ordered by
//    the gap between their first two distances, a prefix choice is its
//    parent's with block `pos` moved to entry `idx`, and each makes at most
//    three children (the next entry of the same block, also moving the next
//    block to its second entry, or from a second entry moving that change
//    to the next block); every choice then has exactly one parent no
//    farther than itself.
// 3. A prefix choice popped from the heap looks up the residual CRC in the
//    table: none, and it is one rejected combination; else it adds the root
//    of its completions, keyed by its distance plus h[0][residual].
// 4. The completions of one prefix choice are the table's paths to the
//    zero residual, drawn in order: a path is the best completion with some
//    blocks deviated from their best entry. Its children move its last
//    deviation to the next entry at that block (in order of the extra
//    distance, then index) or add a first deviation at any later block.
//    Every path has one parent no farther than itself, and h being exact,
//    every path drawn is a CRC survivor.
// All four kinds of item share one heap keyed by total distance; every push
// is at least as far as the item popped, so survivors come out in order.
#include "repair/assembly.h"

#include <algorithm>
#include <queue>

#include "base/clock.h"

namespace {

using Lists = std::vector<std::vector<AssemblyCandidate>>;

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint16_t kInf = UINT16_MAX;  // no choice of the blocks makes the value
constexpr uint16_t kNoLayer = UINT16_MAX;
constexpr uint32_t kPathTag = uint32_t{1} << 31;
constexpr uint32_t kValues = 65536;

struct Prefix {
  uint32_t parent;
  uint32_t pos;  // kNone for the origin
  uint32_t dist;
  uint16_t idx;
  uint16_t crc;
};

struct Path {
  uint32_t parent;  // kNone for the best completion
  uint32_t prefix;
  uint32_t dist;
  uint16_t layer;  // its last deviation; kNoLayer for the best completion
  uint16_t idx;
};

struct Search {
  const Lists& lists;
  uint16_t target;
  AssemblyStats& stats;
  std::vector<uint32_t> prefix_order;  // lists outside the table, by first gap
  std::vector<uint32_t> table_order;   // lists in the table
  std::vector<uint16_t> table;         // h, table_order.size() rows of 65536
  std::vector<Prefix> prefixes;
  std::vector<Path> paths;
  using Item = std::pair<uint32_t, uint32_t>;  // (distance, prefix or kPathTag | path)
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  // One completion at a time: the residual before each table block, the
  // entry chosen there, the deviation there (-1 none).
  std::vector<uint16_t> node;
  std::vector<uint32_t> chosen;
  std::vector<int32_t> dev;

  uint32_t layers() const { return static_cast<uint32_t>(table_order.size()); }
  const std::vector<AssemblyCandidate>& tlist(uint32_t i) const { return lists[table_order[i]]; }
  const AssemblyCandidate& pat(uint32_t pos, uint32_t idx) const {
    return lists[prefix_order[pos]][idx];
  }
  uint32_t h(uint32_t i, uint32_t v) const {
    if (i == layers()) return v == 0 ? 0 : kInf;
    return table[size_t{i} * kValues + v];
  }
};

uint32_t rel(const std::vector<AssemblyCandidate>& l, uint32_t j) {
  return l[j].distance - l[0].distance;
}
uint16_t rdelta(const std::vector<AssemblyCandidate>& l, uint32_t j) {
  return static_cast<uint16_t>(l[j].delta ^ l[0].delta);
}

// ---- The table ------------------------------------------------------------------

// Takes the lists in gap order while the table's caps allow; the sum of
// the largest gaps stays below kInf, so no cell saturates.
void split_lists(Search& s, std::vector<uint32_t>& order) {
  long work = 0;
  uint32_t spread = 0;
  size_t k = 0;
  for (; k < order.size() && k < static_cast<size_t>(kAssemblyTableBlocks); ++k) {
    const auto& l = s.lists[order[k]];
    work += static_cast<long>(l.size()) * kValues;
    spread += rel(l, static_cast<uint32_t>(l.size() - 1));
    if (work > kAssemblyTableWork || spread >= kInf) break;
  }
  s.table_order.assign(order.begin(), order.begin() + static_cast<long>(k));
  s.prefix_order.assign(order.begin() + static_cast<long>(k), order.end());
}

// False when the deadline passed.
bool build_table(Search& s, double deadline) {
  const uint32_t L = s.layers();
  s.table.assign(size_t{L} * kValues, kInf);
  for (uint32_t i = L; i-- > 0;) {
    uint16_t* row = s.table.data() + size_t{i} * kValues;
    const auto& l = s.tlist(i);
    for (uint32_t j = 0; j < l.size(); ++j) {
      const uint32_t g = rel(l, j), d = rdelta(l, j);
      if (i + 1 == L) {
        row[d] = static_cast<uint16_t>(std::min<uint32_t>(row[d], g));
        continue;
      }
      const uint16_t* next = row + kValues;
      for (uint32_t v = 0; v < kValues; ++v) {
        const uint32_t c = g + next[v ^ d];  // kInf + g stays at least kInf
        if (c < row[v]) row[v] = static_cast<uint16_t>(c);
      }
    }
    if (deadline >= 0 && now_seconds() > deadline) return false;
  }
  return true;
}

// The extra distance of entry j at table block i with residual v; kNone
// when no completion follows it.
uint32_t side(const Search& s, uint32_t i, uint32_t v, uint32_t j) {
  const auto& l = s.tlist(i);
  const uint32_t nx = s.h(i + 1, v ^ rdelta(l, j));
  if (nx == kInf) return kNone;
  return rel(l, j) + nx - s.h(i, v);
}

// The first entry at table block i with residual v whose extra distance is
// 0 (h is exact, so there is one unless v is out of reach).
uint32_t best_entry(const Search& s, uint32_t i, uint32_t v) {
  const uint32_t n = static_cast<uint32_t>(s.tlist(i).size());
  for (uint32_t k = 0; k < n; ++k)
    if (side(s, i, v, k) == 0) return k;
  return 0;
}

// The entry after (extra, j) in the order of (extra distance, index) at
// table block i with residual v; kNone if none. The best entry is first.
uint32_t next_entry(const Search& s, uint32_t i, uint32_t v, uint32_t extra, uint32_t j,
                    uint32_t& next_extra) {
  uint32_t best = kNone;
  next_extra = kNone;
  const uint32_t n = static_cast<uint32_t>(s.tlist(i).size());
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t e = side(s, i, v, k);
    if (e == kNone || e < extra || (e == extra && k <= j)) continue;
    if (e < next_extra || (e == next_extra && k < best)) {
      next_extra = e;
      best = k;
    }
  }
  return best;
}

// ---- States -----------------------------------------------------------------------

bool room(Search& s) {
  if (s.prefixes.size() + s.paths.size() < kAssemblyMaxStates) return true;
  s.stats.capped = true;
  return false;
}

void push_prefix(Search& s, uint32_t parent, uint32_t pos, uint32_t idx, uint32_t dist,
                 uint32_t crc) {
  if (!room(s)) return;
  s.prefixes.push_back(
      {parent, pos, dist, static_cast<uint16_t>(idx), static_cast<uint16_t>(crc)});
  s.heap.emplace(dist, static_cast<uint32_t>(s.prefixes.size() - 1));
}

void push_path(Search& s, uint32_t parent, uint32_t prefix, uint32_t dist, uint32_t layer,
               uint32_t idx) {
  if (!room(s)) return;
  s.paths.push_back({parent, prefix, dist, static_cast<uint16_t>(layer), static_cast<uint16_t>(idx)});
  s.heap.emplace(dist, kPathTag | static_cast<uint32_t>(s.paths.size() - 1));
}

void expand_prefix(Search& s, uint32_t id) {
  const Prefix x = s.prefixes[id];
  const uint32_t k = static_cast<uint32_t>(s.prefix_order.size());
  auto gap = [&](uint32_t pos, uint32_t i, uint32_t j) {
    return s.pat(pos, j).distance - s.pat(pos, i).distance;
  };
  auto dcrc = [&](uint32_t pos, uint32_t i, uint32_t j) {
    return static_cast<uint16_t>(s.pat(pos, i).delta ^ s.pat(pos, j).delta);
  };
  if (x.pos == kNone) {
    if (k > 0) push_prefix(s, id, 0, 1, x.dist + gap(0, 0, 1), x.crc ^ dcrc(0, 0, 1));
    return;
  }
  if (x.pos + 1 < k) {
    const uint32_t q = x.pos + 1;
    push_prefix(s, id, q, 1, x.dist + gap(q, 0, 1), x.crc ^ dcrc(q, 0, 1));
    if (x.idx == 1)
      push_prefix(s, x.parent, q, 1, x.dist - gap(x.pos, 0, 1) + gap(q, 0, 1),
                  x.crc ^ dcrc(x.pos, 0, 1) ^ dcrc(q, 0, 1));
  }
  if (x.idx + 1u < s.lists[s.prefix_order[x.pos]].size())
    push_prefix(s, x.parent, x.pos, x.idx + 1u, x.dist + gap(x.pos, x.idx, x.idx + 1u),
                x.crc ^ dcrc(x.pos, x.idx, x.idx + 1u));
}

// Step 3: one prefix choice looked up in the table.
void look_up(Search& s, uint32_t id) {
  const Prefix& p = s.prefixes[id];
  const uint32_t hv = s.h(0, static_cast<uint16_t>(s.target ^ p.crc));
  if (hv == kInf)
    ++s.stats.combinations;
  else
    push_path(s, kNone, id, p.dist + hv, kNoLayer, 0);
  expand_prefix(s, id);
}

// The choice of every list for path id; fills node and chosen.
std::vector<uint32_t> complete(Search& s, uint32_t id) {
  const uint32_t L = s.layers();
  std::fill(s.dev.begin(), s.dev.end(), -1);
  // Along the parent chain the last deviation's block never rises, so the
  // first one met at a block is its entry.
  for (uint32_t q = id; q != kNone; q = s.paths[q].parent) {
    const Path& x = s.paths[q];
    if (x.layer != kNoLayer && s.dev[x.layer] < 0) s.dev[x.layer] = x.idx;
  }
  std::vector<uint32_t> choice(s.lists.size(), 0);
  const uint32_t pre = s.paths[id].prefix;
  for (uint32_t q = pre; q != kNone; q = s.prefixes[q].parent)
    if (s.prefixes[q].pos != kNone) choice[s.prefix_order[s.prefixes[q].pos]] = s.prefixes[q].idx;
  uint32_t v = static_cast<uint16_t>(s.target ^ s.prefixes[pre].crc);
  for (uint32_t i = 0; i < L; ++i) {
    s.node[i] = static_cast<uint16_t>(v);
    const uint32_t j = s.dev[i] >= 0 ? static_cast<uint32_t>(s.dev[i]) : best_entry(s, i, v);
    s.chosen[i] = j;
    choice[s.table_order[i]] = j;
    v ^= rdelta(s.tlist(i), j);
  }
  return choice;
}

// Step 4: the children of path id (after complete(s, id)).
void expand_path(Search& s, uint32_t id) {
  const Path x = s.paths[id];
  uint32_t first = 0, e = 0;
  if (x.layer != kNoLayer) {
    const uint32_t i = x.layer;
    const uint32_t cur = side(s, i, s.node[i], x.idx);
    const uint32_t j = next_entry(s, i, s.node[i], cur, x.idx, e);
    if (j != kNone) push_path(s, x.parent, x.prefix, x.dist - cur + e, i, j);
    first = i + 1;
  }
  for (uint32_t i = first; i < s.layers(); ++i) {
    // Past the last deviation every block holds its best entry, extra 0.
    const uint32_t j = next_entry(s, i, s.node[i], 0, s.chosen[i], e);
    if (j != kNone) push_path(s, id, x.prefix, x.dist + e, i, j);
  }
}

}  // namespace

int assembly_search(const Lists& lists, uint16_t target, long max_combinations,
                    long max_survivors, double deadline, AssemblyVisit visit, void* ctx,
                    AssemblyStats& stats) {
  for (const auto& l : lists)
    if (l.empty()) return 1;
  Search s{lists, target, stats, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  uint32_t dist = 0;
  uint16_t crc = 0;
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < lists.size(); ++i) {
    dist += lists[i][0].distance;
    crc = static_cast<uint16_t>(crc ^ lists[i][0].delta);
    if (lists[i].size() >= 2) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    return rel(lists[x], 1) < rel(lists[y], 1);
  });
  split_lists(s, order);
  stats.table_blocks = static_cast<int>(s.layers());
  if (!build_table(s, deadline)) {
    stats.stopped = true;
    return -1;
  }
  s.node.resize(s.layers());
  s.chosen.resize(s.layers());
  s.dev.resize(s.layers());
  push_prefix(s, kNone, kNone, 0, dist, crc);
  const long before = stats.combinations;
  long steps = 0, rejected = 0;
  while (!s.heap.empty() && stats.combinations - before < max_combinations &&
         rejected < max_survivors) {
    const uint32_t tag = s.heap.top().second;
    s.heap.pop();
    if (tag & kPathTag) {
      const uint32_t id = tag & ~kPathTag;
      const int r = visit(ctx, complete(s, id));
      if (r != 2) {
        ++stats.combinations;
        ++stats.survivors;
      }
      if (r != 1 && r != 2) return r;
      if (r == 1) ++rejected;
      // A survivor's check is a whole pass over the payload: the clock is
      // read after each one, not only every stride of steps.
      if (deadline >= 0 && now_seconds() > deadline) {
        stats.stopped = true;
        return -1;
      }
      expand_path(s, id);
    } else {
      look_up(s, tag);
    }
    if (++steps % kAssemblyDeadlineStride == 0 && deadline >= 0 && now_seconds() > deadline) {
      stats.stopped = true;
      return -1;
    }
  }
  return 1;
}
