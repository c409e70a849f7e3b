/*
 * Plain, slow BCH arithmetic that tests can hold a faster decoder against: field products by shift
 * and reduce, division by a shift register, and syndromes and roots by direct evaluation. Decoding
 * checks the remainder first, and only a nonzero one goes on through syndromes, Berlekamp-Massey
 * and a position-by-position root search. Bit position p of an N-bit word stands for x^(N-1-p)
 * throughout, so the syndrome and root steps must agree on it. No state is kept between calls.
 */
#include "reference.h"

#include <algorithm>
#include <set>

namespace ref {

uint32_t mul(uint32_t a, uint32_t b, int m) {
  uint64_t prod = 0;
  for (int i = 0; i < m; i++)
    if ((b >> i) & 1) prod ^= static_cast<uint64_t>(a) << i;
  const uint64_t poly = bch_prim_poly[m];
  // The product has degree at most 2m-2. Going from the top down matters, because each shifted
  // poly clears bit d but may set lower bits that still need reducing.
  for (int d = 2 * m - 2; d >= m; d--)
    if ((prod >> d) & 1) prod ^= poly << (d - m);
  return static_cast<uint32_t>(prod);
}

uint32_t pow_alpha(uint64_t e, int m) {
  uint32_t r = 1, base = 2;
  for (; e != 0; e >>= 1) {
    if (e & 1) r = mul(r, base, m);
    base = mul(base, base, m);
  }
  return r;
}

uint32_t inv(uint32_t a, int m) {
  uint32_t r = 1;
  // Nonzero a satisfies a^(2^m-1) = 1, so a^(2^m-2) is its inverse; an input of 0 gives 0.
  for (uint64_t e = (1ull << m) - 2; e != 0; e >>= 1) {
    if (e & 1) r = mul(r, a, m);
    a = mul(a, a, m);
  }
  return r;
}

std::vector<uint8_t> generator(const BchCode& code) {
  std::vector<uint8_t> g(code.parity_bits + 1);
  for (int i = 0; i <= code.parity_bits; i++)
    g[i] = (bch_generator_table[code.gen_offset + i / 8] >> (i % 8)) & 1;
  return g;
}

namespace {

// Clocks the first nbits bits of the block into a zero register, x^(r-1)
// term first out: reg = bits(x) * x^r mod g. reg[i] = coefficient of x^i.
std::vector<uint8_t> clock_bits(const std::vector<uint8_t>& block, uint64_t nbits,
                                const BchCode& code) {
  const int r = code.parity_bits;
  const std::vector<uint8_t> g = generator(code);
  std::vector<uint8_t> reg(r, 0);
  for (uint64_t p = 0; p < nbits; p++) {
    const int fb = reg[r - 1] ^ bit_at(block, p);
    // The shift drops the x^r term, which is why g[r] is never applied below. Feeding bits in at
    // the high end supplies the factor x^r, so no r zero bits have to follow the data.
    for (int i = r - 1; i > 0; i--) reg[i] = reg[i - 1];
    reg[0] = 0;
    if (fb)
      for (int i = 0; i < r; i++) reg[i] ^= g[i];
  }
  return reg;
}

}  // namespace

std::vector<uint8_t> remainder(const std::vector<uint8_t>& block, uint64_t len,
                               const BchCode& code) {
  const int r = code.parity_bits;
  const std::vector<uint8_t> reg = clock_bits(block, codeword_bits(code, len), code);
  std::vector<uint8_t> out(parity_bytes(code), 0);
  for (int j = 0; j < r; j++)
    if (reg[r - 1 - j]) out[j / 8] = static_cast<uint8_t>(out[j / 8] | (0x80 >> (j % 8)));
  return out;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const BchCode& code) {
  const int r = code.parity_bits;
  std::vector<uint8_t> block(data);
  block.resize(data.size() + parity_bytes(code), 0);
  const std::vector<uint8_t> reg = clock_bits(block, 8 * data.size(), code);
  // The parity bytes start at zero, so a flip sets the bit, and pad bits after the last parity bit
  // stay zero.
  for (int j = 0; j < r; j++)
    if (reg[r - 1 - j]) flip(block, 8 * data.size() + j);
  return block;
}

std::vector<uint32_t> syndromes(const std::vector<uint8_t>& block, uint64_t len,
                                const BchCode& code) {
  const uint64_t N = codeword_bits(code, len);
  std::vector<uint32_t> S(2 * code.t);
  for (int j = 1; j <= 2 * code.t; j++) {
    const uint32_t x = pow_alpha(static_cast<uint64_t>(j), code.m);
    uint32_t v = 0;
    for (uint64_t p = 0; p < N; p++)
      v = mul(v, x, code.m) ^ static_cast<uint32_t>(bit_at(block, p));
    S[j - 1] = v;
  }
  return S;
}

// Returns positions in ascending order. A repeated root is found once, so fewer than L results
// means lambda does not split into distinct roots inside the word. lambda must hold L + 1
// coefficients.
std::vector<uint64_t> chien(const uint32_t* lambda, int L, uint64_t N, int m) {
  const uint64_t n = (1ull << m) - 1;
  std::vector<uint64_t> found;
  for (uint64_t p = 0; p < N && static_cast<int>(found.size()) < L; p++) {
    // Adding n before subtracting keeps the unsigned exponent from wrapping. With n = 127, N = 100
    // and p = 0 it is 127 - 99 = 28, and alpha^28 = alpha^-99.
    const uint32_t x = pow_alpha((p + n - (N - 1) % n) % n, m);  // alpha^(p-(N-1))
    uint32_t v = 0;
    for (int i = L; i >= 0; i--) v = mul(v, x, m) ^ lambda[i];
    if (v == 0) found.push_back(p);
  }
  return found;
}

// C is the current locator, B the one before the last length change, b the discrepancy at that
// change and shift the steps since. For t = 1 and S = {s, s^2}, step 0 gives C = 1 + s x and L =
// 1, and step 1 finds s^2 ^ s*s = 0.
int berlekamp_massey(const std::vector<uint32_t>& S, int t, int m, std::vector<uint32_t>& C) {
  C.assign(1, 1);
  std::vector<uint32_t> B(1, 1);
  int L = 0, shift = 1;
  uint32_t b = 1;
  for (int k = 0; k < 2 * t; k++) {
    uint32_t d = S[static_cast<size_t>(k)];
    for (int i = 1; i <= L && i < static_cast<int>(C.size()); i++)
      d ^= mul(C[static_cast<size_t>(i)], S[static_cast<size_t>(k - i)], m);
    if (d == 0) {
      shift++;
      continue;
    }
    // Saved before C changes, since B must take the old polynomial if the length grows.
    const std::vector<uint32_t> T = C;
    const uint32_t E = mul(d, inv(b, m), m);
    if (C.size() < B.size() + static_cast<size_t>(shift)) C.resize(B.size() + shift, 0);
    for (size_t i = 0; i < B.size(); i++) C[i + shift] ^= mul(E, B[i], m);
    if (2 * L <= k) {
      L = k + 1 - L;
      B = T;
      b = d;
      shift = 1;
    } else {
      shift++;
    }
  }
  // The degree can be below L, so zeros are added to let callers read C[L].
  if (C.size() < static_cast<size_t>(L) + 1) C.resize(static_cast<size_t>(L) + 1, 0);
  return L;
}

namespace {

bool all_zero(const std::vector<uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

// L, with lambda[0..32] = C_0..C_32 (zero above the degree).
int locator(const std::vector<uint8_t>& block, uint64_t len, const BchCode& code,
            uint32_t* lambda) {
  const std::vector<uint32_t> S = syndromes(block, len, code);
  std::vector<uint32_t> C;
  const int L = berlekamp_massey(S, code.t, code.m, C);
  for (int i = 0; i < kBchPolyCoeffs; i++)
    lambda[i] = i < static_cast<int>(C.size()) ? C[static_cast<size_t>(i)] : 0;
  return L;
}

}  // namespace

int error_positions(const std::vector<uint8_t>& block, uint64_t len, const BchCode& code,
                    std::vector<uint64_t>& positions) {
  positions.clear();
  if (all_zero(remainder(block, len, code))) return 0;
  uint32_t lambda[kBchPolyCoeffs];
  const int L = locator(block, len, code, lambda);
  // L can exceed t here, and the upper bound keeps the search within the coefficients copied into
  // lambda.
  if (L < 1 || L > 32) return -1;
  positions = chien(lambda, L, codeword_bits(code, len), code.m);
  return positions.empty() ? -1 : static_cast<int>(positions.size());
}

// Unlike error_positions, this demands L at most t and all L roots. On -1, out is left untouched
// and corrected is 0; on success corrected also counts flipped parity bits.
int decode(const std::vector<uint8_t>& block, uint64_t len, const BchCode& code,
           std::vector<uint8_t>& out, int& corrected) {
  corrected = 0;
  std::vector<uint8_t> work(block);
  if (!all_zero(remainder(block, len, code))) {
    uint32_t lambda[kBchPolyCoeffs];
    const int L = locator(block, len, code, lambda);
    if (L <= 0 || L > code.t) return -1;
    const std::vector<uint64_t> roots = chien(lambda, L, codeword_bits(code, len), code.m);
    if (static_cast<int>(roots.size()) < L) return -1;
    for (uint64_t p : roots) flip(work, p);
    if (!all_zero(remainder(work, len, code))) return -1;
    corrected = L;
  }
  out.assign(work.begin(), work.begin() + static_cast<long>(len));
  return 0;
}

std::vector<uint8_t> random_bytes(size_t n, std::mt19937_64& rng) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Distinct positions in ascending order. count must not exceed N, or the set can never fill and
// the loop does not end.
std::vector<uint64_t> random_positions(uint64_t N, int count, std::mt19937_64& rng) {
  std::set<uint64_t> s;
  while (static_cast<int>(s.size()) < count) s.insert(rng() % N);
  return {s.begin(), s.end()};
}

}  // namespace ref
