// Reed-Solomon outer layer over GF(256) (polynomial 0x11d, alpha = 2).
//
// A stored codeword is n data bytes then p parity bytes. It is decoded
// through a 255-byte block W = data, zero fill up to K = 255 - p, parity:
// the fill stands between data and parity, never at the front, so a short
// chunk is coded as if zeros followed its data. W[i] is the coefficient of
// x^(254 - i) and the generator has the roots alpha^0..alpha^(p-1).
//
// Decoding: a clean codeword is recognised by a table-driven remainder of
// the word modulo g(x), eight bytes per step (zero exactly when every
// syndrome is zero). Only a word with a nonzero remainder runs the full
// decoder: the syndromes (evaluated on the p-coefficient remainder),
// Berlekamp-Massey for the error locator (rs_locator.h, shared with the
// errors-and-erasures decoder), a Chien search over all 255
// positions (fill and parity included) and Forney's error values. Every
// result equals plain Horner evaluation over the 255-byte block. Nothing
// here allocates; all work areas are fixed-size locals, and every table is
// built at compile time.

#include "payload/payload.h"

#include <array>
#include <climits>
#include <cstring>

#include "accel/cpu.h"
#include "payload/rs_locator.h"
#include "payload/rs_syndromes.h"

namespace {

constexpr unsigned kMaxParity = kRsMaxParity;
constexpr unsigned kBlock = 255;

// Generator coefficients, index = degree, g[p] = 1.
constexpr void generator_poly(unsigned p, uint8_t* g) {
  for (unsigned d = 0; d <= p; ++d) g[d] = 0;
  g[0] = 1;
  for (unsigned i = 0; i < p; ++i) {
    // Multiply by (x - alpha^i); in characteristic 2, minus is plus.
    const uint8_t root = gf256.exp[i];
    for (unsigned d = i + 1; d > 0; --d)
      g[d] = static_cast<uint8_t>(g[d - 1] ^ gf256_mul(g[d], root));
    g[0] = gf256_mul(g[0], root);
  }
}

// Remainder tables of g(x), one set per parity count p = 8 * W. A remainder
// of degree < p is packed eight coefficients to a word, coefficient d at
// bits 8 * (d % 8) of word d / 8. Row t[j][f] is f * x^(p + j) mod g(x): it
// reduces coefficient f shifted j places past the top, so eight input
// bytes are taken per step with eight independent lookups. Built at compile
// time.
template <unsigned W>
struct SliceTables {
  uint64_t t[8][256][W];
};

template <unsigned W>
constexpr SliceTables<W> build_slice_tables() {
  constexpr unsigned p = 8 * W;
  uint8_t g[p + 1] = {};
  generator_poly(p, g);
  SliceTables<W> s{};
  auto& t = s.t;
  for (unsigned f = 0; f < 256; ++f)
    for (unsigned d = 0; d < p; ++d)
      t[0][f][d / 8] |= uint64_t{gf256_mul(static_cast<uint8_t>(f), g[d])} << (8 * (d % 8));
  // One more place past the top: multiply by x, folding the new top back.
  for (unsigned j = 1; j < 8; ++j)
    for (unsigned f = 0; f < 256; ++f) {
      const uint64_t* prev = t[j - 1][f];
      const unsigned top = static_cast<unsigned>(prev[W - 1] >> 56);
      for (unsigned k = W - 1; k > 0; --k) t[j][f][k] = (prev[k] << 8) | (prev[k - 1] >> 56);
      t[j][f][0] = prev[0] << 8;
      for (unsigned k = 0; k < W; ++k) t[j][f][k] ^= t[0][top][k];
    }
  return s;
}

constexpr SliceTables<1> kSlices1 = build_slice_tables<1>();
constexpr SliceTables<2> kSlices2 = build_slice_tables<2>();
constexpr SliceTables<3> kSlices3 = build_slice_tables<3>();
constexpr SliceTables<4> kSlices4 = build_slice_tables<4>();

template <unsigned W>
constexpr const SliceTables<W>& slice_tables() {
  if constexpr (W == 1) return kSlices1;
  else if constexpr (W == 2) return kSlices2;
  else if constexpr (W == 3) return kSlices3;
  else return kSlices4;
}

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// r = (r * x^len + seq(x)) mod g(x), seq's bytes taken highest degree first.
template <unsigned W>
void remainder_update(uint64_t (&r)[W], const uint8_t* seq, uint64_t len) {
  const auto& t = slice_tables<W>().t;
  for (; len >= 8; len -= 8, seq += 8) {
    const uint64_t top = r[W - 1];
    for (unsigned k = W - 1; k > 0; --k) r[k] = r[k - 1];
    r[0] = load_be64(seq);
    for (unsigned j = 0; j < 8; ++j) {
      const uint64_t* row = t[j][(top >> (8 * j)) & 0xff];
      for (unsigned k = 0; k < W; ++k) r[k] ^= row[k];
    }
  }
  for (; len > 0; --len, ++seq) {
    const uint64_t* row = t[0][r[W - 1] >> 56];
    for (unsigned k = W - 1; k > 0; --k) r[k] = (r[k] << 8) | (r[k - 1] >> 56);
    r[0] = (r[0] << 8) | *seq;
    for (unsigned k = 0; k < W; ++k) r[k] ^= row[k];
  }
}

// Remainder of the codeword polynomial's rotation. The code is cyclic
// (alpha^255 = 1), so W is a codeword exactly when its rotation by n, the
// fill zeros followed by parity then data, is one; leading zeros leave the
// remainder at zero, so the fill costs nothing. Unpacks into rem[0..p-1].
template <unsigned W>
bool rotation_remainder_words(const uint8_t* data, uint64_t n, const uint8_t* parity,
                              uint8_t* rem) {
  uint64_t r[W] = {};
  remainder_update<W>(r, parity, 8 * W);
  remainder_update<W>(r, data, n);
  uint64_t any = 0;
  for (unsigned k = 0; k < W; ++k) {
    any |= r[k];
    for (unsigned b = 0; b < 8; ++b) rem[8 * k + b] = static_cast<uint8_t>(r[k] >> (8 * b));
  }
  return any != 0;
}

// Whether the rotation's remainder is nonzero, for p a multiple of 8.
bool rotation_remainder(const uint8_t* data, uint64_t n, const uint8_t* parity, unsigned p,
                        uint8_t* rem) {
  switch (p / 8) {
    case 1: return rotation_remainder_words<1>(data, n, parity, rem);
    case 2: return rotation_remainder_words<2>(data, n, parity, rem);
    case 3: return rotation_remainder_words<3>(data, n, parity, rem);
    default: return rotation_remainder_words<4>(data, n, parity, rem);
  }
}

// Syndromes from the rotation's remainder R: with a = alpha^i, g(a) = 0 so
// V(a) = R(a), and W(a) = a^(-n) * V(a) because a^255 = 1.
void rs_syndromes_from_rotation(const uint8_t* rem, unsigned n, unsigned p, uint8_t* s) {
  for (unsigned i = 0; i < p; ++i) {
    const uint8_t a = gf256.exp[i];
    uint8_t v = 0;
    for (unsigned d = p; d > 0; --d) v = static_cast<uint8_t>(gf256_mul(v, a) ^ rem[d - 1]);
    s[i] = v == 0 ? 0 : gf256.exp[(gf256.log[v] + 255 * 32 - i * n) % 255];
  }
}

// S_i = W(alpha^i), Horner over W; the run of fill zeros is one product by
// alpha^(i * run) instead of `run` steps.
void compute_syndromes(const uint8_t* w, unsigned data_len, unsigned p, uint8_t* s) {
  const unsigned k = kBlock - p;
  const unsigned run = k - data_len;
  for (unsigned i = 0; i < p; ++i) {
    const uint8_t a = gf256.exp[i];
    uint8_t acc = 0;
    for (unsigned j = 0; j < data_len; ++j) acc = static_cast<uint8_t>(gf256_mul(acc, a) ^ w[j]);
    if (acc != 0 && run != 0) acc = gf256.exp[(gf256.log[acc] + i * run) % 255];
    for (unsigned j = k; j < kBlock; ++j) acc = static_cast<uint8_t>(gf256_mul(acc, a) ^ w[j]);
    s[i] = acc;
  }
}

// Horner evaluation of a polynomial (index = degree) of degree <= deg.
uint8_t poly_eval(const uint8_t* c, unsigned deg, uint8_t x) {
  uint8_t acc = 0;
  for (unsigned i = deg + 1; i > 0; --i) acc = static_cast<uint8_t>(gf256_mul(acc, x) ^ c[i - 1]);
  return acc;
}

// Chien search with Forney correction over every position of W, the fill
// and parity included. Position pos has X = alpha^(254 - pos) and
// X^-1 = alpha^(pos + 1); lambda(X^-1) is kept as the terms
// lambda_j * alpha^(j * (pos + 1)) in log form, each advanced by j per
// position. Returns the number of roots, or -1 when a root has a zero
// evaluator, derivative or error value.
int correct_errors(uint8_t* w, const uint8_t* s, unsigned p, const uint8_t* lambda, unsigned l) {
  uint8_t omega[kMaxParity] = {};
  for (unsigned k = 0; k < p; ++k)
    for (unsigned i = 0; i <= k && i <= l; ++i) omega[k] ^= gf256_mul(s[k - i], lambda[i]);
  uint8_t deriv[kMaxParity] = {};
  for (unsigned i = 1; i <= l; i += 2) deriv[i - 1] = lambda[i];

  unsigned logs[kMaxParity], steps[kMaxParity], terms = 0;
  for (unsigned j = 1; j <= l; ++j)
    if (lambda[j] != 0) {
      steps[terms] = j;
      logs[terms++] = (gf256.log[lambda[j]] + j) % 255;
    }
  int roots = 0;
  for (unsigned pos = 0; pos < kBlock; ++pos) {
    uint8_t sum = lambda[0];
    for (unsigned t = 0; t < terms; ++t) {
      sum ^= gf256.exp[logs[t]];
      logs[t] += steps[t];
      if (logs[t] >= 255) logs[t] -= 255;
    }
    if (sum != 0) continue;
    ++roots;
    const uint8_t x_inv = gf256.exp[(pos + 1) % 255];
    const uint8_t o = poly_eval(omega, p - 1, x_inv);
    const uint8_t q = poly_eval(deriv, l - 1, x_inv);  // l >= 1 here
    if (q == 0 || o == 0) return -1;
    const uint8_t e = gf256_mul(gf256.exp[254 - pos], gf256_div(o, q));
    if (e == 0) return -1;
    w[pos] ^= e;
  }
  return roots;
}

// S_i = alpha^(-i n) V(alpha^i) from the values of the rotation.
void syndromes_from_values(const uint8_t* v, unsigned n, unsigned p, uint8_t* s) {
  for (unsigned i = 0; i < p; ++i)
    s[i] = v[i] == 0 ? 0 : gf256.exp[(gf256.log[v[i]] + 255 * 32 - i * n) % 255];
}

// The p syndromes of a stored word; false when all are zero. Stored parity
// counts (multiples of 8) go through the remainder, or through the GFNI
// kernel where the CPU has it; other even p use Horner.
bool find_syndromes(const uint8_t* data, unsigned n, const uint8_t* parity, unsigned p,
                    uint8_t* s) {
  bool nonzero = false;
  if (p % 8 == 0 &&
      rs_fast::syndromes_on(rs_fast::SyndromePath::kGfni, data, n, parity, p, s, &nonzero))
    return nonzero;
  if (p % 8 == 0) {
    uint8_t rem[kMaxParity];
    if (!rotation_remainder(data, n, parity, p, rem)) return false;
    rs_syndromes_from_rotation(rem, n, p, s);
    return true;
  }
  uint8_t w[kBlock] = {};
  if (n != 0) std::memcpy(w, data, n);
  std::memcpy(w + kBlock - p, parity, p);
  compute_syndromes(w, n, p, s);
  uint8_t any = 0;
  for (unsigned i = 0; i < p; ++i) any |= s[i];
  return any != 0;
}

// The full decode of W with nonzero syndromes; -1 or the count.
int rs_correct_word(uint8_t* w, unsigned data_len, unsigned p, const uint8_t* s) {
  uint8_t lambda[kMaxParity + 1];
  const unsigned l = rs_shortest_recurrence(s, p, lambda);
  if (l == 0 || l > p / 2) return -1;
  const int roots = correct_errors(w, s, p, lambda, l);
  if (roots < 0 || static_cast<unsigned>(roots) != l) return -1;
  for (unsigned i = data_len; i < kBlock - p; ++i)
    if (w[i] != 0) return -1;
  uint8_t check[kMaxParity];
  if (find_syndromes(w, data_len, w + kBlock - p, p, check)) return -1;
  return roots;
}

}  // namespace

unsigned rs_shortest_recurrence(const uint8_t* seq, unsigned len,
                                uint8_t (&sigma)[kRsMaxParity + 1]) {
  uint8_t prev[kMaxParity + 1] = {1};
  std::memset(sigma, 0, sizeof sigma);
  sigma[0] = 1;
  unsigned l = 0, shift = 1;
  uint8_t b = 1;
  for (unsigned r = 0; r < len; ++r) {
    uint8_t d = seq[r];
    for (unsigned i = 1; i <= l; ++i) d ^= gf256_mul(sigma[i], seq[r - i]);
    if (d == 0) {
      ++shift;
      continue;
    }
    uint8_t t[kMaxParity + 1];
    std::memcpy(t, sigma, sizeof t);
    const uint8_t e = gf256_div(d, b);
    // No term of the polynomial ever passes degree len.
    for (unsigned i = 0; i + shift <= len; ++i) sigma[shift + i] ^= gf256_mul(e, prev[i]);
    if (2 * l <= r) {
      l = r + 1 - l;
      std::memcpy(prev, t, sizeof t);
      b = d;
      shift = 1;
    } else {
      ++shift;
    }
  }
  return l;
}

bool rs_fast::available(SyndromePath path) {
  return path == SyndromePath::kTables || accel_cpu_has(kCpuAvx512Gfni);
}

bool rs_fast::syndromes_on(SyndromePath path, const uint8_t* data, unsigned n,
                           const uint8_t* parity, unsigned p, uint8_t* s, bool* any) {
  if (p % 8 != 0 || p == 0 || p > kMaxParity || n + p > kBlock || !available(path)) return false;
  if (path == SyndromePath::kTables) {
    uint8_t rem[kMaxParity];
    *any = rotation_remainder(data, n, parity, p, rem);
    if (*any) rs_syndromes_from_rotation(rem, n, p, s);
    else std::memset(s, 0, p);
    return true;
  }
  uint8_t acc = 0;
  if (n + p == kBlock && parity == data + n) {  // a full codeword, in place
    codeword_values_gfni(data, p, s);
    for (unsigned i = 0; i < p; ++i) acc |= s[i];
    *any = acc != 0;
    return true;
  }
  uint8_t v[kMaxParity];
  rotation_values_gfni(data, n, parity, p, v);
  for (unsigned i = 0; i < p; ++i) acc |= v[i];
  *any = acc != 0;
  syndromes_from_values(v, n, p, s);
  return true;
}

uint32_t rs_clean_codewords(const uint8_t* words, unsigned count, unsigned p) {
  if (count > 32 || p == 0 || p > kMaxParity || p % 2 != 0) return 0;
  if (p % 8 == 0 && rs_fast::available(rs_fast::SyndromePath::kGfni))
    return rs_fast::clean_codewords_gfni(words, count, p);
  uint32_t mask = 0;
  const unsigned n = kBlock - p;
  for (unsigned k = 0; k < count; ++k) {
    const uint8_t* w = words + kBlock * static_cast<uint64_t>(k);
    uint8_t s[kMaxParity];
    if (!find_syndromes(w, n, w + n, p, s)) mask |= uint32_t{1} << k;
  }
  return mask;
}

int rs_parity_symbols(unsigned rs_level) {
  if (rs_level > 4) return -1;
  return static_cast<int>(8 * rs_level);
}

uint64_t rs_encoded_size(uint64_t len, int p) {
  if (p == 0) return len;
  const unsigned up = static_cast<unsigned>(p);
  if (up > kMaxParity || up % 2 != 0) return 0;
  if (len == 0) return 0;
  const uint64_t codewords = (len - 1) / (kBlock - up) + 1;
  const uint64_t parity = codewords * up;  // at most about 2^64 / 7, no wrap
  if (len > UINT64_MAX - parity) return kRsSizeOverflow;
  return len + parity;
}

int rs_decode_codeword(const uint8_t* src, uint64_t src_len, uint64_t data_len, unsigned p,
                       uint8_t* dst, int* corrected) {
  if (p > kMaxParity || p % 2 != 0) return -1;
  if (data_len > UINT64_MAX - p || src_len != data_len + p) return -1;
  if (p == 0) {
    if (data_len != 0) std::memmove(dst, src, data_len);
    if (corrected) *corrected = 0;
    return 0;
  }
  const unsigned k = kBlock - p;
  if (data_len > k) return -1;
  const unsigned n = static_cast<unsigned>(data_len);

  // The common case, a clean codeword, is settled by the remainder alone.
  uint8_t s[kMaxParity];
  if (!find_syndromes(src, n, src + n, p, s)) {
    if (n != 0) std::memmove(dst, src, n);
    if (corrected) *corrected = 0;
    return 0;
  }
  uint8_t w[kBlock] = {};
  if (n != 0) std::memcpy(w, src, n);
  std::memcpy(w + k, src + n, p);
  const int count = rs_correct_word(w, n, p, s);
  if (count < 0) return -1;
  if (n != 0) std::memcpy(dst, w, n);
  if (corrected) *corrected = count;
  return 0;
}

int rs_decode_stream(const uint8_t* src, uint64_t src_len, uint64_t data_len, int p,
                     uint8_t* dst, int* corrected) {
  const unsigned up = static_cast<unsigned>(p);
  if (up > kMaxParity || up % 2 != 0) return -1;
  if (up == 0) {
    if (src_len != data_len) return -1;
    if (data_len != 0) std::memmove(dst, src, data_len);
    if (corrected) *corrected = 0;
    return 0;
  }
  if (data_len == 0) {
    if (src_len != 0) return -1;
    if (corrected) *corrected = 0;
    return 0;
  }
  const uint64_t expected = rs_encoded_size(data_len, p);
  if (expected == kRsSizeOverflow || src_len != expected) return -1;

  const uint64_t k = kBlock - up;
  uint64_t total = 0, in = 0, out = 0;
  while (out < data_len) {
    const uint64_t n = data_len - out < k ? data_len - out : k;
    int count = 0;
    if (rs_decode_codeword(src + in, n + up, n, up, dst + out, &count) != 0) return -1;
    total += static_cast<uint64_t>(count);
    in += n + up;
    out += n;
  }
  // The count is an int; a layer of more than 2^31 corrections saturates.
  if (corrected) *corrected = total > INT_MAX ? INT_MAX : static_cast<int>(total);
  return 0;
}
