// Complete enumeration of the codewords at t + 1, t + 2 and t + 3 from a
// block, held word by word to a plain search that flips every single, pair
// or triple of positions and runs the hard decoder on the result.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "accel/cpu.h"
#include "base/clock.h"
#include "bch/enumerate.h"
#include "soft_fixture.h"

namespace {

using namespace soft_test;
using Pattern = std::vector<uint32_t>;

std::set<Pattern> as_set(const BchWordList& w) {
  std::set<Pattern> out;
  for (size_t k = 0; k < w.size(); ++k)
    out.emplace(w.positions.begin() + w.begin_of(k), w.positions.begin() + w.ends[k]);
  return out;
}

// Every codeword at distance exactly t + extra inside the block: a codeword
// at that distance is t away from the word with `extra` of its positions
// flipped, so some flip set of that size reaches it through the hard decoder.
std::set<Pattern> plain_search(const TestBlock& b, int extra) {
  std::set<Pattern> out;
  const uint64_t N = b.N();
  const int weight = b.code->t + extra;
  std::unique_ptr<BchCodec> codec = bch_codec_new(*b.code);
  std::vector<uint64_t> idx(static_cast<size_t>(extra));
  auto visit = [&](const std::vector<uint64_t>& flips) {
    Bytes word = b.received;
    for (uint64_t p : flips) flip(word, p);
    Bytes dec(std::max<uint64_t>(b.len, 1));
    if (bch_decode_block(word.data(), word.size(), b.len, *codec, dec.data(), nullptr) != 0) return;
    Pattern p;
    if (bch_pattern_of_data(b.received.data(), b.size(), b.len, *codec, dec.data(), p) == weight)
      out.insert(p);
  };
  for (idx[0] = 0; idx[0] < N; ++idx[0]) {
    if (extra == 1) {
      visit(idx);
      continue;
    }
    for (idx[1] = idx[0] + 1; idx[1] < N; ++idx[1]) {
      if (extra == 2) {
        visit(idx);
        continue;
      }
      for (idx[2] = idx[1] + 1; idx[2] < N; ++idx[2]) visit(idx);
    }
  }
  return out;
}

std::set<Pattern> enumerated(const TestBlock& b, int extra, BchEnumStats* st = nullptr) {
  BchWordList w;
  std::unique_ptr<BchCodec> codec = bch_codec_new(*b.code);
  EXPECT_EQ(bch_words_at(b.received.data(), b.size(), b.len, *codec, extra, nullptr, 0, -1,
                         SIZE_MAX, w, st),
            1);
  EXPECT_EQ(as_set(w).size(), w.size()) << "a word was listed twice";
  return as_set(w);
}

TEST(WordEnumeration, MatchesThePlainSearchWordByWord) {
  struct Case {
    int m, t;
    uint64_t len;  // data bytes: short blocks keep the plain search small
    int errors;    // random errors on a codeword
    int extra;
  };
  const Case cases[] = {
      {7, 2, 12, 3, 1}, {7, 2, 12, 4, 2}, {7, 2, 12, 3, 2}, {7, 2, 12, 9, 2},
      {8, 2, 20, 4, 2}, {9, 4, 18, 6, 2}, {9, 4, 18, 5, 1}, {10, 4, 20, 6, 2},
      {10, 8, 14, 10, 2}, {10, 8, 14, 9, 1}, {7, 1, 10, 4, 3}, {7, 2, 10, 5, 3},
  };
  std::mt19937 rng(1234);
  int found = 0;
  for (const Case& c : cases) {
    const BchCode& code = code_for(c.m, c.t);
    for (int rep = 0; rep < 3; ++rep) {
      const uint64_t N = 8 * c.len + code.parity_bits;
      const TestBlock b =
          make_block(code, c.len, static_cast<uint32_t>(rng()), random_positions(rng, N, c.errors));
      const std::set<Pattern> want = plain_search(b, c.extra);
      EXPECT_EQ(enumerated(b, c.extra), want)
          << "m " << c.m << " t " << c.t << " errors " << c.errors << " extra " << c.extra;
      found += static_cast<int>(want.size());
    }
  }
  EXPECT_GT(found, 20) << "the cases should list words, not only empty sets";
}

// The complete t + 2 search cut by the words' lowest position (as L4 runs
// it, in slices): each slice lists exactly the plain search's words whose
// lowest position lies in it, so slices covering the block give them all;
// an empty or out-of-block range lists nothing and counts as done.
TEST(WordEnumeration, SlicesByLowestPositionPartitionTheCompleteSearch) {
  struct Case {
    int m, t;
    uint64_t len;
    int errors;
  };
  const Case cases[] = {{7, 2, 12, 4}, {8, 2, 20, 4}, {9, 4, 18, 6}, {10, 8, 14, 10}};
  std::mt19937 rng(99);
  int found = 0;
  for (const Case& c : cases) {
    const BchCode& code = code_for(c.m, c.t);
    std::unique_ptr<BchCodec> codec = bch_codec_new(code);
    for (int rep = 0; rep < 3; ++rep) {
      const uint64_t N = 8 * c.len + code.parity_bits;
      const TestBlock b =
          make_block(code, c.len, static_cast<uint32_t>(rng()), random_positions(rng, N, c.errors));
      const std::set<Pattern> want = plain_search(b, 2);
      const uint64_t cut1 = rng() % N, cut2 = cut1 + rng() % (N - cut1);
      const uint64_t bounds[][2] = {{0, cut1}, {cut1, cut1}, {cut1, cut2}, {cut2, N + 7},
                                    {N, N + 7}};
      std::set<Pattern> all;
      for (const auto& r : bounds) {
        SCOPED_TRACE(testing::Message() << "m " << c.m << " range " << r[0] << ".." << r[1]);
        BchWordList w;
        EXPECT_EQ(bch_words_t2_lowest(b.received.data(), b.size(), b.len, *codec, r[0], r[1], -1,
                                      SIZE_MAX, w, nullptr),
                  1);
        std::set<Pattern> in_range;
        for (const Pattern& p : want)
          if (p[0] >= r[0] && p[0] < r[1]) in_range.insert(p);
        EXPECT_EQ(as_set(w), in_range);
        all.merge(as_set(w));
      }
      EXPECT_EQ(all, want);
      found += static_cast<int>(want.size());
    }
  }
  EXPECT_GT(found, 10) << "the cases should list words, not only empty sets";
}

// The complete t + 2 search takes its member codes from an AVX-512 kernel
// where the CPU has one: gathers of the field's logs, or for m 8, 10 and 12
// with VBMI byte permutes of the subfield's tables and codes of the tower.
// The words of every block, full or short (a tail shorter than a vector),
// must be those of the portable path on each path the CPU has, and all the
// plain search's on the small fields.
TEST(WordEnumeration, FastMemberCodesListThePortableWords) {
  struct Case {
    int m, t;
    uint64_t len;  // 0: a full block
    int errors;
  };
  const Case cases[] = {{7, 2, 12, 4},  {8, 2, 20, 4},  {9, 4, 18, 6},   {10, 8, 14, 10},
                        {10, 8, 0, 10}, {12, 8, 0, 10}, {12, 8, 37, 10}, {16, 32, 250, 34}};
  const uint32_t paths[] = {kCpuAllFeatures & ~uint32_t{kCpuAvx512Vbmi}, kCpuAllFeatures};
  std::mt19937 rng(4321);
  int found = 0;
  for (const Case& c : cases) {
    const BchCode& code = code_for(c.m, c.t);
    const uint64_t len = c.len ? c.len : bch_block_data_bytes(code);
    for (int rep = 0; rep < 2; ++rep) {
      const TestBlock b = make_block(code, len, static_cast<uint32_t>(rng()),
                                     random_positions(rng, 8 * len + code.parity_bits, c.errors));
      const uint32_t previous = accel_cpu_allow(0);
      const std::set<Pattern> portable = enumerated(b, 2);
      for (uint32_t mask : paths) {
        accel_cpu_allow(mask);
        EXPECT_EQ(enumerated(b, 2), portable) << "m " << c.m << " len " << len << " mask " << mask;
      }
      accel_cpu_allow(previous);
      if (8 * len + code.parity_bits <= 300) {
        EXPECT_EQ(portable, plain_search(b, 2)) << "m " << c.m << " len " << len;
      }
      found += static_cast<int>(portable.size());
    }
  }
  EXPECT_GT(found, 10) << "the cases should list words, not only empty sets";
}

TEST(WordEnumeration, FindsTheTruePatternInFullBlocks) {
  struct Case {
    int m, t, extra;
  };
  const Case cases[] = {{10, 8, 1}, {10, 8, 2}, {12, 8, 1}, {12, 8, 2}, {7, 2, 3}, {8, 2, 3}};
  std::mt19937 rng(99);
  for (const Case& c : cases) {
    const BchCode& code = code_for(c.m, c.t);
    const uint64_t len = bch_block_data_bytes(code);
    Positions errors = random_positions(rng, 8 * len + code.parity_bits, c.t + c.extra);
    const TestBlock b = make_block(code, len, static_cast<uint32_t>(rng()), errors);
    Pattern truth(errors.begin(), errors.end());
    std::sort(truth.begin(), truth.end());
    EXPECT_TRUE(enumerated(b, c.extra).count(truth)) << "m " << c.m << " extra " << c.extra;
  }
}

TEST(WordEnumeration, AnchorsLimitTheSearchToWordsThroughThem) {
  const BchCode& code = code_for(7, 2);
  std::mt19937 rng(5);
  const TestBlock b = make_block(code, 12, 77, random_positions(rng, 8 * 12 + 14, 9));
  const std::set<Pattern> all = plain_search(b, 2);
  ASSERT_GT(all.size(), 2u);
  const uint64_t anchors[] = {all.begin()->front(), 3, 50};
  BchWordList w;
  ASSERT_EQ(bch_words_at(b.received.data(), b.size(), b.len, *bch_codec_new(code), 2, anchors, 3,
                         -1, SIZE_MAX, w,
                         nullptr),
            1);
  std::set<Pattern> want;
  for (const Pattern& p : all)
    for (uint64_t a : anchors)
      if (std::binary_search(p.begin(), p.end(), static_cast<uint32_t>(a))) want.insert(p);
  EXPECT_EQ(as_set(w), want);
}

TEST(WordEnumeration, StopsOnTheDeadlineAndTheWordCap) {
  const BchCode& code = code_for(10, 8);
  const uint64_t len = bch_block_data_bytes(code);
  std::mt19937 rng(8);
  const TestBlock b = make_block(code, len, 3, random_positions(rng, 8 * len + 80, 16));
  BchWordList w;
  BchEnumStats st;
  EXPECT_EQ(bch_words_at(b.received.data(), b.size(), len, *bch_codec_new(code), 2, nullptr, 0,
                         now_seconds() - 1,
                         SIZE_MAX, w, &st),
            0);
  EXPECT_FALSE(st.complete);
  EXPECT_LT(st.anchors_done, b.N());

  // A block of the m 7 code with many words at t + 2: a cap of 2 keeps 2.
  const TestBlock many = make_block(code_for(7, 2), 12, 77, random_positions(rng, 110, 9));
  BchWordList capped;
  EXPECT_EQ(bch_words_at(many.received.data(), many.size(), 12, *bch_codec_new(code_for(7, 2)), 2,
                         nullptr, 0, -1,
                         2, capped, &st),
            0);
  EXPECT_EQ(capped.size(), 2u);
}

TEST(WordEnumeration, RefusesBadArgumentsAndListsNothingNearACodeword) {
  const BchCode& code = code_for(9, 4);
  const TestBlock b = make_block(code, 18, 1, {});
  std::unique_ptr<BchCodec> codec = bch_codec_new(code);
  BchWordList w;
  EXPECT_EQ(bch_words_at(b.received.data(), b.size() - 1, 18, *codec, 1, nullptr, 0, -1, SIZE_MAX,
                         w, nullptr),
            -1);
  EXPECT_EQ(bch_words_at(b.received.data(), b.size(), 18, *codec, 4, nullptr, 0, -1, SIZE_MAX, w,
                         nullptr),
            -1);
  for (int extra = 1; extra <= 3; ++extra)
    EXPECT_EQ(bch_words_at(b.received.data(), b.size(), 18, *codec, extra, nullptr, 0, -1, SIZE_MAX,
                           w, nullptr),
              1);
  EXPECT_EQ(w.size(), 0u);
}

TEST(PatternOfData, GivesTheFlippedPositionsInDataAndParity) {
  const BchCode& code = code_for(10, 8);
  const Positions errors = {0, 7, 8 * 30 + 3, 8 * 40 + 79};  // the last one is the last parity bit
  const TestBlock b = make_block(code, 40, 6, errors);
  Pattern p;
  EXPECT_EQ(bch_pattern_of_data(b.received.data(), b.size(), 40, *bch_codec_new(code),
                                b.clean.data(), p),
            4);
  EXPECT_EQ(p, Pattern(errors.begin(), errors.end()));
}

}  // namespace
