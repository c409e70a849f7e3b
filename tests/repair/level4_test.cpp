// L4, the assembly across every failed block: entries with many blocks
// beyond t that the levels L0 to L3 cannot recover, and the search that
// chooses one candidate per block by the CRC-16.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "base/clock.h"
#include "bch/enumerate.h"
#include "engine_fixture.h"
#include "repair/assembly.h"
#include "sanitizers.h"
#include "scratch.h"

namespace {

// ---- The search on its own ---------------------------------------------------

using Lists = std::vector<std::vector<AssemblyCandidate>>;

Lists random_lists(std::mt19937& rng, int blocks, int max_len) {
  Lists lists(static_cast<size_t>(blocks));
  for (auto& l : lists) {
    const int n = 1 + static_cast<int>(rng() % static_cast<uint32_t>(max_len));
    for (int i = 0; i < n; ++i)
      l.push_back({static_cast<uint32_t>(rng() % 6), static_cast<uint16_t>(rng() % 8)});
    std::stable_sort(l.begin(), l.end(),
                     [](const auto& x, const auto& y) { return x.distance < y.distance; });
  }
  return lists;
}

struct Seen {
  const Lists* lists;
  std::vector<std::vector<uint32_t>> choices;
  int accept_at = -1;  // accept the survivor with this number (from 0)
  double late = -1;    // the first survivor returns only after this now_seconds() reading
};

int record(void* ctx, const std::vector<uint32_t>& choice) {
  Seen& s = *static_cast<Seen*>(ctx);
  s.choices.push_back(choice);
  while (s.choices.size() == 1 && now_seconds() <= s.late) {
  }
  return static_cast<int>(s.choices.size()) - 1 == s.accept_at ? 0 : 1;
}

uint32_t total_distance(const Lists& lists, const std::vector<uint32_t>& c) {
  uint32_t d = 0;
  for (size_t i = 0; i < c.size(); ++i) d += lists[i][c[i]].distance;
  return d;
}

// Every product of the lists whose deltas XOR to the target, by brute force.
std::vector<std::vector<uint32_t>> all_matches(const Lists& lists, uint16_t target) {
  std::vector<std::vector<uint32_t>> out;
  std::vector<uint32_t> c(lists.size(), 0);
  for (;;) {
    uint16_t x = 0;
    for (size_t i = 0; i < c.size(); ++i) x = static_cast<uint16_t>(x ^ lists[i][c[i]].delta);
    if (x == target) out.push_back(c);
    size_t i = 0;
    while (i < c.size() && ++c[i] == lists[i].size()) c[i++] = 0;
    if (i == c.size()) return out;
  }
}

// What the search must hand over: every choice of the brute force, each
// once, in nondecreasing total distance.
void expect_brute_force_order(const Lists& lists, uint16_t target, const char* what) {
  Seen seen{&lists, {}, -1, -1};
  AssemblyStats st;
  ASSERT_EQ(assembly_search(lists, target, LONG_MAX, LONG_MAX, -1, record, &seen, st), 1) << what;
  std::vector<std::vector<uint32_t>> want = all_matches(lists, target);
  EXPECT_EQ(st.survivors, static_cast<long>(want.size())) << what;
  for (size_t i = 1; i < seen.choices.size(); ++i)
    ASSERT_LE(total_distance(lists, seen.choices[i - 1]), total_distance(lists, seen.choices[i]))
        << what << " survivor " << i;
  std::sort(want.begin(), want.end());
  std::sort(seen.choices.begin(), seen.choices.end());
  EXPECT_EQ(seen.choices, want) << what;
}

TEST(AssemblySearch, VisitsEveryMatchingChoiceOnceInOrderOfDistance) {
  std::mt19937 rng(42);
  for (int rep = 0; rep < 40; ++rep) {
    const Lists lists = random_lists(rng, 1 + rep % 6, 1 + rep % 5);
    const uint16_t target = static_cast<uint16_t>(rng() % 8);
    expect_brute_force_order(lists, target, "small lists");
    // The non-matching choices are not visited one by one: with every list
    // in the table the only other combination is the empty lookup.
    AssemblyStats st;
    Seen seen{&lists, {}, -1, -1};
    assembly_search(lists, target, LONG_MAX, LONG_MAX, -1, record, &seen, st);
    EXPECT_LE(st.combinations, st.survivors + 1);
  }
}

// Random instances with ties in distance, against the brute force: lists
// all in the table, and lists of 256 candidates (which fill the table's
// build work on their own) ahead of short ones, so that the short ones are
// enumerated outside the table and looked up in it.
TEST(AssemblySearch, MatchesTheBruteForceOnRandomInstances) {
  struct Shape {
    const char* name;
    int wide;       // lists of 256 candidates first, with full 16-bit deltas
    int blocks;     // other lists
    int max_len;
    uint32_t deltas;  // the other lists' deltas are below this
  };
  const Shape shapes[] = {
      {"up to 8 lists of up to 6, deltas below 16", 0, 8, 6, 16},
      {"up to 5 lists of up to 9, 16-bit deltas", 0, 5, 9, 65536},
      {"two wide lists and three short ones", 2, 3, 4, 65536},
      {"three wide lists and two short ones with small deltas", 3, 2, 3, 64},
  };
  std::mt19937 rng(9);
  for (const Shape& sh : shapes) {
    for (int rep = 0; rep < (sh.wide ? 3 : 30); ++rep) {
      Lists lists;
      for (int w = 0; w < sh.wide; ++w) {
        std::vector<AssemblyCandidate> l;
        for (int i = 0; i < 256; ++i)
          l.push_back({static_cast<uint32_t>(rng() % 6), static_cast<uint16_t>(rng())});
        std::stable_sort(l.begin(), l.end(),
                         [](const auto& x, const auto& y) { return x.distance < y.distance; });
        lists.push_back(l);
      }
      const int blocks = sh.wide ? sh.blocks : 1 + static_cast<int>(rng() % sh.blocks);
      for (auto& l : random_lists(rng, blocks, sh.max_len)) {
        for (auto& c : l) c.delta = static_cast<uint16_t>(rng() % sh.deltas);
        lists.push_back(l);
      }
      const uint16_t target = static_cast<uint16_t>(rng() % std::min<uint32_t>(sh.deltas, 65536));
      expect_brute_force_order(lists, target, sh.name);
      if (sh.wide) {
        AssemblyStats st;
        Seen seen{&lists, {}, -1, -1};
        assembly_search(lists, target, LONG_MAX, LONG_MAX, -1, record, &seen, st);
        EXPECT_LT(st.table_blocks, sh.wide + blocks) << sh.name << ": some lists outside the table";
        EXPECT_GE(st.table_blocks, 1) << sh.name;
      }
    }
  }
}

// Twelve blocks of sixteen candidates, 16^12 = 2.8e14 combinations, of
// which exactly one matches: the last (farthest) candidate of every block.
// Block i's last candidate alone changes bit i of the CRC; the others only
// touch bits 12 to 15. A walk over the combinations one by one would reach
// it after all the others, far past any cap.
TEST(AssemblySearch, FindsTheOnlyMatchingChoiceBehindEveryOtherOne) {
  std::mt19937 rng(12);
  Lists lists(12);
  uint16_t target = 0;
  for (uint32_t b = 0; b < lists.size(); ++b) {
    for (uint32_t j = 0; j < 16; ++j) {
      const uint16_t high = static_cast<uint16_t>((rng() & 0xf) << 12);
      const uint16_t delta = j == 15 ? static_cast<uint16_t>(high | (1u << b)) : high;
      lists[b].push_back({10 + j + b % 3, delta});
      if (j == 15) target = static_cast<uint16_t>(target ^ delta);
    }
  }
  for (int accept : {0, -1}) {
    Seen seen{&lists, {}, accept, -1};
    AssemblyStats st;
    EXPECT_EQ(assembly_search(lists, target, 1 << 14, LONG_MAX, -1, record, &seen, st),
              accept == 0 ? 0 : 1);
    ASSERT_EQ(seen.choices.size(), 1u);
    EXPECT_EQ(seen.choices[0], std::vector<uint32_t>(12, 15));
    EXPECT_EQ(st.survivors, 1);
    EXPECT_EQ(st.combinations, 1);
    EXPECT_FALSE(st.capped);
  }
}

TEST(AssemblySearch, StopsAtTheAcceptedChoiceTheCapsAndTheDeadline) {
  // Eight blocks of three candidates, all deltas 0: each of the 6561
  // combinations matches a zero target.
  Lists all(8, std::vector<AssemblyCandidate>{{0, 0}, {1, 0}, {2, 0}});
  // Fifty blocks of two candidates with even deltas and an odd target:
  // none matches, and the blocks outside the table are looked up choice by
  // choice.
  Lists none(50);
  std::mt19937 rng(7);
  for (auto& l : none)
    for (uint32_t d = 0; d < 2; ++d) l.push_back({d, static_cast<uint16_t>(rng() & ~1u)});
  struct Case {
    const char* name;
    const Lists* lists;
    uint16_t target;
    long cap, survivor_cap;
    double deadline;  // 0: passes while the first survivor is checked
    int accept_at;
    int want_rc;
    long want_combinations;  // -1: at most one deadline stride
    long want_survivors;
  };
  const Case cases[] = {
      {"every survivor rejected: all of them", &all, 0, LONG_MAX, LONG_MAX, -1, -1, 1, 6561, 6561},
      {"the tenth survivor accepted", &all, 0, LONG_MAX, LONG_MAX, -1, 9, 0, 10, 10},
      {"the cap on combinations ends the search", &all, 0, 100, LONG_MAX, -1, -1, 1, 100, 100},
      {"the cap on survivors ends the search", &all, 0, LONG_MAX, 7, -1, -1, 1, 7, 7},
      {"a passed deadline stops within one stride", &all, 0, LONG_MAX, LONG_MAX,
       now_seconds() - 1, -1, -1, -1, -1},
      {"the deadline passes at the first survivor: no second one", &all, 0, LONG_MAX, LONG_MAX, 0,
       -1, -1, 1, 1},
      {"no survivor: the cap counts the rejected lookups", &none, 1, 500, LONG_MAX, -1, -1, 1, 500,
       0},
      {"no survivor: a passed deadline", &none, 1, LONG_MAX, LONG_MAX, now_seconds() - 1, -1, -1,
       -1, 0},
  };
  for (const Case& c : cases) {
    const double deadline = c.deadline == 0 ? now_seconds() + 0.2 : c.deadline;
    Seen seen{c.lists, {}, c.accept_at, c.deadline == 0 ? deadline : -1};
    AssemblyStats st;
    EXPECT_EQ(assembly_search(*c.lists, c.target, c.cap, c.survivor_cap, deadline, record, &seen,
                              st),
              c.want_rc)
        << c.name;
    if (c.want_combinations >= 0) {
      EXPECT_EQ(st.combinations, c.want_combinations) << c.name;
    } else {
      EXPECT_LE(st.combinations, kAssemblyDeadlineStride) << c.name;
    }
    if (c.want_survivors >= 0) {
      EXPECT_EQ(st.survivors, c.want_survivors) << c.name;
    }
    EXPECT_EQ(static_cast<long>(seen.choices.size()), st.survivors) << c.name;
    EXPECT_EQ(st.stopped, c.want_rc == -1) << c.name;
  }
  // An all-zero target with zero deltas: the first choice survives and is taken.
  Lists zero(3, std::vector<AssemblyCandidate>{{1, 0}, {2, 0}});
  Seen seen{&zero, {}, 0, -1};
  AssemblyStats st;
  EXPECT_EQ(assembly_search(zero, 0, LONG_MAX, LONG_MAX, -1, record, &seen, st), 0);
  EXPECT_EQ(st.combinations, 1);
  EXPECT_EQ(seen.choices.at(0), (std::vector<uint32_t>{0, 0, 0}));
  // A block without candidates leaves nothing to combine.
  Lists empty = {{{1, 0}}, {}};
  EXPECT_EQ(assembly_search(empty, 0, LONG_MAX, LONG_MAX, -1, record, &seen, st), 1);
}

// L4 remembers the choices it verified and rejected; a later search of
// longer lists draws them again and the visit passes over them (2): they
// count neither as combinations nor against the survivor cap, and the
// search goes on to the next survivors in the same order.
struct PassOver {
  std::vector<std::vector<uint32_t>> known;  // passed over
  std::vector<std::vector<uint32_t>> verified;
};

int pass_over_known(void* ctx, const std::vector<uint32_t>& choice) {
  PassOver& p = *static_cast<PassOver*>(ctx);
  if (std::find(p.known.begin(), p.known.end(), choice) != p.known.end()) return 2;
  p.verified.push_back(choice);
  return 1;
}

TEST(AssemblySearch, PassedOverChoicesNeitherCountNorUseTheSurvivorCap) {
  Lists all(8, std::vector<AssemblyCandidate>{{0, 0}, {1, 0}, {2, 0}});
  // The order of every survivor, from a search that rejects them all.
  Seen order{&all, {}, -1, -1};
  AssemblyStats st0;
  ASSERT_EQ(assembly_search(all, 0, LONG_MAX, 12, -1, record, &order, st0), 1);
  ASSERT_EQ(order.choices.size(), 12u);
  PassOver p;
  p.known.assign(order.choices.begin(), order.choices.begin() + 5);
  AssemblyStats st;
  EXPECT_EQ(assembly_search(all, 0, LONG_MAX, 3, -1, pass_over_known, &p, st), 1);
  EXPECT_EQ(st.combinations, 3);
  EXPECT_EQ(st.survivors, 3);
  EXPECT_EQ(p.verified, std::vector<std::vector<uint32_t>>(order.choices.begin() + 5,
                                                          order.choices.begin() + 8));
}

// ---- Whole entries -----------------------------------------------------------

// Data that lzip shrinks to about half: random nibbles.
std::vector<uint8_t> half_compressible(size_t n, uint32_t seed) {
  std::vector<uint8_t> v = random_bytes(n, seed);
  for (auto& b : v) b = static_cast<uint8_t>('a' + (b & 0x0f));
  return v;
}

// kParityOnly: t + 1 or t + 2 errors per block, every other block with all
// of them in the parity. kT1AndParityT2: t + 1 errors anywhere, and every
// other block t + 2 errors in the parity (the complete t + 2 search of a
// code-46 block takes seconds; bench_level4 measures it).
enum Errors { kT1, kT2, kMixed, kParityOnly, kT1AndParityT2 };

struct EntryCase {
  const char* name;
  uint16_t code;
  int failed;  // K
  Errors errors;
  int compression;
  int rs_level;
};

// An entry with K of its blocks (spread over the payload, never the short
// last one) carrying t + 1 or t + 2 random errors.
EntryFixture damaged_entry(const EntryCase& c, uint32_t seed, std::vector<uint8_t>& data,
                           int& flipped) {
  const BchCode& code = *bch_code_find(c.code);
  const uint64_t D = bch_block_data_bytes(code);
  const size_t blocks = static_cast<size_t>(c.failed) * 3 / 2 + 2;
  WriterEntry e;
  e.path = "f";
  e.bch_code = c.code;
  e.rs_level = c.rs_level;
  e.compression = c.compression;
  data = c.compression ? half_compressible(blocks * D * 5 / 2, seed)
                       : random_bytes(blocks * D, seed);
  e.data = data;
  const uint64_t payload = make_fixture(e).payload_size;
  const uint64_t full_blocks = payload / D;
  EXPECT_GE(full_blocks, static_cast<uint64_t>(c.failed)) << c.name;
  std::mt19937 rng(seed);
  const uint64_t N = 8 * D + code.parity_bits;
  for (int k = 0; k < c.failed; ++k) {
    const uint64_t block = static_cast<uint64_t>(k) * full_blocks / static_cast<uint64_t>(c.failed);
    const int extra = c.errors == kT1 ? 1 : c.errors == kT2 ? 2 : 1 + static_cast<int>(rng() % 2);
    // kParityOnly: every other block keeps its data bytes and has all of
    // its errors in the parity, so only its stored data is the candidate.
    const bool parity = (c.errors == kParityOnly || c.errors == kT1AndParityT2) && k % 2 == 1;
    const int count = code.t + (c.errors == kParityOnly       ? 1 + k % 4 / 2
                                : c.errors == kT1AndParityT2 ? 1 + k % 2
                                                             : extra);
    flipped += count;
    const uint64_t lo = parity ? 8 * D : 0;
    std::set<uint64_t> bits;
    while (static_cast<int>(bits.size()) < count) bits.insert(lo + rng() % (N - lo));
    for (uint64_t b : bits) e.bch_flips.push_back({block, b});
  }
  return make_fixture(e);
}

const EntryCase kEntryCases[] = {
    {"code 11, 3 blocks at t+1 or t+2, stored", 11, 3, kMixed, 0, 0},
    {"code 11, 10 blocks at t+2, lzip", 11, 10, kT2, 6, 0},
    {"code 11, 100 blocks at t+1 or t+2, RS 2", 11, 100, kMixed, 0, 2},
    {"code 20, 3 blocks at t+2, lzip, RS 1", 20, 3, kT2, 6, 1},
    {"code 20, 10 blocks, half with errors only in the parity", 20, 10, kParityOnly, 0, 0},
    {"code 20, 100 blocks at t+1, lzip", 20, 100, kT1, 6, 0},
    {"code 46, 3 blocks at t+1, RS 3", 46, 3, kT1, 0, 3},
    {"code 46, 10 blocks at t+1 and t+2 in the parity, lzip", 46, 10, kT1AndParityT2, 6, 0},
    {"code 46, 100 blocks at t+1", 46, 100, kT1, 0, 0},
};

// Every case of one code: recovered byte-exact at L4, which runs only after
// L0 to L3 (the repair tool's levels, the same code) failed on the entry.
void recover_cases(uint16_t code) {
  uint32_t seed = 100;
  for (const EntryCase& c : kEntryCases) {
    ++seed;
    if (c.code != code) continue;
    // L1 and L2 alone spend most of a minute on 100 code-46 blocks, several
    // times the budget under the sanitizers.
    if (kAddressSanitizer && c.code == 46 && c.failed > 10) continue;
    std::vector<uint8_t> data;
    int flipped = 0;
    const EntryFixture f = damaged_entry(c, seed, data, flipped);
    const RepairRun r = run_repair_entry(f, 4);
    ASSERT_EQ(r.rc, 0) << c.name << " stage " << r.stats.stage;
    EXPECT_EQ(r.stats.level, 4) << c.name;
    EXPECT_TRUE(r.data == data) << c.name;
    EXPECT_EQ(r.stats.bch_corrected, flipped) << c.name;
    EXPECT_EQ(r.stats.blocks_failed, c.failed) << c.name;
    EXPECT_EQ(r.stats.l4.ran, 1) << c.name;
    EXPECT_EQ(r.stats.l4.failed_blocks, c.failed) << c.name;
    EXPECT_GE(r.stats.l4.crc_survivors, 1) << c.name;
    EXPECT_EQ(r.stats.l4.sha_rejects, r.stats.l4.crc_survivors - 1) << c.name;
    EXPECT_GE(r.stats.l4.cands_t1 + r.stats.l4.cands_t2 + r.stats.l4.cands_far, c.failed)
        << c.name;
  }
}

TEST(Level4, RecoversCode11EntriesWithManyFailedBlocks) { recover_cases(11); }
TEST(Level4, RecoversCode20EntriesWithManyFailedBlocks) { recover_cases(20); }
TEST(Level4, RecoversCode46EntriesWithManyFailedBlocks) { recover_cases(46); }

// The repair tool's highest level stays 3: the same entries fail there.
TEST(Level4, TheRepairToolsLevelsFailOnTheseEntries) {
  uint32_t seed = 100;
  for (const EntryCase& c : kEntryCases) {
    ++seed;
    if (c.code == 46 && c.failed > 10) continue;  // L1 and L2 alone take most of a minute
    std::vector<uint8_t> data;
    int flipped = 0;
    const RepairRun r = run_repair_entry(damaged_entry(c, seed, data, flipped), 3);
    EXPECT_EQ(r.rc, -1) << c.name;
    EXPECT_EQ(r.stats.l4.ran, 0) << c.name;
    EXPECT_EQ(r.stats.l4.combinations, 0) << c.name;
  }
}

}  // namespace

// ---- Blocks that L0 decoded wrongly ------------------------------------------

namespace {

// Positions of a codeword of weight 2t + 1 of the code's full blocks: the
// pattern from a word t flips away from the zero codeword to a codeword at
// t + 1 from that word, together with those flips.
std::vector<uint64_t> minimum_weight_word(const BchCode& code) {
  const uint64_t D = bch_block_data_bytes(code);
  std::vector<uint8_t> zero(bch_block_stored_size(D, code), 0);
  for (int i = 0; i < code.t; ++i) zero[static_cast<size_t>(i)] ^= 0x80;  // positions 0, 8, ...
  BchWordList w;
  std::unique_ptr<BchCodec> codec = bch_codec_new(code);
  EXPECT_EQ(bch_words_at(zero.data(), zero.size(), D, *codec, 1, nullptr, 0, -1, 1, w, nullptr), 0);
  std::vector<uint64_t> g;
  for (int i = 0; i < code.t; ++i) g.push_back(8 * static_cast<uint64_t>(i));
  if (w.size() == 0) return g;
  g.insert(g.end(), w.positions.begin(), w.positions.begin() + w.ends[0]);
  std::sort(g.begin(), g.end());
  return g;
}

}  // namespace

TEST(Level4, BlocksDecodedWithExactlyTCorrectionsJoinAsAlternatives) {
  // Code 7 (m 9, t 4): a block with t + 1 of the 2t + 1 positions of a
  // minimum-weight codeword flipped lies t from the other codeword, so L0
  // "corrects" it there with exactly t corrections. (With t = 2 a word has
  // dozens of codewords at t + 1, too many for a 16-bit CRC to tell apart.)
  const BchCode& code = *bch_code_find(7);
  const std::vector<uint64_t> g = minimum_weight_word(code);
  ASSERT_EQ(g.size(), static_cast<size_t>(2 * code.t + 1));
  const uint64_t D = bch_block_data_bytes(code), N = 8 * D + code.parity_bits;
  struct Case {
    const char* name;
    std::vector<uint64_t> miscorrected;  // blocks
    std::vector<uint64_t> failed;        // blocks with t + 1 errors that L0 cannot decode
  };
  const Case cases[] = {
      {"one miscorrected block among three failed ones", {1}, {0, 3, 5}},
      {"two miscorrected blocks and no failed one", {2, 4}, {}},
  };
  for (const Case& c : cases) {
    WriterEntry e;
    e.path = "f";
    e.bch_code = 7;
    e.data = random_bytes(8 * D, 21);
    for (uint64_t b : c.miscorrected)
      for (int i = 0; i <= code.t; ++i) e.bch_flips.push_back({b, g[static_cast<size_t>(i)]});
    // Error patterns the hard decoder gives up on (not every one of weight
    // t + 1 is).
    std::mt19937 rng(5);
    for (uint64_t b : c.failed) {
      for (;;) {
        std::vector<uint8_t> blk(bch_block_stored_size(D, code));
        bch_encode_block(e.data.data() + b * D, D, code, blk.data());
        std::set<uint64_t> bits;
        while (static_cast<int>(bits.size()) < code.t + 1) bits.insert(rng() % N);
        for (uint64_t p : bits) blk[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
        std::vector<uint8_t> out(D);
        if (bch_decode_block(blk.data(), blk.size(), D, code, out.data(), nullptr) == 0) continue;
        for (uint64_t p : bits) e.bch_flips.push_back({b, p});
        break;
      }
    }
    const EntryFixture f = make_fixture(e);
    EXPECT_EQ(run_repair_entry(f, 3).rc, -1) << c.name;
    const RepairRun r = run_repair_entry(f, 4);
    const Level4Stats& l = r.stats.l4;
    ASSERT_EQ(r.rc, 0) << c.name << " stage " << r.stats.stage << " failed " << l.failed_blocks
                       << " alternatives " << l.alternatives << " cands " << l.cands_t1 << "/"
                       << l.cands_t2 << "/" << l.cands_t3 << "/" << l.cands_far << " combinations "
                       << l.combinations << " survivors " << l.crc_survivors << " capped "
                       << l.capped;
    EXPECT_EQ(r.stats.level, 4) << c.name;
    EXPECT_TRUE(r.data == e.data) << c.name;
    EXPECT_EQ(r.stats.l4.failed_blocks, static_cast<int>(c.failed.size())) << c.name;
    EXPECT_EQ(r.stats.l4.alternatives, static_cast<int>(c.miscorrected.size())) << c.name;
    EXPECT_EQ(r.stats.bch_corrected,
              static_cast<int>((c.miscorrected.size() + c.failed.size()) * (code.t + 1)))
        << c.name;
  }
}

// ---- The order of the rounds -------------------------------------------------

// A block whose stored word lies t + 1 from a wrong codeword and t + 2 from
// its true one: the first stages, which give t + 2 candidates only to blocks
// with nothing at t + 1, cannot recover it; a later stage must. Made from a
// block of the data with t + 1 flips (its own codeword becomes the wrong
// one) by taking a codeword at t + 2 from that word as the block's true data.
TEST(Level4, BlockWithAWrongCandidateAtT1AndItsTrueDataAtT2IsRecovered) {
  struct Case {
    const char* name;
    uint16_t code;
    std::vector<uint64_t> others;  // blocks with t + 1 errors besides it
  };
  const Case cases[] = {
      {"code 11, two other failed blocks", 11, {0, 5}},
      {"code 20, three other failed blocks", 20, {1, 3, 6}},
  };
  for (const Case& c : cases) {
    const BchCode& code = *bch_code_find(c.code);
    std::unique_ptr<BchCodec> codec = bch_codec_new(code);
    const uint64_t D = bch_block_data_bytes(code), N = 8 * D + code.parity_bits;
    const uint64_t target = 4;
    WriterEntry e;
    e.path = "f";
    e.bch_code = c.code;
    e.data = random_bytes(8 * D, 31);
    std::mt19937 rng(c.code);
    std::vector<uint8_t> blk(bch_block_stored_size(D, code));
    BchWordList far;
    for (int tries = 0; tries < 50 && far.size() == 0; ++tries) {
      bch_encode_block(e.data.data() + target * D, D, code, blk.data());
      std::set<uint64_t> bits;
      while (static_cast<int>(bits.size()) < code.t + 1) bits.insert(rng() % N);
      for (uint64_t p : bits) blk[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
      std::vector<uint8_t> out(D);
      if (bch_decode_block(blk.data(), blk.size(), D, *codec, out.data(), nullptr) == 0) continue;
      ASSERT_GE(bch_words_at(blk.data(), blk.size(), D, *codec, 2, nullptr, 0, -1, 256, far,
                             nullptr),
                0);
    }
    ASSERT_GT(far.size(), 0u) << c.name;
    // The true data is that codeword's; the stored block stays the word.
    std::vector<uint8_t> word(blk);
    for (uint32_t k = 0; k < far.ends[0]; ++k) {
      const uint32_t p = far.positions[k];
      word[p / 8] ^= static_cast<uint8_t>(0x80u >> (p % 8));
      e.bch_flips.push_back({target, p});
    }
    std::copy(word.begin(), word.begin() + static_cast<long>(D), e.data.begin() + target * D);
    for (uint64_t b : c.others) {
      std::set<uint64_t> bits;
      while (static_cast<int>(bits.size()) < code.t + 1) bits.insert(rng() % N);
      for (uint64_t p : bits) e.bch_flips.push_back({b, p});
    }
    const EntryFixture f = make_fixture(e);
    EXPECT_EQ(run_repair_entry(f, 3).rc, -1) << c.name;
    const RepairRun r = run_repair_entry(f, 4);
    ASSERT_EQ(r.rc, 0) << c.name << " stage " << r.stats.stage;
    EXPECT_EQ(r.stats.level, 4) << c.name;
    EXPECT_TRUE(r.data == e.data) << c.name;
    EXPECT_EQ(r.stats.l4.failed_blocks, static_cast<int>(c.others.size() + 1)) << c.name;
    // Its wrong codeword at t + 1 was a candidate beside the true one.
    EXPECT_GE(r.stats.l4.cands_t1, static_cast<int>(c.others.size() + 1)) << c.name;
    EXPECT_GE(r.stats.l4.cands_t2, 1) << c.name;
  }
}

// The verification passes of L4 copy the L0 decodings from a log instead of
// decoding again: with every block corrected at L0 (data or parity bits,
// the short last block too) around the failed ones, the result and the
// corrected-bit count must be those of decoding every block.
TEST(Level4, VerificationFromTheLoggedL0DecodingsMatchesDecodingAgain) {
  const BchCode& code = *bch_code_find(11);
  const uint64_t D = bch_block_data_bytes(code), N = 8 * D + code.parity_bits;
  WriterEntry e;
  e.path = "f";
  e.bch_code = 11;
  e.data = random_bytes(40 * D + D / 3, 77);
  const uint64_t blocks = 41;
  const uint64_t last_n = 8 * (D / 3) + code.parity_bits;
  const std::set<uint64_t> failed = {3, 9, 17, 23, 29, 35};
  std::mt19937 rng(8);
  int flipped = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t n = b + 1 == blocks ? last_n : N;
    const int count = failed.count(b) ? code.t + 1 : static_cast<int>(b % (code.t + 1));
    // Every fifth block: its corrections only in the parity.
    const uint64_t lo = b % 5 == 4 ? n - code.parity_bits : 0;
    std::set<uint64_t> bits;
    while (static_cast<int>(bits.size()) < count) bits.insert(lo + rng() % (n - lo));
    for (uint64_t p : bits) e.bch_flips.push_back({b, p});
    flipped += count;
  }
  const EntryFixture f = make_fixture(e);
  EXPECT_EQ(run_repair_entry(f, 3).rc, -1);
  const RepairRun r = run_repair_entry(f, 4);
  ASSERT_EQ(r.rc, 0) << "stage " << r.stats.stage;
  EXPECT_EQ(r.stats.level, 4);
  EXPECT_TRUE(r.data == e.data);
  EXPECT_EQ(r.stats.l4.failed_blocks, static_cast<int>(failed.size()));
  EXPECT_EQ(r.stats.bch_corrected, flipped);
}

namespace {

// Many blocks at t + 2 give many choices of equal distance, some of which
// the CRC-16 lets through by chance: each costs a verification pass, and a
// pass of an uncompressed payload starts at the first block where its choice
// differs from the last one verified, the check and the sink put back there.
// The file data must come out whole and exact in memory and in a file (whose
// bytes past that point are written over), with the rejected passes counted.
TEST(Level4, PassesAfterARejectedChoiceStartWhereTheChoicesDiffer) {
  const BchCode& code = *bch_code_find(20);
  const uint64_t D = bch_block_data_bytes(code), N = 8 * D + code.parity_bits;
  // Without and with the outer layer (a pass then starts reading inside one
  // of its codewords).
  for (int rs_level : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "rs_level " << rs_level);
    WriterEntry e;
    e.path = "f";
    e.bch_code = 20;
    e.rs_level = rs_level;
    e.data = random_bytes(24 * D + 100, 5);
    std::mt19937 rng(3);
    for (uint64_t b = 1; b < 24; b += 3) {  // eight blocks at t + 2
      std::set<uint64_t> bits;
      while (static_cast<int>(bits.size()) < code.t + 2) bits.insert(rng() % N);
      for (uint64_t p : bits) e.bch_flips.push_back({b, p});
    }
    const EntryFixture f = make_fixture(e);
    const RepairRun r = run_repair_entry(f, 4);
    ASSERT_EQ(r.rc, 0) << "stage " << r.stats.stage;
    EXPECT_EQ(r.stats.level, 4);
    EXPECT_TRUE(r.data == e.data);
    EXPECT_EQ(r.stats.l4.failed_blocks, 8);
    EXPECT_GE(r.stats.l4.sha_rejects, 2);  // passes after the first rejected one resumed
    EXPECT_EQ(r.stats.sha_rejects, r.stats.l4.sha_rejects);

    ScratchDir dir;
    const std::string path = dir.path() + "/out";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ByteSink sink;
    sink.fd = fd;
    RepairStats st;
    uint64_t len = 0;
    ASSERT_EQ(repair_entry_stream(source_from_memory(f.stored), f, 4, 120, sink, &len, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.l4.sha_rejects, r.stats.l4.sha_rejects);
    EXPECT_EQ(len, e.data.size());
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(got == e.data);
  }
}

}  // namespace
