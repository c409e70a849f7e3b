// GF(2^m) arithmetic for m = 7..22: the primitive polynomials, the
// exponent/logarithm tables and the solver tables of one field,
// multiplication and the evaluation of a bit string as a polynomial over
// GF(2).
//
// Elements are u32 in polynomial basis (bit i = coefficient of x^i); alpha is
// the class of x, i.e. the value 2. gf_mul (bch.h) multiplies through the
// log/exp tables, which exist for every m; gf_mul_bitwise gives the same
// product by shift-and-add without tables.
//
// Tables are built on request and owned by the caller (a BchCodec holds the
// field of its code); nothing is cached here.
#include <new>

#include "bch/bch.h"

const uint32_t bch_prim_poly[kBchMaxM + 1] = {
    0,        0,        0,        0,        0,        0,       0,       0xef,
    0x12b,    0x3e3,    0x74d,    0xe27,    0x1745,   0x294b,  0x4627,  0xb3d7,
    0x15fbd,  0x311ad,  0x4f0cf,  0xa4dd5,  0x170a57, 0x3d4fd9, 0x45df9d,
};

namespace {

// Tr(x) = x + x^2 + .. + x^(2^(m-1)), 0 or 1.
uint32_t trace_of(uint32_t x, const GfTables& gf) {
  uint32_t sum = 0, y = x;
  for (int k = 0; k < gf.m; k++) {
    sum ^= y;
    y = gf_mul(y, y, gf);
  }
  return sum;
}

// The trace mask, the half-solve basis and the syndrome byte tables of a
// field whose exp/log tables are built; false when out of memory.
bool build_solvers(GfTables& gf) {
  const int m = gf.m;
  const uint32_t n = gf.n;
  uint32_t w = 0;  // an element of trace 1
  for (int i = 0; i < m; i++) {
    if (trace_of(gf.exp[i], gf) != 0) {
      gf.trace_mask |= 1u << i;
      if (w == 0) w = gf.exp[i];
    }
  }
  // half_solve[i] solves z^2 + z = alpha^i + Tr(alpha^i) w, which has trace
  // 0; the xor over the bits of a trace-0 u then solves z^2 + z = u.
  uint32_t cols[kBchMaxM];
  for (int j = 0; j < m; j++) cols[j] = gf_mul(gf.exp[j], gf.exp[j], gf) ^ gf.exp[j];
  for (int i = 0; i < m; i++) {
    const uint32_t rhs = gf.exp[i] ^ (((gf.trace_mask >> i) & 1) ? w : 0);
    uint32_t sol[2];
    if (gf2_solve(cols, m, rhs, sol, 2) != 2) return false;
    gf.half_solve[i] = sol[0];
  }
  for (int b = 0; 8 * b < m; b++)
    for (int v = 1; v < 256; v++) {
      const int low = __builtin_ctz(static_cast<unsigned>(v));
      const uint32_t bit = 8 * b + low < m ? gf.half_solve[8 * b + low] : 0;
      gf.half_solve_bytes[b][v] = gf.half_solve_bytes[b][v & (v - 1)] ^ bit;
    }
  gf.syndrome_log.reset(new (std::nothrow) uint32_t[kGfSyndromeRows * 256]);
  if (!gf.syndrome_log) return false;
  for (int row = 0; row < kGfSyndromeRows; row++) {
    const uint64_t j = 2 * static_cast<uint64_t>(row) + 1;
    uint32_t bit_value[8];  // bit b of the byte: register bit 7 - b of it
    for (int b = 0; b < 8; b++) {
      const uint64_t k = 7 - static_cast<uint64_t>(b);
      bit_value[b] = gf.exp[(n - (j * (k + 1)) % n) % n];
    }
    uint32_t sum[256];
    sum[0] = 0;
    uint32_t* lg = gf.syndrome_log.get() + row * 256;
    lg[0] = kGfNoLog;
    for (int v = 1; v < 256; v++) {
      const int low = __builtin_ctz(static_cast<unsigned>(v));
      sum[v] = sum[v & (v - 1)] ^ bit_value[low];
      lg[v] = sum[v] != 0 ? gf.log[sum[v]] : kGfNoLog;
    }
  }
  return true;
}

// Fills exp/log by stepping x -> x * alpha from 1, then the solver tables;
// false when out of memory.
bool build_field(GfTables& gf, int m) {
  const uint32_t size = 1u << m, n = size - 1, poly = bch_prim_poly[m];
  gf.exp.reset(new (std::nothrow) uint32_t[size]);
  gf.log.reset(new (std::nothrow) uint32_t[size]);
  if (!gf.exp || !gf.log) {
    gf.exp.reset();
    gf.log.reset();
    return false;
  }
  uint32_t x = 1;
  for (uint32_t i = 0; i < n; i++) {
    gf.exp[i] = x;
    gf.log[x] = i;
    x = (x & (1u << (m - 1))) ? ((x << 1) ^ poly) & n : (x << 1) & n;
  }
  gf.exp[n] = 1;
  gf.log[0] = 0;
  if (m <= 16) {
    gf.exp16.reset(new (std::nothrow) uint16_t[4 * static_cast<size_t>(size)]);
    gf.log16.reset(new (std::nothrow) uint16_t[size]);
    if (!gf.exp16 || !gf.log16) return false;
    for (uint32_t i = 0; i < 4 * size; i++)
      gf.exp16[i] = i < 2 * n ? static_cast<uint16_t>(gf.exp[i % n]) : 0;
    for (uint32_t i = 0; i < size; i++) gf.log16[i] = static_cast<uint16_t>(gf.log[i]);
  }
  gf.m = m;
  gf.n = n;
  gf.poly = poly;
  if (m <= 16) {
    gf.cubic_root.reset(new (std::nothrow) uint16_t[size]());
    if (!gf.cubic_root) return false;
    for (uint32_t z = 1; z < size; z++)
      gf.cubic_root[gf_mul(gf_mul(z, z, gf), z, gf) ^ z] = static_cast<uint16_t>(z);
  }
  return build_solvers(gf);
}

}  // namespace

/**
 * gf_tables_new - the tables of GF(2^m)
 * @m: field degree, 7..22
 *
 * Builds exp/log (and their 16-bit forms for m <= 16), the trace mask, the
 * half-solve basis and the syndrome byte tables. Null for an m outside 7..22
 * or when memory runs out.
 */
std::unique_ptr<GfTables> gf_tables_new(int m) {
  if (m < kBchMinM || m > kBchMaxM) return nullptr;
  std::unique_ptr<GfTables> gf(new (std::nothrow) GfTables);
  if (!gf || !build_field(*gf, m)) return nullptr;
  return gf;
}

/**
 * gf2_solve - solve a linear system over GF(2)
 * @cols: m columns, each an m-bit vector
 * @m: unknowns and equations, at most 31
 * @rhs: the right-hand side
 * @sols, @cap: room for the solutions
 *
 * Gauss-Jordan elimination done on the columns themselves: a row operation
 * "add pivot row r to the rows in S" is, for every column with bit r set,
 * an xor with the mask of S, so each pivot costs one pass over the columns
 * without branches and the rows never need transposing. Afterwards every
 * pivot column is a single bit and every other column, the right-hand side
 * included, lies in the pivot rows. Returns 0 when rhs is outside the span,
 * else 2^k for a kernel of dimension k, writing the first min(cap, 2^k)
 * solutions.
 */
int gf2_solve(const uint32_t* cols, int m, uint32_t rhs, uint32_t* sols, int cap) {
  uint32_t c[33];
  for (int k = 0; k < m; k++) c[k] = cols[k];
  c[m] = rhs;
  uint32_t used = 0;     // pivot rows
  uint32_t pivots = 0;   // pivot columns
  int pivot_row[32];
  for (int j = 0; j < m; j++) {
    const uint32_t cand = c[j] & ~used;
    if (cand == 0) continue;
    const int r = __builtin_ctz(cand);
    const uint32_t bit = 1u << r, others = c[j] ^ bit;
    for (int k = 0; k <= m; k++) c[k] ^= others & (0u - ((c[k] >> r) & 1u));
    used |= bit;
    pivots |= 1u << j;
    pivot_row[j] = r;
  }
  if ((c[m] & ~used) != 0) return 0;
  // y from the pivot columns whose rows a vector holds.
  auto combine = [&](uint32_t v) {
    uint32_t y = 0;
    for (uint32_t p = pivots; p != 0; p &= p - 1) {
      const int j = __builtin_ctz(p);
      y |= ((v >> pivot_row[j]) & 1u) << j;
    }
    return y;
  };
  const uint32_t y = combine(c[m]);
  uint32_t kernel[32];
  int nk = 0;
  for (int f = 0; f < m; f++)
    if (!((pivots >> f) & 1u)) kernel[nk++] = combine(c[f]) | (1u << f);
  const int count = 1 << nk;
  for (int s = 0; s < count && s < cap; s++) {
    uint32_t x = y;
    for (int k = 0; k < nk; k++)
      if ((s >> k) & 1) x ^= kernel[k];
    sols[s] = x;
  }
  return count;
}

/**
 * gf_mul_bitwise - shift-and-add product in GF(2^m)
 * @a, @b: field elements below 2^m
 * @poly: primitive polynomial with its x^m term
 * @m: field degree
 *
 * Adds a * x^i for every set bit i of b, reducing a modulo poly at each
 * doubling. At most m rounds; no tables.
 */
uint32_t gf_mul_bitwise(uint32_t a, uint32_t b, uint32_t poly, int m) {
  const uint32_t mask = (1u << m) - 1, top = 1u << (m - 1), low = poly & mask;
  uint32_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = (a & top) ? ((a << 1) & mask) ^ low : (a << 1) & mask;
    b >>= 1;
  }
  return r;
}

/**
 * gf_poly_eval_bits - evaluate a bit string as a GF(2) polynomial at @x
 * @bits: the string, most significant bit of each byte first
 * @nbits: number of leading bits used; the first is the coefficient of
 *         x^(nbits-1)
 * @x: field element
 * @poly, @m: the field
 *
 * Horner's rule with shift-and-add products. 0 for nbits <= 0.
 */
uint32_t gf_poly_eval_bits(const uint8_t* bits, int nbits, uint32_t x, uint32_t poly, int m) {
  uint32_t r = 0;
  for (int i = 0; i < nbits; i++) {
    const uint32_t b = (bits[i >> 3] >> (7 - (i & 7))) & 1u;
    r = gf_mul_bitwise(r, x, poly, m) ^ b;
  }
  return r;
}
