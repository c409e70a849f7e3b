// Several copies of stored bytes read as one: each byte from the first copy
// that holds it, the holes where none does, and the vote over the copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "payload/copies.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// An unnamed temporary file holding the bytes; closed with the handle.
struct TempFile {
  std::unique_ptr<FILE, int (*)(FILE*)> f{std::tmpfile(), std::fclose};
  explicit TempFile(const Bytes& b) {
    EXPECT_EQ(std::fwrite(b.data(), 1, b.size(), f.get()), b.size());
    std::fflush(f.get());
  }
  int fd() const { return fileno(f.get()); }
};

Ranges pairs(const std::vector<ErasedRange>& v) {
  Ranges out;
  for (const ErasedRange& r : v) out.emplace_back(r.begin, r.end);
  return out;
}

// Three copies of "ABCDEFGHIJ" placed after a 4-byte prefix, each damaged
// or cut in its own way.
struct Fixture {
  TempFile a{Bytes{'x', 'x', 'x', 'x', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}};
  TempFile b{Bytes{'y', 'y', 'y', 'y', 'a', 'B', 'c', 'D', 'E', 'F'}};  // cut after 6 bytes
  TempFile c{Bytes{'z', 'z', 'z', 'z', 'A', 'b', 'C', 'd', 'E', 'F', 'G', 'H', 'i', 'J'}};
  CopySet set;
  Fixture() {
    set.copies.push_back({a.fd(), 4, 10, {{0, 2}, {8, 10}}});  // A B and I J erased
    set.copies.push_back({b.fd(), 4, 6, {{1, 2}}});            // B erased, 6 bytes held
    set.copies.push_back({c.fd(), 4, 10, {}});
  }
};

TEST(Copies, EachByteComesFromTheFirstCopyThatHoldsIt) {
  Fixture fx;
  struct Case {
    size_t copies;  // how many of the three take part
    std::string want;
    Ranges holes;
  };
  // Where no copy holds a byte, copy 0's stored byte stands.
  const Case cases[] = {
      {1, "ABCDEFGHIJ", {{0, 2}, {8, 10}}},
      {2, "aBCDEFGHIJ", {{1, 2}, {8, 10}}},  // b is cut before I J
      {3, "abCDEFGHiJ", {}},
  };
  for (const Case& c : cases) {
    CopySet set;
    set.copies.assign(fx.set.copies.begin(), fx.set.copies.begin() + static_cast<long>(c.copies));
    Bytes got(10, 0xEE);
    std::vector<ErasedRange> holes;
    ASSERT_EQ(copies_read(set, 0, got, &holes), 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want) << c.copies << " copies";
    EXPECT_EQ(pairs(holes), c.holes) << c.copies << " copies";
    EXPECT_EQ(pairs(copies_holes(set, 0, 10)), c.holes) << "without reading";
  }
  // Past the end of copy 0 and of every other copy: zeros.
  CopySet cut;
  cut.copies = {fx.set.copies[1]};
  Bytes got(10, 0xEE);
  std::vector<ErasedRange> cut_holes;
  ASSERT_EQ(copies_read(cut, 0, got, &cut_holes), 0);
  EXPECT_EQ(std::string(got.begin(), got.end()), std::string("aBcDEF\0\0\0\0", 10));
  EXPECT_EQ(pairs(cut_holes), (Ranges{{1, 2}, {6, 10}}));
  // A window inside the entry: positions stay entry-relative.
  Bytes mid(3);
  std::vector<ErasedRange> holes;
  ASSERT_EQ(copies_read(fx.set, 7, mid, &holes), 0);
  EXPECT_EQ(std::string(mid.begin(), mid.end()), "HiJ");
  EXPECT_TRUE(holes.empty());
  EXPECT_EQ(erased_indices({{2, 4}, {6, 7}, {9, 20}}, 3, 7), (std::vector<uint32_t>{0, 3, 6}));
}

TEST(Copies, TheVoteTakesTheMajorityAndLeavesTiesUndecided) {
  Fixture fx;
  Bytes out(10);
  std::vector<uint32_t> undecided;
  ASSERT_EQ(copies_vote(fx.set, 0, 10, out.data(), &undecided), 0);
  // Byte 0: b 'a' vs c 'A' (a erased) tie; 1: only c holds it; 2: a C, b c,
  // c C; 3: a D, b D, c d; 6, 7: a and c agree; 8: only c; 9: only c.
  EXPECT_EQ(std::string(out.begin() + 1, out.end()), "bCDEFGHiJ");
  EXPECT_EQ(undecided, (std::vector<uint32_t>{0}));
  // Two copies that disagree leave every disagreement undecided.
  CopySet two;
  two.copies = {fx.set.copies[2], {fx.a.fd(), 4, 10, {}}};
  ASSERT_EQ(copies_vote(two, 0, 10, out.data(), &undecided), 0);
  EXPECT_EQ(undecided, (std::vector<uint32_t>{1, 3, 8}));
}

// Zero-filled sectors in two copies that meet inside one word: the plain
// vote leaves every disagreement open, the vote that counts a zero as
// missing beside a nonzero byte rebuilds the word.
TEST(Copies, TheVoteCanCountZerosAsMissing) {
  TempFile a{Bytes{'A', 'B', 0, 0, 'E', 0}}, b{Bytes{0, 0, 'C', 'D', 'E', 0}};
  CopySet set;
  set.copies = {{a.fd(), 0, 6, {}}, {b.fd(), 0, 6, {}}};
  Bytes out(6);
  std::vector<uint32_t> undecided;
  ASSERT_EQ(copies_vote(set, 0, 6, out.data(), &undecided), 0);
  EXPECT_EQ(undecided, (std::vector<uint32_t>{0, 1, 2, 3}));
  ASSERT_EQ(copies_vote(set, 0, 6, out.data(), &undecided, true), 0);
  EXPECT_EQ(out, (Bytes{'A', 'B', 'C', 'D', 'E', 0}));
  EXPECT_TRUE(undecided.empty());
}

TEST(Copies, AReadErrorIsReported) {
  CopySet set;
  set.copies.push_back({-1, 0, 10, {}});  // a descriptor that cannot be read
  Bytes got(4);
  EXPECT_EQ(copies_read(set, 0, got, nullptr), -1);
  Fixture fx;
  fx.set.copies[0].size = 20;  // claims more than the file holds
  Bytes more(14);
  EXPECT_EQ(copies_read(fx.set, 0, more, nullptr), -1);
}

}  // namespace
