// GF(256) of the Reed-Solomon layer (polynomial 0x11d, alpha = 2): the
// log/exp tables, built at compile time, and the products every RS file
// takes from them.
#pragma once

#include <cstdint>

// exp[i] = alpha^i for i < 510 (doubled, so a sum of two logs indexes it
// directly), log[alpha^i] = i.
struct Gf256Tables {
  uint8_t exp[510];
  uint8_t log[256];
};

constexpr Gf256Tables build_gf256() {
  Gf256Tables f{};
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    f.exp[i] = static_cast<uint8_t>(x);
    f.exp[i + 255] = static_cast<uint8_t>(x);
    f.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return f;
}

inline constexpr Gf256Tables gf256 = build_gf256();

constexpr uint8_t gf256_mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return gf256.exp[gf256.log[a] + gf256.log[b]];
}

// a / b for b != 0.
constexpr uint8_t gf256_div(uint8_t a, uint8_t b) {
  if (a == 0) return 0;
  return gf256.exp[gf256.log[a] + 255 - gf256.log[b]];
}
