// Reed-Solomon errors-and-erasures decoding of one stored codeword.
//
// Erasures are stored bytes known to be unreliable (a rescue run could not
// read them, or two copies disagree there); their positions are given, their
// values are not trusted. With f erasures and e unknown errors the codeword
// is recovered whenever 2e + f <= p, against e <= p / 2 without the
// positions. Phases, on the 255-byte block W of reed_solomon.cpp (data, fill,
// parity; W[i] the coefficient of x^(254 - i)):
//   1. syndromes S_i = W(alpha^i), i = 0..p-1, by Horner;
//   2. the erasure locator G(x) = prod (1 + X_j x), X_j = alpha^(254 - pos_j);
//   3. Forney syndromes: coefficients f..p-1 of G(x) S(x) obey the recurrence
//      of the error locator alone, so Berlekamp-Massey over those p - f
//      values (rs_locator.h, the plain decoder's) gives s(x) of degree
//      e <= (p - f) / 2;
//   4. the errata locator L(x) = s(x) G(x), the evaluator O = S L mod x^p and
//      a Chien search over all 255 positions with Forney's values
//      X * O(X^-1) / L'(X^-1);
//   5. the checks of the plain decoder: every root found, the fill still
//      zero, every syndrome zero after correction.
// An erased byte may turn out right (value 0 there); an error position that
// is not erased must change. Nothing allocates.
#include <cstring>

#include "payload/payload.h"
#include "payload/rs_locator.h"

namespace {

constexpr unsigned kBlock = 255;
constexpr unsigned kMaxParity = kRsMaxParity;

// Horner evaluation of c[0..deg] (index = degree) at x.
uint8_t eval(const uint8_t* c, unsigned deg, uint8_t x) {
  uint8_t acc = 0;
  for (unsigned i = deg + 1; i > 0; --i) acc = static_cast<uint8_t>(gf256_mul(acc, x) ^ c[i - 1]);
  return acc;
}

// Phase 1; false when every syndrome is zero.
bool syndromes(const uint8_t* w, unsigned p, uint8_t* s) {
  uint8_t any = 0;
  for (unsigned i = 0; i < p; ++i) {
    const uint8_t a = gf256.exp[i];
    uint8_t acc = 0;
    for (unsigned j = 0; j < kBlock; ++j) acc = static_cast<uint8_t>(gf256_mul(acc, a) ^ w[j]);
    s[i] = acc;
    any |= acc;
  }
  return any != 0;
}

// Phase 2: g[0..f] for the erased W positions.
void erasure_locator(const unsigned* pos, unsigned f, uint8_t (&g)[kMaxParity + 1]) {
  std::memset(g, 0, sizeof g);
  g[0] = 1;
  for (unsigned j = 0; j < f; ++j) {
    const uint8_t x = gf256.exp[kBlock - 1 - pos[j]];
    for (unsigned d = j + 1; d > 0; --d) g[d] ^= gf256_mul(g[d - 1], x);
  }
}

// Phase 4; the number of changed bytes, or -1.
int correct_errata(uint8_t* w, const uint8_t* s, unsigned p, const uint8_t* lambda, unsigned deg,
                   const bool* erased) {
  uint8_t omega[kMaxParity] = {};
  for (unsigned k = 0; k < p; ++k)
    for (unsigned i = 0; i <= k && i <= deg; ++i) omega[k] ^= gf256_mul(s[k - i], lambda[i]);
  uint8_t deriv[kMaxParity] = {};
  for (unsigned i = 1; i <= deg; i += 2) deriv[i - 1] = lambda[i];
  unsigned roots = 0;
  int changed = 0;
  for (unsigned pos = 0; pos < kBlock; ++pos) {
    const uint8_t x_inv = gf256.exp[(pos + 1) % kBlock];
    if (eval(lambda, deg, x_inv) != 0) continue;
    ++roots;
    const uint8_t q = eval(deriv, deg - 1, x_inv);
    if (q == 0) return -1;
    const uint8_t e = gf256_mul(gf256.exp[kBlock - 1 - pos], gf256_div(eval(omega, p - 1, x_inv), q));
    if (e == 0) {
      if (!erased[pos]) return -1;  // an error locator root must carry an error
      continue;
    }
    w[pos] ^= e;
    ++changed;
  }
  return roots == deg ? changed : -1;
}

}  // namespace

int rs_decode_codeword_erasures(const uint8_t* src, uint64_t src_len, uint64_t data_len,
                                unsigned p, std::span<const uint32_t> erased, uint8_t* dst,
                                int* corrected) {
  if (p > kMaxParity || p % 2 != 0 || data_len > kBlock - p || src_len != data_len + p) return -1;
  if (erased.size() > p) return -1;
  if (erased.empty()) return rs_decode_codeword(src, src_len, data_len, p, dst, corrected);
  const unsigned n = static_cast<unsigned>(data_len), k = kBlock - p;
  uint8_t w[kBlock] = {};
  if (n != 0) std::memcpy(w, src, n);
  std::memcpy(w + k, src + n, p);
  // Stored index -> W position; a duplicate or out-of-range index is refused.
  unsigned pos[kMaxParity];
  bool is_erased[kBlock] = {};
  const unsigned f = static_cast<unsigned>(erased.size());
  for (unsigned j = 0; j < f; ++j) {
    if (erased[j] >= n + p) return -1;
    pos[j] = erased[j] < n ? erased[j] : k + (erased[j] - n);
    if (is_erased[pos[j]]) return -1;
    is_erased[pos[j]] = true;
  }
  uint8_t s[kMaxParity];
  int changed = 0;
  if (syndromes(w, p, s)) {
    uint8_t g[kMaxParity + 1], sigma[kMaxParity + 1];
    erasure_locator(pos, f, g);
    uint8_t forney[kMaxParity] = {};  // coefficients f..p-1 of G(x) S(x)
    for (unsigned c = f; c < p; ++c)
      for (unsigned i = 0; i <= f; ++i) forney[c - f] ^= gf256_mul(g[i], s[c - i]);
    const unsigned e = rs_shortest_recurrence(forney, p - f, sigma);
    if (2 * e + f > p) return -1;
    uint8_t lambda[kMaxParity + 1] = {};
    for (unsigned i = 0; i <= e; ++i)
      for (unsigned j = 0; j <= f; ++j) lambda[i + j] ^= gf256_mul(sigma[i], g[j]);
    changed = correct_errata(w, s, p, lambda, e + f, is_erased);
    if (changed < 0) return -1;
    for (unsigned i = n; i < k; ++i)
      if (w[i] != 0) return -1;
    uint8_t check[kMaxParity];
    if (syndromes(w, p, check)) return -1;
  }
  if (n != 0) std::memcpy(dst, w, n);
  if (corrected) *corrected = changed;
  return 0;
}
