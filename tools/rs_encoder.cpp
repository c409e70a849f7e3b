// Reed-Solomon encoder of the test-archive writer: the inner stream in
// chunks of K = 255 - p bytes, each stored as its data then p parity bytes.
//
// The parity is the remainder of (data, then K - n zero bytes) * x^p divided
// by g(x) = (x - alpha^0)...(x - alpha^(p-1)). The zero fill of a short chunk
// is placed after the data, between data and parity, and is never stored;
// a chunk of n < K bytes therefore has the parity its data would have if
// zeros followed it, not the usual shortened-code parity.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "payload/payload.h"
#include "tools/writer.h"

namespace {

// Generator coefficients, index = degree, g[p] = 1.
std::vector<uint8_t> generator(unsigned p) {
  std::vector<uint8_t> g(p + 1, 0);
  g[0] = 1;
  for (unsigned i = 0; i < p; ++i) {
    const uint8_t root = gf256.exp[i];
    for (unsigned d = i + 1; d > 0; --d) g[d] = static_cast<uint8_t>(g[d - 1] ^ gf256_mul(g[d], root));
    g[0] = gf256_mul(g[0], root);
  }
  return g;
}

// Parity of one chunk: LFSR division over the K message coefficients.
// reg[d] is the coefficient of x^d of the running remainder.
void chunk_parity(const uint8_t* data, unsigned n, unsigned p, const std::vector<uint8_t>& g,
                  uint8_t* parity) {
  const unsigned k = 255 - p;
  uint8_t reg[32] = {};
  for (unsigned i = 0; i < k; ++i) {
    const uint8_t in = i < n ? data[i] : 0;  // the fill after the data
    const uint8_t fb = in ^ reg[p - 1];
    for (unsigned d = p - 1; d > 0; --d) reg[d] = static_cast<uint8_t>(reg[d - 1] ^ gf256_mul(fb, g[d]));
    reg[0] = gf256_mul(fb, g[0]);
  }
  for (unsigned j = 0; j < p; ++j) parity[j] = reg[p - 1 - j];
}

}  // namespace

std::vector<uint8_t> rs_encode_stream(const std::vector<uint8_t>& inner, int p) {
  if (p == 0) return inner;
  if (p < 0 || p > 32 || p % 2 != 0) throw std::invalid_argument("rs_encode_stream: bad parity count");
  const unsigned up = static_cast<unsigned>(p);
  const unsigned k = 255 - up;
  const std::vector<uint8_t> g = generator(up);
  std::vector<uint8_t> out;
  out.reserve(rs_encoded_size(inner.size(), p));
  for (size_t pos = 0; pos < inner.size(); pos += k) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(k, inner.size() - pos));
    out.insert(out.end(), inner.begin() + static_cast<std::ptrdiff_t>(pos),
               inner.begin() + static_cast<std::ptrdiff_t>(pos + n));
    const size_t at = out.size();
    out.resize(at + up);
    chunk_parity(inner.data() + pos, n, up, g, out.data() + at);
  }
  return out;
}
