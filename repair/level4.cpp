// L4: assembly across every failed block. L1 to L3 try a candidate for one
// or two blocks with every other failed block left as stored, so an entry
// with three or more blocks beyond t can never pass its CRC-16. L4 gives
// every failed block a list of candidates and chooses one from each list at
// once.
//
// 1. Candidates, in rounds of rising cost, the blocks that need them most
//    first (rounds_and_assemblies), each stage followed by an assembly: the
//    codewords at t + 1 (complete, from the flip map), the list decoder's
//    words and the stored data bytes themselves (errors only in the
//    parity); the codewords at t + 2 through Chase-2's anchors; every
//    codeword at t + 2 (every position an anchor) where that fits the
//    block's share of the budget; t + 3 for m <= 11 where it fits; last,
//    the blocks that decoded with exactly t corrections (possible
//    miscorrections) join with their L0 decoding and their codewords at
//    t + 1 and t + 2 as alternatives.
//    A candidate is its error pattern's data positions, its distance (bits
//    changed in data and parity) and its CRC-16 delta over the payload, by
//    linearity; never a copy of data.
// 2. Assembly (repair/assembly.cpp): combinations in order of total
//    distance, best first, found through a table of the CRC-16 deltas so
//    that those not matching are never visited one by one; only one whose
//    XOR gives the payload's CRC-16 costs a streamed verification pass
//    (decompression bounded by the file size, SHA-256), which rebuilds each
//    chosen block from its stored bytes and its flips.
// 3. Bounds: candidates per block and candidate storage (below) and the
//    search states (repair/assembly.h) are capped, as quarn_inspect(1)
//    states; the deadline is read every 1024 steps of the search and
//    between blocks.
#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/progress.h"
#include "bch/bch.h"
#include "bch/enumerate.h"
#include "payload/payload.h"
#include "repair/assembly.h"
#include "repair/engine.h"

namespace {

constexpr int kMaxCandidatesPerBlock = 256;
// Candidate storage over all blocks (records and data flips), bounded so
// memory stays flat in the entry size.
constexpr uint64_t kCandidateStorageMax = uint64_t{32} << 20;
// Combinations an intermediate round may examine, and CRC survivors it may
// verify, before the next round adds candidates: a 16-bit CRC lets a wrong
// combination through once in 65536, so the first survivor is seldom wrong
// when the round's candidates hold the true data.
constexpr long kRoundCombinations = 1 << 14;
constexpr long kRoundSurvivors = 1;
constexpr int kMaxAlternatives = 256;
// Rejected choices remembered at most (each costs a whole pass to find).
constexpr size_t kMaxRemembered = 4096;
constexpr int kStretchMaxM = 11;

struct Candidate {
  uint32_t distance;
  uint16_t delta;       // CRC-16 change of the payload against the stored data bytes
  uint32_t flips_at;    // its data positions in the pool
  uint32_t flip_count;
};

struct SearchBlock {
  uint64_t block;
  bool alternative = false;  // decoded at L0: candidate 0 is that decoding
  std::vector<Candidate> cands;
  uint8_t rounds_done = 0;   // bit r: round r ran for this block
  int64_t kept = -1;         // its position in the soft levels' kept lists, or -1
  uint64_t complete_next = 0;  // the complete t + 2 search covered lowest positions below this
};

struct L4 {
  EngineState& e;
  Level4Stats& st;
  double start;
  std::vector<SearchBlock> blocks;
  std::vector<uint32_t> pool;  // data flips of every candidate
  uint64_t storage = 0;
  std::vector<uint16_t> bit_delta[2];  // per data bit: a full block, the last block
  std::vector<uint8_t> inner;          // the block being worked on
  uint16_t target = 0;                 // XOR of deltas that makes the payload's CRC-16
  bool stopped = false;                // deadline passed
  // Bumped whenever a list gains a candidate or a candidate gets nearer, or
  // a block joins: an assembly of unchanged lists with the same target and
  // caps as one that accepted nothing would accept nothing again.
  uint64_t changes = 0;
  // The choices whose verification failed, by their candidates' ids block
  // by block: a later assembly of longer lists draws them again and passes
  // over them instead of another pass.
  std::set<std::vector<uint64_t>> rejected;
  // The assignments of the last verification pass: block and candidate id
  // of each.
  std::vector<uint64_t> last_verified;
  struct Fruitless {
    bool valid = false;
    uint64_t changes;
    uint16_t target;
    long max_combos, max_survivors;
    bool near_only;
  } fruitless;
};

bool past_deadline(L4& l) {
  if (now_seconds() > l.e.deadline) {
    l.e.stats->budget_hit = 1;
    l.stopped = true;
  }
  return l.stopped;
}

// CRC-16 register change of each data bit of a block of len bytes, taken
// from 0 to the end of the block: linear, so a pattern's change is the XOR.
void build_bit_deltas(std::vector<uint16_t>& out, uint64_t len) {
  out.assign(8 * len, 0);
  uint16_t cur[8];
  for (int k = 0; k < 8; ++k) {
    const uint8_t byte = static_cast<uint8_t>(0x80u >> k);
    cur[k] = crc16_update(0, {&byte, 1});
  }
  const uint8_t zero = 0;
  for (uint64_t i = len; i-- > 0;) {
    for (int k = 0; k < 8; ++k) {
      out[8 * i + k] = cur[k];
      cur[k] = crc16_update(cur[k], {&zero, 1});
    }
  }
}

const std::vector<uint16_t>& deltas_for(L4& l, const BlockSpan& b) {
  const int which = b.data_length == l.e.data_bytes ? 0 : 1;
  if (l.bit_delta[which].size() != 8 * b.data_length)
    build_bit_deltas(l.bit_delta[which], b.data_length);
  return l.bit_delta[which];
}

// Reads a block's inner bytes into l.inner; false when they cannot be read.
bool fetch(L4& l, uint64_t block, BlockSpan& b) {
  b = block_span(l.e, block);
  inner_reader_seek(l.e.block_reader, b.stored_offset);
  const uint8_t* p = inner_reader_take(l.e.block_reader, b.stored_length);
  if (p == nullptr) {
    l.e.read_failed = true;
    return false;
  }
  l.inner.assign(p, p + b.stored_length);
  return true;
}

void count_distance(L4& l, uint32_t distance, int by) {
  const uint32_t t = l.e.code->t;
  int* slot = distance == t + 1   ? &l.st.cands_t1
              : distance == t + 2 ? &l.st.cands_t2
              : distance == t + 3 ? &l.st.cands_t3
                                  : &l.st.cands_far;
  if (distance > t) *slot += by;
}

// Adds the pattern (ascending code positions) as a candidate of sb unless
// one with the same data bytes is there (the nearer one stays) or a cap is
// reached.
void add_candidate(L4& l, SearchBlock& sb, const BlockSpan& b, const uint32_t* pat, size_t n) {
  const uint64_t data_bits = 8 * b.data_length;
  const size_t nd = static_cast<size_t>(std::lower_bound(pat, pat + n, data_bits) - pat);
  for (Candidate& c : sb.cands) {
    if (c.flip_count == nd && std::equal(pat, pat + nd, l.pool.begin() + c.flips_at)) {
      if (n < c.distance) {
        ++l.changes;
        count_distance(l, c.distance, -1);
        c.distance = static_cast<uint32_t>(n);
        count_distance(l, c.distance, 1);
      }
      return;
    }
  }
  const uint64_t bytes = sizeof(Candidate) + 4 * nd;
  if (sb.cands.size() >= kMaxCandidatesPerBlock || l.storage + bytes > kCandidateStorageMax ||
      l.pool.size() + nd > UINT32_MAX) {
    l.st.capped = 1;
    return;
  }
  const std::vector<uint16_t>& bit = deltas_for(l, b);
  uint16_t local = 0;
  for (size_t i = 0; i < nd; ++i) local ^= bit[pat[i]];
  const uint64_t tail = l.e.payload_size - b.data_offset - b.data_length;
  Candidate c{static_cast<uint32_t>(n), crc16_zero_advance(local, tail),
              static_cast<uint32_t>(l.pool.size()), static_cast<uint32_t>(nd)};
  l.pool.insert(l.pool.end(), pat, pat + nd);
  l.storage += bytes;
  sb.cands.push_back(c);
  ++l.changes;
  count_distance(l, c.distance, 1);
}

void add_words(L4& l, SearchBlock& sb, const BlockSpan& b, const BchWordList& w, size_t from) {
  for (size_t k = from; k < w.size(); ++k)
    add_candidate(l, sb, b, w.positions.data() + w.begin_of(k), w.ends[k] - w.begin_of(k));
}

// The codeword of some data bytes, as a candidate.
void add_data(L4& l, SearchBlock& sb, const BlockSpan& b, const uint8_t* data) {
  std::vector<uint32_t> pat;
  if (bch_pattern_of_data(l.inner.data(), b.stored_length, b.data_length, *l.e.codec, data, pat) >=
      0)
    add_candidate(l, sb, b, pat.data(), pat.size());
}

// Round 1 for one block: t + 1, the list decoder, the stored data bytes.
void near_candidates(L4& l, SearchBlock& sb, const BlockSpan& b) {
  BchCodec& code = *l.e.codec;
  BchWordList w;
  bch_words_at(l.inner.data(), b.stored_length, b.data_length, code, 1, nullptr, 0, l.e.deadline,
               kMaxCandidatesPerBlock, w, nullptr);
  add_words(l, sb, b, w, 0);
  if (sb.alternative) return;
  std::vector<uint8_t> area(kListMaxCandidates * std::max<uint64_t>(b.data_length, 1));
  const int k = bch_list_decode(l.inner.data(), b.stored_length, b.data_length, code, area.data(),
                                kListMaxCandidates);
  for (int i = 0; i < k; ++i) add_data(l, sb, b, area.data() + i * b.data_length);
  add_data(l, sb, b, l.inner.data());
}

// Chase-2's anchors, as L2 took them: the suspects below N (led, with
// several copies, by the bits where they disagree), then the lowest
// positions; every position below *fill_end (when asked) is one of them.
std::vector<uint64_t> chase2_anchors_of(L4& l, const BlockSpan& b, uint64_t* fill_end = nullptr) {
  uint64_t sus[kSuspectCap];
  const int ns = block_suspects(l.e, b, l.inner.data(), sus, kSuspectCap);
  const uint64_t N = 8 * b.data_length + l.e.code->parity_bits;
  std::vector<uint64_t> a(kBchChase2Anchors);
  uint64_t fill = 0;
  a.resize(static_cast<size_t>(bch_chase2_anchors(sus, ns, N, a.data(), &fill)));
  if (fill_end != nullptr) *fill_end = fill;
  return a;
}

// The block's list from the soft levels when it holds every word their
// Chase-2 found: the sweep ran to its end and the list is neither full nor
// missing a refused candidate.
const CandidateList* kept_list(const L4& l, const SearchBlock& sb) {
  if (sb.alternative || sb.kept < 0 || static_cast<uint64_t>(sb.kept) >= l.e.lists.size())
    return nullptr;
  const CandidateList& kept = l.e.lists[static_cast<size_t>(sb.kept)];
  return kept.chase2_complete && kept.count < kCandidateListMax && !kept.lost ? &kept : nullptr;
}

enum class Round { near, anchors, complete, stretch };

// Seconds per table step of a flip map's pass over the field (about t + 2
// steps per element), from the map rates of bench_chase on this kind of
// machine, with room for a loaded one.
constexpr double kMapStepSeconds = 2e-9;

// Whether the t + 3 search of a block, one map per pair of positions, fits
// before share_end; it is skipped when it would not, rather than started
// and cut short.
bool stretch_fits(const L4& l, const BlockSpan& b, double share_end) {
  const double N = static_cast<double>(8 * b.data_length + l.e.code->parity_bits);
  const double field = static_cast<double>((uint64_t{1} << l.e.code->m) - 1);
  const double cost = N * (N - 1) / 2 * field * (l.e.code->t + 2) * kMapStepSeconds;
  return now_seconds() + cost <= share_end;
}

// The end of the next slice of a block's complete t + 2 search when it is
// taken in slices: words whose lowest position is below N/8, N/4, N/2, N.
// A word's lowest of t + 2 random positions is below N/8 nearly three
// times in four, at less than a quarter of the block's cost.
uint64_t slice_end(uint64_t next, uint64_t N) {
  for (uint64_t d : {8, 4, 2})
    if (next < N / d) return N / d;
  return N;
}

// Adds one round's candidates for block sb; the complete searches stop at
// the block's share of what is left of the budget. With slice, the
// complete t + 2 search covers only its next slice. True when the round is
// done for the block.
bool round_candidates(L4& l, SearchBlock& sb, Round r, double share_end, bool slice) {
  BlockSpan b;
  if (!fetch(l, sb.block, b)) return true;
  BchCodec& code = *l.e.codec;
  bool done = true;
  const size_t cap = kMaxCandidatesPerBlock;
  BchWordList w;
  if (r == Round::near) {
    near_candidates(l, sb, b);
  } else if (const CandidateList* kept = r == Round::anchors ? kept_list(l, sb) : nullptr) {
    // L2 ran Chase-2 on this block with the same anchors and kept every
    // word it found: those words, without a second search. They hold every
    // word within t + 2 whose lowest position is an anchor, so the complete
    // search can start past the lowest run of anchors (with copies L2
    // searched their vote, not these bytes).
    for (int i = 0; i < kept->count; ++i)
      add_data(l, sb, b, kept->entries.data() + static_cast<uint64_t>(i) * kept->entry_size);
    if (!copies_cover_block(l.e, b)) {
      uint64_t fill_end = 0;
      chase2_anchors_of(l, b, &fill_end);
      sb.complete_next = std::max(sb.complete_next, fill_end);
    }
  } else if (r == Round::anchors) {
    const std::vector<uint64_t> a = chase2_anchors_of(l, b);
    bch_words_at(l.inner.data(), b.stored_length, b.data_length, code, 2, a.data(), a.size(),
                 share_end, cap, w, nullptr);
  } else if (r == Round::complete) {
    const uint64_t N = 8 * b.data_length + l.e.code->parity_bits;
    const uint64_t to = slice ? slice_end(sb.complete_next, N) : N;
    // A search cut short (the block's share of the budget, a full list) is
    // not resumed, as for a whole block.
    const int rc = bch_words_t2_lowest(l.inner.data(), b.stored_length, b.data_length, code,
                                       sb.complete_next, to, share_end, cap, w, nullptr);
    if (rc == 1) sb.complete_next = to;
    done = rc != 1 || sb.complete_next >= N;
  } else if (stretch_fits(l, b, share_end)) {
    bch_words_at(l.inner.data(), b.stored_length, b.data_length, code, 3, nullptr, 0, share_end,
                 cap, w, nullptr);
  }
  add_words(l, sb, b, w, 0);
  return done;
}

// ---- Assembly --------------------------------------------------------------

enum class Verdict { accepted, rejected, stopped };

// A candidate told apart from the others of its block for good: its place
// in the pool, with the flip count (one without data flips shares its place
// with the next one).
uint64_t candidate_id(const Candidate& c) { return uint64_t{c.flips_at} << 32 | c.flip_count; }

// One streamed pass over the payload with the chosen candidate of every
// search block in place.
Verdict verify_choice(L4& l, const std::vector<uint32_t>& idx) {
  EngineState& e = l.e;
  // The search blocks in ascending block order, as the pass takes them.
  std::vector<size_t> order(l.blocks.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t x, size_t y) { return l.blocks[x].block < l.blocks[y].block; });
  std::vector<Assignment> as;
  as.reserve(order.size());
  // An uncompressed payload's pass starts where this choice first differs
  // from the last one verified: the hashing and writing before that block
  // are the same (a block between two of them decodes as at L0).
  std::vector<uint64_t> ident;
  ident.reserve(2 * order.size());
  for (size_t i : order) {
    const Candidate& c = l.blocks[i].cands[idx[i]];
    as.push_back({l.blocks[i].block, nullptr, 0, l.pool.data() + c.flips_at, c.flip_count});
    ident.push_back(l.blocks[i].block);
    ident.push_back(candidate_id(c));
  }
  e.marking = e.compression == 0;
  e.resume_mark = SIZE_MAX;
  if (e.marking) {
    size_t k = 0;  // assignments shared with the last pass
    while (2 * k + 1 < ident.size() && 2 * k + 1 < l.last_verified.size() &&
           ident[2 * k] == l.last_verified[2 * k] && ident[2 * k + 1] == l.last_verified[2 * k + 1])
      ++k;
    // The mark of the first assignment that differs serves when it lies at
    // or before that assignment's block; one of a shared assignment always.
    const std::vector<EngineState::PassMark>& m = e.marks;
    size_t j = SIZE_MAX;
    if (k < m.size() && k < as.size() && m[k].block <= as[k].block)
      j = k;
    else if (std::min(k, m.size()) > 0)
      j = std::min(k, m.size()) - 1;
    if (j != SIZE_MAX && payload_check_resume(e.check, m[j].check)) e.resume_mark = j;
  }
  if (e.resume_mark == SIZE_MAX)
    payload_check_start(e.check, e.compression, e.sha256, e.max_data_len, e.sink);
  PassResult pass;
  const int rc = payload_pass(e, PassKind::verify, as.data(), static_cast<int>(as.size()), pass);
  e.marking = false;
  l.last_verified = rc == 0 ? std::move(ident) : std::vector<uint64_t>{};
  if (rc != 0) {
    e.read_failed = true;
    return Verdict::stopped;
  }
  if (!payload_check_finish(e.check)) {
    e.stats->sha_rejects += 1;
    l.st.sha_rejects += 1;
    return Verdict::rejected;
  }
  RepairStats& st = *e.stats;
  *e.out_len = e.check.data_len;
  st.level = 4;
  repair_stats_set_stage(st, "ok");
  st.bch_corrected = pass.recount_ok ? static_cast<int>(pass.recount) : -1;
  return Verdict::accepted;
}

int visit_survivor(void* ctx, const std::vector<uint32_t>& choice) {
  L4& l = *static_cast<L4*>(ctx);
  std::vector<uint64_t> key(choice.size());
  for (size_t i = 0; i < choice.size(); ++i) key[i] = candidate_id(l.blocks[i].cands[choice[i]]);
  if (l.rejected.count(key) != 0) return 2;
  l.st.crc_survivors += 1;
  const Verdict v = verify_choice(l, choice);
  if (v == Verdict::rejected && l.rejected.size() < kMaxRemembered)
    l.rejected.insert(std::move(key));
  return v == Verdict::accepted ? 0 : v == Verdict::stopped ? -1 : 1;
}

// Tries the combinations of the current lists in order of total distance,
// at most max_combos examined and max_survivors verified. With near_only,
// a block with a candidate within t + 2 offers only those (a candidate
// farther than that is rarely a block's true data, and its combinations
// would mostly be chance survivors of the 16-bit CRC, each costing a
// pass). 0 accepted, 1 none accepted, -1 stopped (deadline or unreadable
// bytes).
int assemble(L4& l, long max_combos, long max_survivors, bool near_only) {
  const L4::Fruitless& last = l.fruitless;
  if (last.valid && last.changes == l.changes && last.target == l.target &&
      last.max_combos == max_combos && last.max_survivors == max_survivors &&
      last.near_only == near_only)
    return 1;
  const uint32_t reach = l.e.code->t + 2;
  std::vector<std::vector<AssemblyCandidate>> lists(l.blocks.size());
  for (size_t i = 0; i < l.blocks.size(); ++i) {
    std::vector<Candidate>& c = l.blocks[i].cands;
    // Stable: an alternative keeps its L0 decoding first among equals.
    std::stable_sort(c.begin(), c.end(), [](const Candidate& x, const Candidate& y) {
      return x.distance < y.distance;
    });
    // Sorted, so the near ones are a prefix and the indices stay those of c.
    size_t n = c.size();
    if (near_only && !c.empty() && c[0].distance <= reach)
      while (c[n - 1].distance > reach) --n;
    lists[i].reserve(n);
    for (size_t k = 0; k < n; ++k) lists[i].push_back({c[k].distance, c[k].delta});
  }
  AssemblyStats as;
  const int r = assembly_search(lists, l.target, max_combos, max_survivors, l.e.deadline,
                                visit_survivor, &l, as);
  RepairStats& st = *l.e.stats;
  l.st.combinations += as.combinations;
  st.cands += static_cast<int>(std::min<long>(as.combinations, INT_MAX - st.cands));
  st.crc_rejects += static_cast<int>(
      std::min<long>(as.combinations - as.survivors, INT_MAX - st.crc_rejects));
  if (as.capped) l.st.capped = 1;
  if (as.stopped) {
    st.budget_hit = 1;
    l.stopped = true;
  }
  if (r == 1 && !as.stopped)
    l.fruitless = {true, l.changes, l.target, max_combos, max_survivors, near_only};
  return r;
}

// ---- Rounds ----------------------------------------------------------------

// Whether the block has a candidate within t + d.
bool has_within(const L4& l, const SearchBlock& sb, uint32_t d) {
  for (const Candidate& c : sb.cands)
    if (c.distance <= l.e.code->t + d) return true;
  return false;
}

// Which blocks a round visits: every one, or those without a candidate
// within t + 1 or t + 2. (A random word has a few codewords at t + 2 but
// seldom one at t + 1, so a candidate at t + 1 is nearly always the block's
// true data, and one at t + 2 from the anchors often is not.)
enum class Visit { every, none_t1, none_t2 };

// Runs one candidate round over the search blocks from `from` on that it
// has not visited yet, at most `most` of them: the number visited, or -1
// when the deadline or a read failure stopped it.
long run_round(L4& l, Round r, size_t from, Visit which, size_t most, bool slice) {
  const uint8_t bit = static_cast<uint8_t>(1u << static_cast<int>(r));
  std::vector<size_t> todo;
  for (size_t i = from; i < l.blocks.size(); ++i)
    if (!(l.blocks[i].rounds_done & bit) &&
        (which == Visit::every ||
         !has_within(l, l.blocks[i], which == Visit::none_t1 ? 1 : 2)))
      todo.push_back(i);
  if (slice) {
    // The block whose true data the anchors missed is likelier to be one
    // where they found fewer words at t + 2 (the true word is found by them
    // far more often than a chance one): those first, so that a round with
    // an assembly after each block ends sooner.
    const uint32_t reach = static_cast<uint32_t>(l.e.code->t) + 2;
    std::vector<long> near(l.blocks.size());
    for (size_t i : todo)
      near[i] = std::count_if(l.blocks[i].cands.begin(), l.blocks[i].cands.end(),
                              [&](const Candidate& c) { return c.distance <= reach; });
    // With the complete search in slices, the block least searched first:
    // the slices go round the blocks.
    std::stable_sort(todo.begin(), todo.end(), [&](size_t x, size_t y) {
      const uint64_t px = l.blocks[x].complete_next, py = l.blocks[y].complete_next;
      return px != py ? px < py : near[x] < near[y];
    });
  }
  const size_t count = std::min(todo.size(), most);
  for (size_t k = 0; k < count; ++k) {
    if (past_deadline(l)) return -1;
    // Each block may use its share of what is left, keeping a fifth for the
    // assembly.
    const double left = l.e.deadline - now_seconds();
    const double share_end = now_seconds() + 0.8 * left / static_cast<double>(todo.size() - k);
    progress_block(4, k + 1, todo.size(), 0);
    SearchBlock& sb = l.blocks[todo[k]];
    if (round_candidates(l, sb, r, r == Round::near ? l.e.deadline : share_end, slice))
      sb.rounds_done |= bit;
    if (l.e.read_failed) return -1;
  }
  return static_cast<long>(count);
}

// The rounds, cheapest first, in stages each followed by an assembly:
//  1. t + 1, the list decoder and the stored data of every block; Chase-2's
//     anchors for the blocks with nothing at t + 1; every codeword at t + 2
//     for the blocks that still have nothing within t + 2, until they have;
//  2. every codeword at t + 2 for the blocks with nothing at t + 1;
//  the complete t + 2 searches of 1 and 2 in slices by the words' lowest
//  position taken round the blocks, each slice followed by an assembly;
//  3. (m <= 11) t + 3 for the blocks with nothing within t + 2;
//  4. the anchors, then every codeword at t + 2, then (m <= 11) t + 3, for
//     every block, each followed by an assembly.
// The assemblies before the last offer only the candidates within t + 2 of
// a block that has some, and are capped; the last one takes every
// candidate without a cap. 0 accepted, 1 none, -1 stopped.
int rounds_and_assemblies(L4& l, size_t from, bool with_stretch) {
  // each: an assembly after every block (or slice) of the round, so that
  // the round ends as soon as the last true word missing is found.
  enum After { nothing, assembly, each };
  struct Step {
    Round r;
    Visit v;
    After after;
  };
  std::vector<Step> steps = {{Round::near, Visit::every, nothing},
                             {Round::anchors, Visit::none_t1, nothing},
                             {Round::complete, Visit::none_t2, each},
                             {Round::complete, Visit::none_t1, each}};
  if (with_stretch) steps.push_back({Round::stretch, Visit::none_t2, assembly});
  steps.push_back({Round::anchors, Visit::every, assembly});
  steps.push_back({Round::complete, Visit::every, assembly});
  if (with_stretch) steps.push_back({Round::stretch, Visit::every, assembly});
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const bool last = i + 1 == steps.size();
    for (;;) {
      const long visited = run_round(l, s.r, from, s.v, s.after == each ? 1 : SIZE_MAX,
                                     s.after == each);
      if (visited < 0) return -1;
      if (s.after == nothing || (s.after == each && visited == 0)) break;
      const int a = assemble(l, last ? LONG_MAX : kRoundCombinations,
                             last ? LONG_MAX : kRoundSurvivors, !last);
      if (a != 1) return a;
      if (s.after == assembly) break;
    }
  }
  return 1;
}

// Blocks that decoded with exactly t corrections, read again block by block
// (at most kMaxAlternatives): each joins with its L0 decoding as candidate 0.
// Also moves the search's target by that decoding's delta, since the search
// counts deltas from the stored data bytes.
bool add_alternatives(L4& l, size_t& first) {
  EngineState& e = l.e;
  first = l.blocks.size();
  std::vector<uint8_t> data(std::max<uint64_t>(e.data_bytes, 1));
  for (uint64_t i = 0; i < e.block_count && l.st.alternatives < kMaxAlternatives; ++i) {
    if (i % 256 == 0 && past_deadline(l)) return false;
    if (std::binary_search(e.failed_blocks.begin(), e.failed_blocks.end(), i)) continue;
    BlockSpan b;
    if (!fetch(l, i, b)) return false;
    int corrected = 0;
    if (bch_decode_block(l.inner.data(), b.stored_length, b.data_length, *e.codec, data.data(),
                         &corrected) != 0 ||
        corrected != e.code->t)
      continue;
    SearchBlock sb{i, true, {}};
    add_data(l, sb, b, data.data());
    if (sb.cands.empty()) continue;
    l.target = static_cast<uint16_t>(l.target ^ sb.cands[0].delta);
    l.blocks.push_back(std::move(sb));
    ++l.changes;
    l.st.alternatives += 1;
  }
  return true;
}

int finish(L4& l, int r) {
  l.st.seconds = now_seconds() - l.start;
  l.e.stats->total_seconds = now_seconds() - l.e.t0;
  if (l.e.read_failed) return kRepairReadFailed;
  return r == 0 ? 0 : l.stopped ? -1 : 1;
}

}  // namespace

int assembly_level(EngineState& e) {
  Level4Stats& st = e.stats->l4;
  st.ran = 1;
  L4 l{e, st, now_seconds(), {}, {}, 0, {}, {}, 0, false, 0, {}, {}, {}};
  // The search starts from the stored data bytes of each failed block, the
  // L0 result's regions for those blocks, so the target is the CRC-16 change
  // that the chosen candidates must make.
  l.target = static_cast<uint16_t>(e.crc16 ^ e.l0_crc);
  if (past_deadline(l)) return finish(l, -1);
  for (uint64_t b : e.failed_blocks) {
    const int64_t kept = e.keep_lists ? static_cast<int64_t>(l.blocks.size()) : -1;
    l.blocks.push_back({b, false, {}, 0, kept});
  }
  st.failed_blocks = static_cast<int>(l.blocks.size());

  if (!l.blocks.empty()) {
    const int a = rounds_and_assemblies(l, 0, e.code->m <= kStretchMaxM);
    if (a != 1) return finish(l, a);
  }
  // No survivor among the failed blocks (or none failed and the checks
  // rejected the L0 result): blocks decoded at exactly t may be wrong too.
  size_t first = 0;
  if (!add_alternatives(l, first)) return finish(l, -1);
  if (st.alternatives == 0) return finish(l, 1);
  const int a = rounds_and_assemblies(l, first, false);
  if (a != 1) return finish(l, a);
  return finish(l, 1);
}
