// Reading several copies of an entry's stored bytes as one; see copies.h.
#include "payload/copies.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "payload/payload.h"

namespace {

// Appends [b, e) to ranges, merging with the last one when they touch.
void add_range(std::vector<ErasedRange>& ranges, uint64_t b, uint64_t e) {
  if (b >= e) return;
  if (!ranges.empty() && ranges.back().end >= b) ranges.back().end = std::max(ranges.back().end, e);
  else ranges.push_back({b, e});
}

int pread_all(int fd, uint64_t at, uint8_t* dst, uint64_t len) {
  uint64_t done = 0;
  while (done < len) {
    const ssize_t got = pread(fd, dst + done, len - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return -1;
    }
    done += static_cast<uint64_t>(got);
  }
  return 0;
}

// The parts of [b, e) that copy c holds, ascending.
std::vector<ErasedRange> held_parts(const StoredCopy& c, uint64_t b, uint64_t e) {
  std::vector<ErasedRange> out;
  e = std::min(e, c.size);
  uint64_t at = b;
  // The first range that ends after b: maps can hold many ranges.
  auto it = std::upper_bound(c.erased.begin(), c.erased.end(), b,
                             [](uint64_t v, const ErasedRange& r) { return v < r.end; });
  for (; it != c.erased.end(); ++it) {
    const ErasedRange& r = *it;
    if (r.begin >= e) break;
    add_range(out, at, std::min(r.begin, e));
    at = std::max(at, r.end);
  }
  add_range(out, at, e);
  return out;
}

}  // namespace

int copy_read(const StoredCopy& c, uint64_t pos, std::span<uint8_t> dst,
              std::vector<ErasedRange>* missing) {
  const uint64_t end = pos + dst.size();
  uint64_t at = pos;
  for (const ErasedRange& h : held_parts(c, pos, end)) {
    if (missing) add_range(*missing, at, h.begin);
    if (pread_all(c.fd, c.offset + h.begin, dst.data() + (h.begin - pos), h.end - h.begin) != 0)
      return -1;
    at = h.end;
  }
  if (missing) add_range(*missing, at, end);
  return 0;
}

int copies_read(const CopySet& set, uint64_t pos, std::span<uint8_t> dst,
                std::vector<ErasedRange>* holes) {
  const uint64_t end = pos + dst.size();
  std::fill(dst.begin(), dst.end(), uint8_t{0});
  std::vector<ErasedRange> open, next;
  if (!set.copies.empty()) {
    // Copy 0 whole, its erased bytes included: they may be right, and are
    // no worse a guess than zeros where no other copy holds them.
    const StoredCopy& first = set.copies[0];
    const uint64_t have = first.size > pos ? std::min(end, first.size) - pos : 0;
    if (have != 0 && pread_all(first.fd, first.offset + pos, dst.data(), have) != 0) return -1;
    uint64_t at = pos;
    for (const ErasedRange& h : held_parts(first, pos, end)) {
      add_range(open, at, h.begin);
      at = h.end;
    }
    add_range(open, at, end);
  }
  for (size_t c = 1; c < set.copies.size() && !open.empty(); ++c) {
    next.clear();
    for (const ErasedRange& o : open)
      if (copy_read(set.copies[c], o.begin, dst.subspan(o.begin - pos, o.end - o.begin), &next) != 0)
        return -1;
    open.swap(next);
  }
  if (holes) *holes = open;
  return 0;
}

std::vector<ErasedRange> copies_holes(const CopySet& set, uint64_t pos, uint64_t len) {
  std::vector<ErasedRange> open = {{pos, pos + len}}, next;
  for (const StoredCopy& c : set.copies) {
    next.clear();
    for (const ErasedRange& o : open) {
      uint64_t at = o.begin;
      for (const ErasedRange& h : held_parts(c, o.begin, o.end)) {
        add_range(next, at, h.begin);
        at = h.end;
      }
      add_range(next, at, o.end);
    }
    open.swap(next);
  }
  return open;
}

std::vector<uint32_t> erased_indices(const std::vector<ErasedRange>& ranges, uint64_t begin,
                                     uint64_t len) {
  std::vector<uint32_t> out;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), begin,
                             [](uint64_t v, const ErasedRange& r) { return v < r.end; });
  for (; it != ranges.end() && it->begin < begin + len; ++it) {
    const ErasedRange& r = *it;
    const uint64_t b = std::max(r.begin, begin), e = std::min(r.end, begin + len);
    for (uint64_t i = b; i < e; ++i) out.push_back(static_cast<uint32_t>(i - begin));
  }
  return out;
}

int copies_gather(const CopySet& set, uint64_t pos, uint64_t len, CopyBytes& g) {
  g.copies = set.copies.size();
  g.len = len;
  g.bytes.assign(g.copies * len, 0);
  g.held.assign(g.copies * len, 1);
  for (size_t c = 0; c < g.copies; ++c) {
    std::vector<ErasedRange> missing;
    if (copy_read(set.copies[c], pos, {g.bytes.data() + c * len, len}, &missing) != 0) return -1;
    for (uint32_t i : erased_indices(missing, pos, len)) g.held[c * len + i] = 0;
  }
  return 0;
}

bool copies_zeros_missing(CopyBytes& g) {
  bool changed = false;
  for (uint64_t i = 0; i < g.len; ++i) {
    bool nonzero = false;
    for (size_t c = 0; c < g.copies; ++c)
      nonzero |= g.held[c * g.len + i] && g.bytes[c * g.len + i] != 0;
    if (!nonzero) continue;
    for (size_t c = 0; c < g.copies; ++c)
      if (g.held[c * g.len + i] && g.bytes[c * g.len + i] == 0) {
        g.held[c * g.len + i] = 0;
        changed = true;
      }
  }
  return changed;
}

void copies_vote_bytes(const CopyBytes& g, uint8_t* out, std::vector<uint32_t>* undecided) {
  undecided->clear();
  for (uint64_t i = 0; i < g.len; ++i) {
    // Boyer-Moore majority candidate among the holders, then its count.
    int holders = 0, votes = 0;
    uint8_t cand = 0;
    for (size_t c = 0; c < g.copies; ++c) {
      if (!g.held[c * g.len + i]) continue;
      ++holders;
      const uint8_t v = g.bytes[c * g.len + i];
      if (votes == 0) cand = v, votes = 1;
      else votes += v == cand ? 1 : -1;
    }
    int count = 0;
    for (size_t c = 0; c < g.copies; ++c)
      count += g.held[c * g.len + i] && g.bytes[c * g.len + i] == cand;
    out[i] = cand;
    if (holders == 0 || 2 * count <= holders) undecided->push_back(static_cast<uint32_t>(i));
  }
}

int copies_vote(const CopySet& set, uint64_t pos, uint64_t len, uint8_t* out,
                std::vector<uint32_t>* undecided, bool zeros_missing) {
  CopyBytes g;
  if (copies_gather(set, pos, len, g) != 0) return -1;
  if (zeros_missing) copies_zeros_missing(g);
  copies_vote_bytes(g, out, undecided);
  return 0;
}

namespace {

// The zero word is a codeword of every linear code, and what a zero-filled
// unreadable sector leaves behind; a word that is mostly zeros decodes to
// it. With other copies at hand a decoding to zeros is the last choice.
bool all_zero(const uint8_t* b, uint64_t len) {
  return std::all_of(b, b + len, [](uint8_t v) { return v == 0; });
}

}  // namespace

int copies_decode_codeword(const CopySet& set, uint64_t pos, const uint8_t* combined,
                           const std::vector<ErasedRange>& holes, uint64_t n, unsigned p,
                           uint8_t* dst, int* corrected) {
  const uint64_t len = n + p;
  const std::vector<uint32_t> erased = erased_indices(holes, pos, len);
  const bool several = set.copies.size() >= 2;
  struct Candidate {
    std::array<uint8_t, 255> data;
    int fixed;
  };
  std::vector<Candidate> found, zeros;
  auto attempt = [&](const uint8_t* word, const std::vector<uint32_t>& er) {
    Candidate c{};
    // A map may mark bytes that were in fact read right, and the erasure
    // bound differs from the plain one: erasures help, they never decide.
    const bool with = er.size() <= p &&
                      rs_decode_codeword_erasures(word, len, n, p, er, c.data.data(), &c.fixed) == 0;
    if (!with && (er.empty() || rs_decode_codeword(word, len, n, p, c.data.data(), &c.fixed) != 0))
      return false;
    (several && all_zero(c.data.data(), n) ? zeros : found).push_back(c);
    return true;
  };
  auto hand_out = [&](const Candidate& c) {
    if (n != 0) std::memcpy(dst, c.data.data(), n);
    if (corrected) *corrected = c.fixed;
    return 0;
  };
  // A decoding with few corrections is taken at once: a word beyond repair
  // that lands on a wrong codeword almost always takes nearly p / 2 of them.
  if (attempt(combined, erased) && !found.empty() && (!several || 4 * found[0].fixed <= int(p)))
    return hand_out(found[0]);
  if (several) {
    // Every copy read once: each further copy on its own, its missing bytes
    // taken from the combined ones, and the two votes. With three or more
    // copies the vote is nearly always the codeword: it comes first and is
    // taken at once with few corrections, sparing the copies' own tries.
    CopyBytes g;
    if (copies_gather(set, pos, len, g) != 0) return -2;
    uint8_t word[255];
    std::vector<uint32_t> undecided;
    auto vote = [&] {
      copies_vote_bytes(g, word, &undecided);
      const size_t before = found.size();
      return attempt(word, undecided) && found.size() > before && 4 * found.back().fixed <= int(p);
    };
    const bool majority = g.copies >= 3;
    if (majority && vote()) return hand_out(found.back());
    for (size_t c = 1; c < g.copies; ++c) {
      for (uint64_t i = 0; i < len; ++i)
        word[i] = g.held[c * len + i] ? g.bytes[c * len + i] : combined[i];
      if (std::memcmp(word, combined, len) != 0) attempt(word, erased);
    }
    const CopyBytes raw = g;
    if (!majority) vote();
    if (copies_zeros_missing(g)) vote();
    // Of the distinct decodings, the one closest to all copies.
    const Candidate* best = nullptr;
    uint64_t best_score = UINT64_MAX;
    for (const Candidate& c : found) {
      uint64_t score = 0;
      for (size_t k = 0; k < raw.copies; ++k)
        for (uint64_t i = 0; i < n; ++i)
          score += raw.held[k * len + i] && raw.bytes[k * len + i] != c.data[i];
      if (score < best_score) best = &c, best_score = score;
    }
    if (best) return hand_out(*best);
  }
  if (!found.empty()) return hand_out(found[0]);
  if (!zeros.empty()) return hand_out(zeros[0]);
  return -1;
}
