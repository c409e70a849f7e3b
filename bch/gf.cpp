// GF(2^m) arithmetic for m = 7..22: the primitive polynomials, the one cached
// pair of exponent/logarithm tables, multiplication and the evaluation of a
// bit string as a polynomial over GF(2).
//
// Elements are u32 in polynomial basis (bit i = coefficient of x^i); alpha is
// the class of x, i.e. the value 2. For m <= 16 gf_mul uses the log/exp
// tables; above that it multiplies by shift-and-add, which reads no memory,
// instead of scattered lookups into tables of up to 32 MiB (m = 22). The
// tables are built for every m all the same, because the decoders index them
// directly. Both give the same product.
//
// The cache holds one field at a time. Asking for another m frees the old
// tables first, so a pointer from an earlier call dangles once m changes.
// There is no lock: the program is single-threaded.
#include <new>

#include "bch/bch.h"

const uint32_t bch_prim_poly[kBchMaxM + 1] = {
    0,        0,        0,        0,        0,        0,       0,       0xef,
    0x12b,    0x3e3,    0x74d,    0xe27,    0x1745,   0x294b,  0x4627,  0xb3d7,
    0x15fbd,  0x311ad,  0x4f0cf,  0xa4dd5,  0x170a57, 0x3d4fd9, 0x45df9d,
};

namespace {

GfTables g_field;      // the cached field; m = 0 while empty
int g_field_builds = 0;  // table builds since start, for tests

// Fills exp/log by stepping x -> x * alpha from 1; false when out of memory.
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
  gf.m = m;
  gf.n = n;
  gf.poly = poly;
  gf.bitwise_mul = m > 16;
  return true;
}

}  // namespace

/**
 * gf_tables_get - the exponent and logarithm tables of GF(2^m)
 * @m: field degree, 7..22
 *
 * Returns the cached tables, rebuilding them when they hold another field.
 * Null for an m outside 7..22 or when memory runs out; the cache is then
 * empty. Callers never free the result.
 */
const GfTables* gf_tables_get(int m) {
  if (m < kBchMinM || m > kBchMaxM) return nullptr;
  if (g_field.m == m) return &g_field;
  g_field = GfTables{};
  g_field_builds++;
  if (!build_field(g_field, m)) return nullptr;
  return &g_field;
}

/**
 * gf_tables_build_count - how many times gf_tables_get has (re)built tables
 *
 * Lets tests see whether a call was served from the cache.
 */
int gf_tables_build_count() { return g_field_builds; }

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
 * gf_mul - product of two elements of the field of @gf
 *
 * Tables for m <= 16, shift-and-add above (gf.bitwise_mul). 0 when either
 * operand is 0.
 */
uint32_t gf_mul(uint32_t a, uint32_t b, const GfTables& gf) {
  if (a == 0 || b == 0) return 0;
  if (gf.bitwise_mul) return gf_mul_bitwise(a, b, gf.poly, gf.m);
  uint32_t s = gf.log[a] + gf.log[b];
  if (s >= gf.n) s -= gf.n;
  return gf.exp[s];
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
