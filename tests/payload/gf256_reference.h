// Plain GF(256) arithmetic (polynomial 0x11d, alpha = 2) for the Reed-Solomon
// tests: shift-and-add products, independent of the library's log tables, so
// a reference decoder built on them checks those tables too.
#pragma once

#include <cstdint>

inline uint8_t ref_mul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<uint8_t>(r);
}

inline uint8_t ref_pow(uint8_t a, unsigned e) {
  uint8_t r = 1;
  for (unsigned i = 0; i < e; ++i) r = ref_mul(r, a);
  return r;
}

// a^254 = a^-1 for a != 0 (and 0 for 0).
inline uint8_t ref_inv(uint8_t a) { return ref_pow(a, 254); }
inline uint8_t ref_div(uint8_t a, uint8_t b) { return ref_mul(a, ref_inv(b)); }
inline uint8_t alpha(unsigned e) { return ref_pow(2, e % 255); }
