// BCH hard-decision decoder: syndromes, Berlekamp-Massey, root finding,
// correction and the Chase starting context.
//
// Phases of one block decode:
//  1. codeword test: the residue v(x) mod g (data remainder plus parity
//     bits) in word form, or for the codes without a nibble table the LFSR
//     remainder R = v(x) x^r mod g; a clean block stops here (the common
//     case, and the only full pass over it);
//  2. syndromes: g vanishes at alpha^1..alpha^2t, so S_j is the residue at
//     alpha^j, summed by register nibble from the codec's table, or
//     S_j = R(alpha^j) alpha^(-jr) = sum over set register bits q of
//     alpha^(-j(q+1)) by byte; only odd j are summed, S_2j = S_j^2;
//  3. error locator by Berlekamp-Massey over all 2t syndromes;
//  4. roots of the locator by factoring instead of a Chien search over N
//     positions: x^(2^k) mod Lambda by repeated squaring gives the split
//     test (Lambda | x^(2^m) - x iff it has distinct roots in the field) and
//     the trace maps Tr(beta_i x) mod Lambda, whose gcds with Lambda split
//     it down to linear factors (Berlekamp's trace algorithm). A root
//     alpha^k is the position p with p - (N-1) = k mod n, kept when p < N;
//     this yields the positions a Chien search with early stop at L roots
//     would find, at O(m L^2) instead of O(N L) products;
//  5. check: the corrected word is a codeword iff its syndromes vanish
//     (g is the lcm of the minimal polynomials of alpha^1..alpha^2t), which
//     is tested on S without touching the block again.
// Only the data bytes are written, into the caller's buffer; nothing is
// allocated per block. The encoder and the field come from the caller's
// BchCodec, which builds the field on the first block that needs it.
//
// Products go through the field view of field.h: the 16-bit tables for
// m <= 16, the 32-bit ones above. The Chase trial core shares phases 3 and 4
// (locator, split_positions).
#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QDR_ROWS_AVX2 1
#include <immintrin.h>
#else
#define QDR_ROWS_AVX2 0
#endif

#include "accel/cpu.h"
#include "bch/bch.h"
#include "bch/field.h"

namespace {

using bch_field::RowKernel;
using bch_field::with_field;

constexpr int kPolyCap = 2 * kBchMaxT + 1;  // squares before reduction
constexpr int kClosedFormDegree = 4;        // factors this small are solved directly

inline int parity_bytes(int r) { return (r + 7) / 8; }

// The stored size is len + P, and the block fits the code: 8 len + r <= n,
// i.e. len <= k. A longer block would wrap its positions around the code
// length, where distinct errors share a locator root.
bool size_matches(uint64_t size, uint64_t len, int m, int r) {
  if (m < kBchMinM || m > kBchMaxM || r < 1) return false;
  const uint64_t P = static_cast<uint64_t>(parity_bytes(r));
  const uint64_t n = (uint64_t{1} << m) - 1, ur = static_cast<uint64_t>(r);
  return size >= P && size - P == len && ur <= n && len <= (n - ur) / 8;
}

// Sums, differences, doubles and halves of logs (all below n): products,
// quotients, squares and square roots kept in log form.
inline uint32_t log_add(uint32_t a, uint32_t b, uint32_t n) {
  const uint32_t s = a + b;
  return s >= n ? s - n : s;
}
inline uint32_t log_sub(uint32_t a, uint32_t b, uint32_t n) { return a >= b ? a - b : a + n - b; }
inline uint32_t log_double(uint32_t a, uint32_t n) { return log_add(a, a, n); }
inline uint32_t log_half(uint32_t a, uint32_t n) { return (a % 2 == 0 ? a : a + n) / 2; }  // n odd

// S_2j = S_j^2 for j = 1..t, given the odd S_j: S_(2^e j) for odd j is
// alpha^(2^e log S_j), so each odd syndrome's log is looked up once and its
// squares need no chain of lookups.
template <class F>
void even_syndromes(uint32_t* S, int t, const F& gf) {
  const uint32_t n = gf.n;
  for (int j = 1; j <= t; j += 2) {
    const uint32_t v = S[j - 1];
    uint32_t l = v != 0 ? static_cast<uint32_t>(gf.log[v]) : 0;
    for (int k = 2 * j; k <= 2 * t; k *= 2) {
      l = log_double(l, n);
      S[k - 1] = v != 0 ? static_cast<uint32_t>(gf.exp[l]) : 0;
    }
  }
}

// S[0..2t-1] from the remainder. Register byte b (bits 8b..8b+7, byte b % 8
// of word b / 8 counted from the top) holding v adds alpha^(-8jb) U_j(v) to
// S_j, U_j(v) = sum of alpha^(-j(k+1)) over its bits k; the field keeps
// log U_j per byte value for every odd j, so an odd S_j costs two lookups
// per nonzero byte. Then S_2j = S_j^2 in ascending order.
template <class F>
void syndromes_from_remainder(const uint64_t* reg, int r, int t, const F& gf,
                              uint32_t* S, bool odd_only = false) {
  const uint32_t n = gf.n;
  const int P = (r + 7) / 8;
  uint8_t bytes[kBchMaxParityBytes];
  int first = P, last = -1;
  for (int b = 0; b < P; b++) {
    bytes[b] = static_cast<uint8_t>(reg[b / 8] >> (56 - 8 * (b % 8)));
    if (bytes[b] != 0) {
      if (first == P) first = b;
      last = b;
    }
  }
  // No division in the loop: step = 8j mod n advances by 16 with j, and
  // off = -(8 j b) mod n starts at 0 unless the first bytes are zero.
  uint32_t step = 8 % n;
  for (int i = 0; i < t; i++) {
    const uint32_t* lg = gf.syndrome_log + 256 * i;
    uint32_t off = 0;
    for (int b = 0; b < first; b++) off = off >= step ? off - step : off + n - step;
    uint32_t acc = 0;
    for (int b = first; b <= last; b++) {
      const uint32_t l = lg[bytes[b]];
      if (l != kGfNoLog) {
        uint32_t e = l + off;
        if (!F::kPadded && e >= n) e -= n;
        acc ^= gf.exp[e];
      }
      off = off >= step ? off - step : off + n - step;
    }
    S[2 * i] = acc;
    step += 16;
    if (step >= n) step -= n;
  }
  if (!odd_only) even_syndromes(S, t, gf);
}

// S[0..2t-1] from the residue v(x) mod g through the codec's nibble table:
// the rows of all nibbles (row 0 is zero, so no branch) xored into the odd
// syndromes, then S_2j = S_j^2. W, the row stride, fixes the loop width; the
// rows are summed in 64-bit halves, which the compiler keeps in registers.
inline unsigned residue_nibble(const uint64_t* reg, int u) {
  return static_cast<unsigned>(reg[u / 16] >> (60 - 4 * (u % 16))) & 15u;
}

template <int W>
void xor_nibble_rows(const uint64_t* reg, int r, const uint32_t* nibbles, uint32_t* odd) {
  constexpr int H = W / 2;
  uint64_t acc[H] = {};
  const int count = (r + 3) / 4;
  for (int u = 0; u < count; u++) {
    const uint32_t* row = nibbles + (static_cast<size_t>(u) * 16 + residue_nibble(reg, u)) * W;
    for (int i = 0; i < H; i++) {
      uint64_t v;
      std::memcpy(&v, row + 2 * i, sizeof v);
      acc[i] ^= v;
    }
  }
  std::memcpy(odd, acc, sizeof acc);
}

#if QDR_ROWS_AVX2
// The same sum with a whole row per instruction or two (W 8: 256 bits).
template <int W>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void xor_nibble_rows_avx512(
    const uint64_t* reg, int r, const uint32_t* nibbles, uint32_t* odd) {
  const int count = (r + 3) / 4;
  if constexpr (W == 8) {
    __m256i acc = _mm256_setzero_si256();
    for (int u = 0; u < count; u++) {
      const uint32_t* row = nibbles + (static_cast<size_t>(u) * 16 + residue_nibble(reg, u)) * W;
      acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(odd), acc);
  } else {
    constexpr int Z = W / 16;
    __m512i acc[Z];
    for (int i = 0; i < Z; i++) acc[i] = _mm512_setzero_si512();
    for (int u = 0; u < count; u++) {
      const uint32_t* row = nibbles + (static_cast<size_t>(u) * 16 + residue_nibble(reg, u)) * W;
      for (int i = 0; i < Z; i++) acc[i] = _mm512_xor_si512(acc[i], _mm512_loadu_si512(row + 16 * i));
    }
    for (int i = 0; i < Z; i++) _mm512_storeu_si512(odd + 16 * i, acc[i]);
  }
}
#endif

template <int W>
void xor_nibble_rows_dispatch(const uint64_t* reg, int r, const uint32_t* nibbles,
                              uint32_t* odd) {
#if QDR_ROWS_AVX2
  if (accel_cpu_has(kCpuAvx512)) return xor_nibble_rows_avx512<W>(reg, r, nibbles, odd);
#endif
  xor_nibble_rows<W>(reg, r, nibbles, odd);
}

template <class F>
void syndromes_from_residue(const uint64_t* reg, int r, int t, const uint32_t* nibbles,
                            const F& gf, uint32_t* S, bool odd_only = false) {
  uint32_t odd[kBchMaxT];
  switch (bch_syndrome_nibble_stride(t)) {
    case 8:
      xor_nibble_rows_dispatch<8>(reg, r, nibbles, odd);
      break;
    case 16:
      xor_nibble_rows_dispatch<16>(reg, r, nibbles, odd);
      break;
    default:
      xor_nibble_rows_dispatch<32>(reg, r, nibbles, odd);
  }
  for (int i = 0; i < t; i++) S[2 * i] = odd[i];
  if (!odd_only) even_syndromes(S, t, gf);
}

// Berlekamp-Massey over all 2t syndromes, locator truncated at degree 32.
// With binary set, S must come from a binary word (S_2j = S_j^2): the
// discrepancy of every second step is then zero, so those steps only
// lengthen the shift and t steps compute the same locator. Stops once L
// exceeds stop_above. With settled non-null, it also stops at the first zero
// discrepancy of a step that could have lengthened the register (2L <= k),
// setting *settled when it did: the locator then fits the syndromes seen so
// far, and fits all of them when the block has at most L errors (later
// discrepancies are zero), which the caller's codeword check decides; a
// caller whose check fails runs the whole recursion again.
//
// On the padded 16-bit view the products are taken in log form: the logs of
// S once, those of the locator as its coefficients change, those of B when
// it is replaced (by the old locator, whose logs are at hand), so a product
// is one lookup. The 32-bit tables of the large fields do not fit in the
// cache; there every extra lookup is a miss on the chain from one step to
// the next, and the plain products (whose log lookups mostly hit lines the
// previous step touched) are faster.
template <int D, class F>
int berlekamp_massey_d(const uint32_t* S, int t, const F& gf, bool binary, int stop_above,
                       uint32_t* lambda, bool* settled) {
  constexpr int C = D + 1;  // coefficients kept
  constexpr bool kLogs = F::kPadded;
  const uint32_t n = gf.n;
  uint32_t lS[2 * kBchMaxT];
  if (kLogs)
    for (int k = 0; k < 2 * t; k++) lS[k] = gf.log_of(S[k]);
  uint32_t lam[C] = {1}, B[C] = {1}, T[C];
  uint32_t llam[C], lB[C], lT[C];
  for (int i = 0; i < C; i++) llam[i] = lB[i] = gf.nolog;
  llam[0] = lB[0] = 0;
  int L = 0, s = 1, deg_b = 0;  // deg_b bounds the degree of B
  uint32_t lb = 0;              // log of the last nonzero discrepancy
  const int stride = binary ? 2 : 1;
  for (int k = 0; k < 2 * t; k += stride) {
    uint32_t d = S[k];
    for (int i = 1; i <= L && i <= D && i <= k; i++)
      d ^= kLogs ? gf.exp_sum(llam[i], lS[k - i]) : gf.mul(lam[i], S[k - i]);
    if (d != 0) {
      const int top = s + deg_b < D ? s + deg_b : D;
      if (kLogs)
        std::memcpy(lT, llam, sizeof lT);
      else
        std::memcpy(T, lam, sizeof T);
      const uint32_t ld = gf.log[d];
      const uint32_t lE = ld >= lb ? ld - lb : ld + n - lb;  // log(d / b)
      // The tests are on B, never on a looked-up value: a branch on a
      // lookup would wait for its cache miss.
      for (int i = s; i <= top; i++) {
        if (kLogs) {
          if (lB[i - s] == gf.nolog) continue;
          lam[i] ^= gf.exp_sum(lE, lB[i - s]);
          llam[i] = gf.log_of(lam[i]);
        } else {
          if (B[i - s] == 0) continue;
          lam[i] ^= gf.exp_sum(lE, gf.log[B[i - s]]);
        }
      }
      if (2 * L <= k) {
        lb = ld;
        if (kLogs)
          std::memcpy(lB, lT, sizeof lB);
        else
          std::memcpy(B, T, sizeof B);
        deg_b = L < D ? L : D;  // the old locator has degree <= L
        L = k + 1 - L;
        s = 0;
        if (L > stop_above) break;
      }
    } else if (settled != nullptr && 2 * L <= k) {
      *settled = true;
      break;
    }
    s += stride;
  }
  std::memcpy(lambda, lam, sizeof lam);
  for (int i = C; i < kBchPolyCoeffs; i++) lambda[i] = 0;
  return L;
}

// Registers of degree 16 suffice below t 9: a binary run's length never
// exceeds 2t - 1, so nothing is truncated there.
template <class F>
int berlekamp_massey(const uint32_t* S, int t, const F& gf, bool binary, int stop_above,
                     uint32_t* lambda, bool* settled = nullptr) {
  if (binary && t <= 8)
    return berlekamp_massey_d<16>(S, t, gf, binary, stop_above, lambda, settled);
  return berlekamp_massey_d<kBchMaxT>(S, t, gf, binary, stop_above, lambda, settled);
}

// ---- polynomials over GF(2^m), degree < kPolyCap --------------------------
//
// Only c[0..deg] is meaningful; operations read and write nothing above deg,
// so polynomials are copied by their used length and never cleared whole.

struct Poly {
  int deg;  // -1: the zero polynomial
  uint32_t c[kPolyCap];
};

// A divisor in log form, scaled to be monic: lg[j] = log(f_j / f_deg), or
// the field's nolog for a zero coefficient. Built once per divisor, used for
// every row.
struct Modulus {
  int deg;
  uint32_t lg[kPolyCap];
};

void poly_copy(Poly& dst, const Poly& src) {
  dst.deg = src.deg;
  for (int i = 0; i <= src.deg; i++) dst.c[i] = src.c[i];
}

void poly_trim(Poly& a) {
  while (a.deg >= 0 && a.c[a.deg] == 0) a.deg--;
}

template <class F>
void poly_monic(Poly& a, const F& gf) {
  if (a.deg < 0 || a.c[a.deg] == 1) return;
  const uint32_t inv = gf.inv(a.c[a.deg]);
  for (int i = 0; i <= a.deg; i++) a.c[i] = gf.mul(a.c[i], inv);
}

// f must be nonzero.
template <class F>
void make_modulus(const Poly& f, const F& gf, Modulus& md) {
  md.deg = f.deg;
  const uint32_t lead = gf.log[f.c[f.deg]];
  for (int j = 0; j < f.deg; j++) {
    if (f.c[j] == 0) {
      md.lg[j] = gf.nolog;
      continue;
    }
    uint32_t e = gf.log[f.c[j]] + gf.n - lead;
    if (e >= gf.n) e -= gf.n;
    md.lg[j] = e;
  }
}

// a = a mod f.
template <class F>
void poly_mod(Poly& a, const Modulus& f, const F& gf) {
  for (int i = a.deg; i >= f.deg; i--) {
    const uint32_t c = a.c[i];
    if (c == 0) continue;
    const uint32_t lc = gf.log[c];
    uint32_t* row = a.c + i - f.deg;
    for (int j = 0; j < f.deg; j++) row[j] ^= gf.exp_sum(lc, f.lg[j]);
  }
  if (a.deg >= f.deg) a.deg = f.deg - 1;
  poly_trim(a);
}

// out = monic gcd(a, b).
template <class F>
void poly_gcd(const Poly& a, const Poly& b, const F& gf, Poly& out) {
  Poly buf[2];
  Poly *x = &buf[0], *y = &buf[1];
  poly_copy(*x, a);
  poly_copy(*y, b);
  Modulus md;
  while (y->deg >= 0) {
    make_modulus(*y, gf, md);
    poly_mod(*x, md, gf);
    Poly* t = x;
    x = y;
    y = t;
  }
  poly_copy(out, *x);
  poly_monic(out, gf);
}

// q = f / g for monic g dividing f.
template <class F>
void poly_div(const Poly& f, const Poly& g, const F& gf, Poly& q) {
  Poly rem;
  poly_copy(rem, f);
  Modulus mg;  // g is monic: the logs of its coefficients
  make_modulus(g, gf, mg);
  q.deg = f.deg - g.deg;
  for (int i = f.deg; i >= g.deg; i--) {
    const uint32_t c = rem.c[i];
    q.c[i - g.deg] = c;
    if (c == 0) continue;
    const uint32_t lc = gf.log[c];
    uint32_t* row = rem.c + i - g.deg;
    for (int j = 0; j < g.deg; j++) row[j] ^= gf.exp_sum(lc, mg.lg[j]);
  }
}

bool poly_is_x(const Poly& a) { return a.deg == 1 && a.c[1] == 1 && a.c[0] == 0; }

template <class F>
struct RootSearch {
  const F& gf;
  const Poly* Q;  // Q[k] = x^(2^k) mod the polynomial being split, k < m
  const uint32_t (*lq)[kBchMaxT];  // lq[k][j]: log of Q[k]_j, j below its
                                   // degree bound (gf.nolog for zero)
  Poly* trace;             // trace[i] = Tr(alpha^i x) mod it, built on demand
  uint32_t have = 0;       // bit i: trace[i] built
  uint32_t* roots;
  int count = 0;
};

// Tr(alpha^i x) = sum over k < m of alpha^(i 2^k) Q[k]; degree below that of
// the polynomial being split. Zero coefficients (log nolog) add nothing, and
// the loop has no branch.
template <class F>
const Poly& trace_map(RootSearch<F>& rs, int i, int deg_f) {
  Poly& ti = rs.trace[i];
  if (rs.have & (1u << i)) return ti;
  const F& gf = rs.gf;
  const uint32_t n = gf.n;
  ti.deg = deg_f - 1;
  for (int j = 0; j <= ti.deg; j++) ti.c[j] = 0;
  uint32_t e = static_cast<uint32_t>(i);  // log of (alpha^i)^(2^k)
  if (i == 0) {  // Tr(x): the plain sum of the powers, no products
    for (int k = 0; k < gf.m; k++)
      for (int j = 0; j <= rs.Q[k].deg && j < deg_f; j++) ti.c[j] ^= rs.Q[k].c[j];
    poly_trim(ti);
    rs.have |= 1u;
    return ti;
  }
  for (int k = 0; k < gf.m; k++) {
    const uint32_t* lq = rs.lq[k];
    for (int j = 0; j < deg_f; j++) ti.c[j] ^= gf.exp_sum(e, lq[j]);
    e *= 2;
    if (e >= n) e -= n;
  }
  poly_trim(ti);
  rs.have |= 1u << i;
  return ti;
}

// ---- roots of low degree in closed form -----------------------------------
//
// For a monic g of degree 1..4 with distinct roots in the field: degree 2 by
// the half-solve basis of z^2 + z = u, degrees 3 and 4 by turning g into an
// affine polynomial y^4 + A y^2 + B y + C, which splits into two quadratics
// through one root of its resolvent cubic (fields up to m 16, by table) or
// whose roots are the solutions of a GF(2)-linear system of m equations.
// Each returns deg g roots, or 0 when g turns out not to have deg g
// distinct roots in the field.

// The closed forms below stay in log form between products (log_add and
// its kin above), so that each product on their chains is one lookup
// instead of three.

// Roots of x^2 + a x + b: with x = a z, z^2 + z = b / a^2, solvable exactly
// when that has trace 0. a = 0 means a double root.
template <class F>
int quadratic_roots(uint32_t a, uint32_t b, const F& gf, uint32_t* roots) {
  if (a == 0) return 0;
  const uint32_t n = gf.n, la = gf.log[a];
  const uint32_t u = b == 0 ? 0 : gf.exp[log_sub(gf.log[b], log_double(la, n), n)];
  if (__builtin_parity(u & gf.trace_mask) != 0) return 0;
  uint32_t z = gf.half_solve_bytes[0][u & 0xff] ^ gf.half_solve_bytes[1][(u >> 8) & 0xff];
  if (gf.m > 16) z ^= gf.half_solve_bytes[2][u >> 16];
  roots[0] = z == 0 ? 0 : gf.exp[log_add(la, gf.log[z], n)];
  roots[1] = roots[0] ^ a;
  return 2;
}

// With the field's cubic table: y^4 + A y^2 + B y + C (B != 0, else the
// roots are double) is (y^2 + s y + u)(y^2 + s y + w) for a root s of the
// resolvent s^3 + A s + B (s = sqrt(A) z, z^3 + z = B / A^(3/2); s the cube
// root of B for A = 0) and u, w the roots of z^2 + (B / s) z + C. -1 when
// the table is missing (the caller takes the GF(2) system), else the count
// found (4 or 0).
template <class F>
int split_affine4(uint32_t A, uint32_t B, uint32_t C, const F& gf, const uint16_t* cubic,
                  uint32_t* roots) {
  if (cubic == nullptr) return -1;
  if (B == 0) return 0;
  const uint32_t n = gf.n, lb = gf.log[B];
  uint32_t s, ls;  // the resolvent's root and its log
  if (A == 0) {
    if (n % 3 != 0) {
      // 3 (2n+1)/3 = 1 mod n
      ls = static_cast<uint32_t>((static_cast<uint64_t>(lb) * ((2 * n + 1) / 3)) % n);
    } else {
      if (lb % 3 != 0) return 0;
      ls = lb / 3;
    }
    s = gf.exp[ls];
  } else {
    const uint32_t la = gf.log[A];
    const uint32_t lr = log_half(la, n);  // log sqrt(A)
    const uint32_t l3 = static_cast<uint32_t>((3 * static_cast<uint64_t>(lr)) % n);
    const uint32_t c = gf.exp[lb >= l3 ? lb - l3 : lb + n - l3];
    const uint32_t z = cubic[c];
    if (z == 0) return 0;
    const uint32_t lz = gf.log[z];
    if ((gf.exp[log_add(log_double(lz, n), lz, n)] ^ z) != c) return 0;
    ls = log_add(lr, lz, n);
    s = gf.exp[ls];
  }
  uint32_t uw[2];
  if (quadratic_roots(gf.exp[log_sub(lb, ls, n)], C, gf, uw) != 2) return 0;
  if (quadratic_roots(s, uw[0], gf, roots) != 2) return 0;
  if (quadratic_roots(s, uw[1], gf, roots + 2) != 2) return 0;
  return 4;
}

// The four roots of y^4 + A y^2 + B y + C, 0 unless there are four: the map
// y -> y^4 + A y^2 + B y is GF(2)-linear, column j being its value at
// alpha^j.
template <class F>
int affine4_roots(uint32_t A, uint32_t B, uint32_t C, const F& gf, uint32_t* roots) {
  const int split = split_affine4(A, B, C, gf, gf.cubic_root, roots);
  if (split >= 0) return split;
  const uint32_t n = gf.n;
  const uint32_t la = A != 0 ? gf.log[A] : 0, lb = B != 0 ? gf.log[B] : 0;
  uint32_t cols[kBchMaxM];
  uint32_t e1 = 0, e2 = 0, e4 = 0;  // j, 2j, 4j mod n
  for (int j = 0; j < gf.m; j++) {
    uint32_t v = gf.exp[e4];
    if (A != 0) v ^= gf.exp[la + e2 >= n ? la + e2 - n : la + e2];
    if (B != 0) v ^= gf.exp[lb + e1 >= n ? lb + e1 - n : lb + e1];
    cols[j] = v;
    e1 += 1;
    if (e1 >= n) e1 -= n;
    e2 += 2;
    if (e2 >= n) e2 -= n;
    e4 += 4;
    while (e4 >= n) e4 -= n;
  }
  return gf2_solve(cols, gf.m, C, roots, 4) == 4 ? 4 : 0;
}

// Monic x^3 + a x^2 + b x + c times (x + a) is affine:
// x^4 + (a^2 + b) x^2 + (ab + c) x + ac. Its fourth root is a itself.
template <class F>
int cubic_roots(uint32_t a, uint32_t b, uint32_t c, const F& gf, uint32_t* roots) {
  uint32_t four[4];
  if (affine4_roots(gf.sq(a) ^ b, gf.mul(a, b) ^ c, gf.mul(a, c), gf, four) != 4)
    return 0;
  int k = 0;
  for (uint32_t y : four)
    if (y != a && k < 3) roots[k++] = y;
  return k == 3 ? 3 : 0;
}

// Monic x^4 + a x^3 + b x^2 + c x + e. For a != 0, x = z + s with
// s^2 = c / a removes the linear term: z^4 + a z^3 + (as + b) z^2 + e' with
// e' = s^4 + b s^2 + e, and y = 1/z makes that affine:
// y^4 + ((as + b)/e') y^2 + (a/e') y + 1/e'.
template <class F>
int quartic_roots(uint32_t a, uint32_t b, uint32_t c, uint32_t e, const F& gf,
                  uint32_t* roots) {
  if (a == 0) return affine4_roots(b, c, e, gf, roots);
  const uint32_t n = gf.n, la = gf.log[a];
  uint32_t s = 0, e1 = e, as = 0;  // s, s^4 + b s^2 + e, a s
  if (c != 0) {
    const uint32_t ls = log_half(log_sub(gf.log[c], la, n), n), l2 = log_double(ls, n);
    s = gf.exp[ls];
    as = gf.exp[log_add(la, ls, n)];
    e1 ^= gf.exp[log_double(l2, n)];
    if (b != 0) e1 ^= gf.exp[log_add(gf.log[b], l2, n)];
  }
  if (e1 == 0) return 0;  // z = 0 would be a double root
  const uint32_t li = log_sub(0, gf.log[e1], n);  // log 1 / e'
  const uint32_t A = as ^ b;
  uint32_t y[4];
  if (affine4_roots(A == 0 ? 0 : gf.exp[log_add(gf.log[A], li, n)], gf.exp[log_add(la, li, n)],
                    gf.exp[li], gf, y) != 4)
    return 0;
  for (int i = 0; i < 4; i++) roots[i] = gf.inv(y[i]) ^ s;
  return 4;
}

// Roots of monic g of degree 1..4 in closed form; see above.
template <class F>
int low_degree_roots(const Poly& g, const F& gf, uint32_t* roots) {
  const uint32_t* c = g.c;
  switch (g.deg) {
    case 1:
      roots[0] = c[0];
      return 1;
    case 2:
      return quadratic_roots(c[1], c[0], gf, roots);
    case 3:
      return cubic_roots(c[2], c[1], c[0], gf, roots);
    case 4:
      return quartic_roots(c[3], c[2], c[1], c[0], gf, roots);
    default:
      return 0;
  }
}

// Splits g (monic, distinct roots in the field) by gcds with the trace maps
// down to degree 4, where the closed forms take over; maps before `start`
// are known to be constant on g's roots. Tr(beta x) is
// 0 or 1 at every root, and for two distinct roots some basis element beta
// tells them apart, so one of the m maps always splits g.
template <class F>
void split_roots(const Poly& g, int start, int deg_f, RootSearch<F>& rs) {
  if (g.deg <= 0) return;
  if (g.deg <= kClosedFormDegree) {
    const int k = low_degree_roots(g, rs.gf, rs.roots + rs.count);
    if (k == g.deg) {
      rs.count += k;
      return;
    }
  }
  Modulus mg;
  make_modulus(g, rs.gf, mg);
  Poly ti, h;
  for (int i = start; i < rs.gf.m; i++) {
    poly_copy(ti, trace_map(rs, i, deg_f));
    poly_mod(ti, mg, rs.gf);
    poly_gcd(g, ti, rs.gf, h);
    if (h.deg > 0 && h.deg < g.deg) {
      split_roots(h, i + 1, deg_f, rs);
      poly_div(g, h, rs.gf, ti);
      split_roots(ti, i + 1, deg_f, rs);
      return;
    }
  }
}

// How a row of logs is added into an accumulator: acc[j] ^= alpha^(l +
// lg[j]) for j < W, an entry nolog adding nothing; l < n.
struct ScalarRows {
  template <int W, class F>
  void add(const F& gf, uint32_t* acc, const uint32_t* lg, uint32_t l) const {
    for (int j = 0; j < W; j++) acc[j] ^= gf.exp_sum(l, lg[j]);
  }
};

#if QDR_ROWS_AVX2
// Eight products per gather on the 32-bit view: the sum of logs is brought
// below n by an unsigned min with its value minus n, and nolog lanes are
// masked out of the gather, so no lane branches. w is a multiple of 8.
__attribute__((target("avx2"))) void row_xor_avx2(uint32_t* acc, const uint32_t* lg, uint32_t c,
                                                  int w, const uint32_t* exp32, uint32_t n) {
  const __m256i vc = _mm256_set1_epi32(static_cast<int>(c));
  const __m256i vn = _mm256_set1_epi32(static_cast<int>(n));
  const __m256i none = _mm256_set1_epi32(-1);
  const int* exp = reinterpret_cast<const int*>(exp32);
  for (int j = 0; j < w; j += 8) {
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lg + j));
    const __m256i live = _mm256_xor_si256(_mm256_cmpeq_epi32(l, none), none);
    __m256i k = _mm256_add_epi32(l, vc);
    k = _mm256_min_epu32(k, _mm256_sub_epi32(k, vn));
    const __m256i v = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), exp, k, live, 4);
    __m256i* a = reinterpret_cast<__m256i*>(acc + j);
    _mm256_storeu_si256(a, _mm256_xor_si256(_mm256_loadu_si256(a), v));
  }
}

struct Avx2Rows {
  template <int W>
  void add(const bch_field::Field32& gf, uint32_t* acc, const uint32_t* lg, uint32_t l) const {
    row_xor_avx2(acc, lg, l, W, gf.exp, gf.n);
  }
};

// Through the dispatch mask, so that the tests' portable runs leave it off.
bool cpu_has_avx2() { return accel_cpu_has(kCpuAvx2); }
#else
bool cpu_has_avx2() { return false; }
#endif

// Q[k] = x^(2^k) mod f for k = 0..m, f monic of degree L >= 2, and lq[k]
// the logs of Q[k]'s coefficients below L for k < m. Squaring a reduced R:
// sum R_i^2 x^(2i), where the terms 2i < L need no reduction and the
// others use the rows F_i = x^(2i) mod f (i >= ceil(L/2)), built once in log
// form: L/2 rows of L products per square instead of reducing L - 1 leading
// terms. W (8, 16 or 32, at least L) fixes the loop widths so that they
// unroll; entries from L up are zero, or nolog in log form. Zero
// coefficients go through exp_sum (or masked gather lanes) instead of a
// branch.
template <int W, class F, class Rows>
void frobenius_powers_w(const Poly& f, const F& gf, const Rows& rows_add, Poly* Q,
                        uint32_t (*lq)[kBchMaxT]) {
  const int L = f.deg, half = (L + 1) / 2, m = gf.m;
  const uint32_t n = gf.n;
  const auto* exp = gf.exp;
  const auto* log = gf.log;
  const uint32_t nolog = gf.nolog;
  auto log_of = [&gf](uint32_t v) { return gf.log_of(v); };
  auto add_row = [&](uint32_t* acc, const uint32_t* lg, uint32_t l) {
    rows_add.template add<W>(gf, acc, lg, l);
  };
  uint32_t lf[W];  // logs of f_0..f_(L-1)
  for (int j = 0; j < W; j++) lf[j] = j < L ? log_of(f.c[j]) : nolog;
  uint32_t rows[W / 2][W];  // rows[i - half][j]: log of (x^(2i) mod f)_j
  uint32_t cur[W] = {};     // x^e mod f, from e = L
  for (int j = 0; j < L; j++) cur[j] = f.c[j];
  for (int e = L;; e++) {
    if (e % 2 == 0)
      for (int j = 0; j < W; j++) rows[e / 2 - half][j] = j < L ? log_of(cur[j]) : nolog;
    if (e == 2 * L - 2) break;
    const uint32_t top = cur[L - 1];
    for (int j = L - 1; j > 0; j--) cur[j] = cur[j - 1];
    cur[0] = 0;
    if (top != 0) add_row(cur, lf, log[top]);
  }
  Q[0].deg = 1;
  Q[0].c[0] = 0;
  Q[0].c[1] = 1;
  // While Q[k-1] = x^e with 2e < L its square is reduced already: those
  // rounds need no products.
  int k = 1, e = 1;
  for (; k <= m && 2 * e < L; k++) {
    for (int j = 0; j < W; j++) lq[k - 1][j] = nolog;
    lq[k - 1][e] = 0;
    e *= 2;
    Q[k].deg = e;
    for (int j = 0; j < e; j++) Q[k].c[j] = 0;
    Q[k].c[e] = 1;
  }
  uint32_t acc[W] = {};  // Q[k - 1]
  acc[e] = 1;
  for (; k <= m; k++) {
    uint32_t lr[W], l2[W];  // logs of Q[k - 1]'s coefficients and of their squares
    for (int j = 0; j < W; j++) {
      const uint32_t v = acc[j];
      const uint32_t l = log_of(v);
      lr[j] = l;
      l2[j] = v == 0 ? nolog : log_double(l, n);
    }
    for (int j = 0; j < W; j++) lq[k - 1][j] = lr[j];
    if constexpr (std::is_same_v<Rows, ScalarRows>) {
      // By output coefficient: each sum stays in a register.
      for (int j = 0; j < W; j++) {
        uint32_t a = j % 2 == 0 && j / 2 < half ? gf.exp_sum(l2[j / 2], 0) : 0;
        for (int i = half; i < L; i++) a ^= gf.exp_sum(l2[i], rows[i - half][j]);
        acc[j] = a;
      }
    } else {
      for (int j = 0; j < W; j++) acc[j] = 0;
      for (int i = 0; i < L; i++) {
        if (lr[i] == nolog) continue;
        if (i < half)
          acc[2 * i] ^= exp[l2[i]];
        else
          add_row(acc, rows[i - half], l2[i]);
      }
    }
    Poly& out = Q[k];
    for (int j = 0; j < L; j++) out.c[j] = acc[j];
    out.deg = L - 1;
    poly_trim(out);
  }
}

template <class F, class Rows>
void frobenius_powers(const Poly& f, const F& gf, const Rows& rows, Poly* Q,
                      uint32_t (*lq)[kBchMaxT]) {
  if (f.deg <= 8)
    frobenius_powers_w<8>(f, gf, rows, Q, lq);
  else if (f.deg <= 16)
    frobenius_powers_w<16>(f, gf, rows, Q, lq);
  else
    frobenius_powers_w<32>(f, gf, rows, Q, lq);
}

// lq[k] = logs of the coefficients of Q[k] below deg, for k < m.
template <class F>
void frobenius_logs(const Poly* Q, int deg, const F& gf, uint32_t (*lq)[kBchMaxT]) {
  for (int k = 0; k < gf.m; k++)
    for (int j = 0; j < deg; j++) lq[k][j] = j <= Q[k].deg ? gf.log_of(Q[k].c[j]) : gf.nolog;
}

// Distinct roots in GF(2^m) of monic f (degree >= 1). With need_all, -1
// unless f has deg f distinct roots (then all are returned). Otherwise the
// roots of gcd(f, x^(2^m) - x). roots needs room for deg f. One computation
// of the powers x^(2^k) mod f serves the split test and the trace maps.
template <class F, class Rows>
int field_roots(const Poly& f_in, const F& gf, const Rows& rows, bool need_all, uint32_t* roots) {
  if (f_in.deg <= kClosedFormDegree) {
    const int k = low_degree_roots(f_in, gf, roots);
    if (k == f_in.deg) return k;
    if (need_all) return -1;  // the closed forms fail only without deg f distinct roots
  }
  const int m = gf.m;
  Poly f;
  poly_copy(f, f_in);
  Poly Q[kBchMaxM + 1];  // Q[k] = x^(2^k) mod f
  uint32_t lq[kBchMaxM][kBchMaxT];
  frobenius_powers(f, gf, rows, Q, lq);
  if (!poly_is_x(Q[m])) {
    if (need_all) return -1;
    Poly& h = Q[m];  // x^(2^m) - x mod f
    for (int j = h.deg + 1; j <= 1; j++) h.c[j] = 0;
    if (h.deg < 1) h.deg = 1;
    h.c[1] ^= 1;
    poly_trim(h);
    Poly g;
    poly_gcd(f, h, gf, g);
    poly_copy(f, g);
    if (f.deg <= 0) return 0;
    if (f.deg == 1) {
      roots[0] = f.c[0];
      return 1;
    }
    Modulus mf;
    make_modulus(f, gf, mf);
    for (int k = 0; k < m; k++) poly_mod(Q[k], mf, gf);
    frobenius_logs(Q, f.deg, gf, lq);
  }
  Poly trace[kBchMaxM];
  RootSearch<F> rs{gf, Q, lq, trace, 0, roots, 0};
  split_roots(f, 0, f.deg, rs);
  return rs.count;
}

// Inserts p into the ascending list pos[0..*count), keeping at most cap.
void insert_position(uint64_t* pos, int* count, int cap, uint64_t p) {
  int i = *count;
  if (i == cap) {
    if (p >= pos[cap - 1]) return;
    i--;
  } else {
    (*count)++;
  }
  for (; i > 0 && pos[i - 1] > p; i--) pos[i] = pos[i - 1];
  pos[i] = p;
}

// The code positions of nroots field roots, ascending, at most L of them
// (the first L a position-by-position search would meet).
int root_positions(const uint32_t* roots, int nroots, int L, uint64_t N, const GfTables& gf,
                   uint64_t* pos) {
  int count = 0;
  const uint64_t n = gf.n, shift = (N - 1) % n;
  if (N <= n && nroots <= L) {
    // Every block that fits its code: a root has at most one position, and
    // all of them are kept.
    uint64_t found[kBchMaxT];
    const uint16_t* log16 = gf.log16.get();  // the table in cache, where there is one
    for (int i = 0; i < nroots; i++) {
      uint64_t p = (log16 != nullptr ? log16[roots[i]] : gf.log[roots[i]]) + shift;
      if (p >= n) p -= n;
      found[count] = p;
      count += p < N;
    }
    // Sorted by rank (the positions are distinct): no branch on the data.
    for (int i = 0; i < count; i++) {
      int rank = 0;
      for (int j = 0; j < count; j++) rank += found[j] < found[i];
      pos[rank] = found[i];
    }
    return count;
  }
  for (int i = 0; i < nroots; i++) {
    // root alpha^k: p - (N-1) = k mod n
    const uint64_t first = gf.log[roots[i]] + shift;
    for (uint64_t p = first >= n ? first - n : first; p < N; p += n) {
      if (count == L && p >= pos[L - 1]) break;
      insert_position(pos, &count, L, p);
    }
  }
  return count;
}

// lambda[0..L] as a polynomial, trimmed.
void poly_from(const uint32_t* lambda, int L, Poly& f) {
  f.deg = L;
  for (int i = 0; i <= L; i++) f.c[i] = lambda[i];
  poly_trim(f);
}

}  // namespace

namespace bch_field {

int locator(const uint32_t* S, int t, const GfTables& gf, int stop_above, uint32_t* sigma) {
  return with_field(gf, [&](const auto& fv) {
    return berlekamp_massey(S, t, fv, false, stop_above, sigma);
  });
}

bool row_kernel_available(RowKernel k) { return k != RowKernel::kAvx2 || cpu_has_avx2(); }

int split_positions(const uint32_t* lambda, int L, uint64_t N, const GfTables& gf, RowKernel k,
                    uint64_t* pos) {
  Poly f;
  poly_from(lambda, L, f);
  if (f.deg < L) return -1;  // a connection polynomial shorter than its length
  if (L == 0) return 0;
  uint32_t roots[kBchMaxT];
  int nroots;
#if QDR_ROWS_AVX2
  if (k == RowKernel::kAvx2 && cpu_has_avx2()) {
    const bch_field::Field32 fv = bch_field::field32(gf);
    poly_monic(f, fv);
    nroots = field_roots(f, fv, Avx2Rows{}, true, roots);
  } else
#endif
  {
    (void)k;
    nroots = with_field(gf, [&](const auto& fv) {
      poly_monic(f, fv);
      return field_roots(f, fv, ScalarRows{}, true, roots);
    });
  }
  if (nroots < L) return -1;
  return root_positions(roots, nroots, L, N, gf, pos);
}

}  // namespace bch_field

int bch_locator_positions(const uint32_t* lambda, int L, uint64_t N, const GfTables& gf,
                          bool need_all, uint64_t* pos) {
  Poly f;
  poly_from(lambda, L, f);
  if (f.deg < 1 || (need_all && f.deg < L)) return 0;
  uint32_t roots[kBchMaxT];
  const int nroots = with_field(gf, [&](const auto& fv) {
    poly_monic(f, fv);
    return field_roots(f, fv, ScalarRows{}, need_all, roots);
  });
  return root_positions(roots, nroots, L, N, gf, pos);
}

namespace {

// Whether flipping pos[0..count) zeroes the syndromes: for odd j, S_j must
// equal the sum of alpha^(j(N-1-p)); even ones follow by squaring. This is
// the codeword check of the corrected word. With the locator of the whole
// recursion, of degree L <= t and with L roots at code positions, it always
// holds (the binary syndrome relations force every error value to 1); it is
// what accepts or rejects a locator of the shortened recursion.
template <class F>
bool pattern_clears(const uint32_t* S, int t, const uint64_t* pos, int count, uint64_t N,
                    const F& gf) {
  const uint32_t n = gf.n;
  uint32_t e[kBchMaxT], step[kBchMaxT];  // log of X_i^j for the current j, log of X_i^2
  for (int i = 0; i < count; i++) {
    uint64_t d = N - 1 - pos[i];  // below n unless the block is longer than the code
    if (d >= n) d %= n;
    e[i] = static_cast<uint32_t>(d);
    step[i] = log_double(e[i], n);
  }
  // One error at a time, its powers in a register; the sums in acc, which
  // the first error sets (no clearing pass).
  if (count == 0) return false;  // the block would be a codeword
  uint32_t acc[kBchMaxT];
  for (int i = 0; i < count; i++) {
    uint32_t l = e[i];
    for (int j = 0; j < t; j++) {
      const uint32_t v = gf.exp[l];
      acc[j] = i == 0 ? v : acc[j] ^ v;
      l += step[i];
      if (l >= n) l -= n;
    }
  }
  for (int j = 0; j < t; j++)
    if (acc[j] != S[2 * j]) return false;
  return true;
}

// The closed forms again, on logs throughout, for the four-error locator of
// the 16-bit view with its cubic table: every value whose log is known by
// construction skips its lookup, so the chain from the locator to the
// positions is about half as long. Arguments and results are logs below n
// (nolog where a coefficient may vanish); false when the roots are not four
// distinct elements of the field (the callers then take the general path).

// Both roots of x^2 + a x + b, a and b nonzero: x = a z with z^2 + z = u,
// u = b / a^2; the roots are a z and a (z + 1).
template <class F>
bool quadratic_root_logs(uint32_t la, uint32_t lb, const F& gf, uint32_t* out) {
  const uint32_t n = gf.n;
  const uint32_t u = gf.exp[log_sub(lb, log_double(la, n), n)];
  if (__builtin_parity(u & gf.trace_mask) != 0) return false;
  const uint32_t z = gf.half_solve_bytes[0][u & 0xff] ^ gf.half_solve_bytes[1][(u >> 8) & 0xff];
  out[0] = log_add(la, gf.log[z], n);  // u != 0, so z is neither 0 nor 1
  out[1] = log_add(la, gf.log[z ^ 1], n);
  return true;
}

// W^4 + A W^2 + B W + C (B, C nonzero) as (W^2 + s W + u)(W^2 + s W + w)
// with s^3 + A s + B = 0, u + w = B / s, u w = C; see split_affine4.
template <class F>
bool affine4_root_logs(uint32_t lA, uint32_t lB, uint32_t lC, const F& gf, uint32_t* out) {
  const uint32_t n = gf.n;
  uint32_t ls;
  if (lA == gf.nolog) {
    if (n % 3 != 0) {
      ls = static_cast<uint32_t>((static_cast<uint64_t>(lB) * ((2 * n + 1) / 3)) % n);
    } else {
      if (lB % 3 != 0) return false;
      ls = lB / 3;
    }
  } else {
    const uint32_t lr = log_half(lA, n);
    const uint32_t l3 = log_add(log_double(lr, n), lr, n);
    const uint32_t c = gf.exp[log_sub(lB, l3, n)];
    const uint32_t z = gf.cubic_root[c];
    if (z == 0) return false;
    const uint32_t lz = gf.log[z];
    if ((gf.exp[log_add(log_double(lz, n), lz, n)] ^ z) != c) return false;
    ls = log_add(lr, lz, n);
  }
  uint32_t luw[2];
  return quadratic_root_logs(log_sub(lB, ls, n), lC, gf, luw) &&
         quadratic_root_logs(ls, luw[0], gf, out) && quadratic_root_logs(ls, luw[1], gf, out + 2);
}

// X^4 + s1 X^3 + s2 X^2 + s3 X + s4 (l1, l4 below n): X = Z + s with
// s^2 = s3 / s1 removes the linear term, leaving Z^4 + s1 Z^3 + A Z^2 + e
// (A = s2 + s1 s, e = s^4 + s2 s^2 + s4), and Z = 1 / W makes it affine:
// W^4 + (A / e) W^2 + (s1 / e) W + 1 / e.
template <class F>
bool quartic_root_logs(uint32_t l1, uint32_t l2, uint32_t l3, uint32_t l4, const F& gf,
                       uint32_t* out) {
  const uint32_t n = gf.n;
  uint32_t sv = 0, A = gf.exp_sum(l2, 0), e = gf.exp[l4];
  if (l3 != gf.nolog) {
    const uint32_t ls = log_half(log_sub(l3, l1, n), n), ls2 = log_double(ls, n);
    sv = gf.exp[ls];
    A ^= gf.exp[log_add(l1, ls, n)];
    e ^= gf.exp[log_double(ls2, n)] ^ gf.exp_sum(l2, ls2);
  }
  if (e == 0) return false;  // Z = 0 would be a double root
  const uint32_t li = log_sub(0, gf.log[e], n);
  uint32_t lw[4];
  if (!affine4_root_logs(A == 0 ? gf.nolog : log_add(gf.log[A], li, n), log_add(l1, li, n), li,
                         gf, lw))
    return false;
  for (int i = 0; i < 4; i++) {
    const uint32_t x = gf.exp[lw[i] == 0 ? 0 : n - lw[i]] ^ sv;
    if (x == 0) return false;
    out[i] = gf.log[x];
  }
  return true;
}

// The error positions of a block with at most four errors, from its odd
// syndromes alone, ascending; -1 when the syndromes do not give them (then
// Berlekamp-Massey decides). With sigma_1 = S_1 the binary Newton identities
// for S_3, S_5, S_7 solve in closed form (a = S_3 + S_1^3):
//   four:  sigma_2 = (S_1 (S_7 + S_1^7) + S_3 (S_5 + S_1^5)) / D,
//          D = S_1 (S_5 + S_1^5) + S_3 a,
//          sigma_3 = a + S_1 sigma_2,
//          sigma_4 = (S_5 + S_1^2 S_3 + a sigma_2) / S_1;
//   three (D = 0): sigma_2 = (S_5 + S_1^2 S_3) / a, sigma_3 = a + S_1 sigma_2;
//   one (a = 0): sigma_1 alone.
// A vanishing top coefficient lowers the degree. The roots of
// X^d + sigma_1 X^(d-1) + ... + sigma_d are the error locators
// alpha^(N-1-p). A pattern accepted here clears all 2t syndromes, so the
// block lies within d <= 4 <= t of a codeword, the only one within t: the
// pattern is the one the full recursion would find. The recurrence at S_9
// rejects most blocks with more errors before roots are sought. Only on the
// padded 16-bit view, where a product is one lookup.
template <class F>
int closed_form_pattern(const uint32_t* S, int t, uint64_t N, const F& gf, uint64_t* pos) {
  if constexpr (!F::kPadded) {
    return -1;
  } else {
    if (t < 4) return -1;
    const uint32_t n = gf.n;
    const uint32_t s1 = S[0], s3 = S[2], s5 = S[4], s7 = S[6];
    if (s1 == 0) return -1;
    const uint32_t l1 = gf.log[s1], l3 = gf.log_of(s3);
    const uint32_t l1_2 = log_double(l1, n), l1_3 = log_add(l1_2, l1, n);
    const uint32_t l1_4 = log_double(l1_2, n);
    const uint32_t a = s3 ^ gf.exp[l1_3];                    // S_3 + S_1^3
    const uint32_t b = s5 ^ gf.exp[log_add(l1_4, l1, n)];    // S_5 + S_1^5
    const uint32_t c = s7 ^ gf.exp[log_add(l1_4, l1_3, n)];  // S_7 + S_1^7
    const uint32_t la = gf.log_of(a), lb = gf.log_of(b), lc = gf.log_of(c);
    const uint32_t s1s1s3 = gf.exp_sum(l1_2, l3);           // S_1^2 S_3
    uint32_t sigma[5] = {1, s1, 0, 0, 0};
    uint32_t ls2 = gf.nolog, ls4 = gf.nolog;  // logs of sigma_2, sigma_4
    const uint32_t den = gf.exp_sum(l1, lb) ^ gf.exp_sum(l3, la);
    if (den != 0) {
      const uint32_t num = gf.exp_sum(l1, lc) ^ gf.exp_sum(l3, lb);
      if (num != 0) ls2 = log_sub(gf.log[num], gf.log[den], n);
      const uint32_t v4 = s5 ^ s1s1s3 ^ gf.exp_sum(la, ls2);
      if (v4 != 0) ls4 = log_sub(gf.log[v4], l1, n);
    } else if (a != 0) {
      const uint32_t num = s5 ^ s1s1s3;
      if (num != 0) ls2 = log_sub(gf.log[num], la, n);
    }
    sigma[2] = gf.exp_sum(ls2, 0);
    sigma[3] = a ^ gf.exp_sum(l1, ls2);
    sigma[4] = gf.exp_sum(ls4, 0);
    const uint32_t ls3 = gf.log_of(sigma[3]);
    if (t >= 5) {  // S_9 = sigma_1 S_8 + sigma_2 S_7 + sigma_3 S_6 + sigma_4 S_5
      const uint32_t r9 = gf.exp[log_add(l1, log_double(l1_4, n), n)] ^
                          gf.exp_sum(ls2, gf.log_of(s7)) ^
                          gf.exp_sum(ls3, l3 == gf.nolog ? l3 : log_double(l3, n)) ^
                          gf.exp_sum(ls4, gf.log_of(s5));
      if (r9 != S[8]) return -1;
    }
    int d = 4;
    while (sigma[d] == 0) d--;  // sigma_1 != 0
    uint32_t lx[4];  // logs of the error locators
    if (d == 4 && gf.cubic_root != nullptr) {
      if (!quartic_root_logs(l1, ls2, ls3, ls4, gf, lx)) return -1;
      // Each root checked in the locator: what is accepted below does not
      // rest on the closed forms being right.
      for (int i = 0; i < 4; i++) {
        const uint32_t l = lx[i], l2 = log_double(l, n), l3x = log_add(l2, l, n);
        const uint32_t v = gf.exp[log_double(l2, n)] ^ gf.exp[log_add(l1, l3x, n)] ^
                           gf.exp_sum(ls2, l2) ^ gf.exp_sum(ls3, l) ^ sigma[4];
        if (v != 0) return -1;
      }
    } else {
      Poly g;  // the reciprocal of the locator, monic
      g.deg = d;
      for (int i = 0; i <= d; i++) g.c[i] = sigma[d - i];
      uint32_t X[4];
      if (low_degree_roots(g, gf, X) != d) return -1;
      for (int i = 0; i < d; i++) lx[i] = gf.log[X[i]];  // X != 0: sigma_d is their product
    }
    uint64_t found[4];
    for (int i = 0; i < d; i++) {
      if (lx[i] >= N) return -1;  // no code position
      found[i] = N - 1 - lx[i];
    }
    for (int i = 0; i < d; i++) {
      int rank = 0;
      for (int j = 0; j < d; j++) rank += found[j] < found[i];
      pos[rank] = found[i];
    }
    for (int i = 1; i < d; i++)
      if (pos[i - 1] == pos[i]) return -1;
    if (d < 4 || gf.cubic_root == nullptr) return pattern_clears(S, t, pos, d, N, gf) ? d : -1;
    // The power sums P_j of the four distinct roots (each checked above) obey
    // Newton's identities for sigma; S_1..S_9 were made to, and
    // P_2j = P_j^2, S_2j = S_j^2. So the
    // flips clear all 2t syndromes iff S_j = sigma_1 S_(j-1) + ... +
    // sigma_4 S_(j-4) at the odd j from 11 on: four products each, on logs.
    uint32_t lg[2 * kBchMaxT];  // lg[j]: log of S_j
    lg[1] = l1;
    lg[3] = l3;
    for (int j = 5; j < 2 * t; j += 2) lg[j] = gf.log_of(S[j - 1]);
    for (int j = 2; j < 2 * t; j += 2)
      lg[j] = lg[j / 2] == gf.nolog ? gf.nolog : log_double(lg[j / 2], n);
    for (int j = 11; j < 2 * t; j += 2) {
      const uint32_t r = gf.exp_sum(l1, lg[j - 1]) ^ gf.exp_sum(ls2, lg[j - 2]) ^
                         gf.exp_sum(ls3, lg[j - 3]) ^ gf.exp_sum(ls4, lg[j - 4]);
      if (r != S[j - 1]) return -1;
    }
    return 4;
  }
}

// The front shared by the block operations: size check, remainder and, for a
// block that is not a codeword, its syndromes and error locator.
struct BlockLocator {
  const GfTables* gf = nullptr;
  uint32_t S[2 * kBchMaxT];
  uint32_t lambda[kBchPolyCoeffs];
  int L = 0;
  uint64_t N = 0;  // code positions of the block
};

// S of a block that fits its code: -1 no memory, 0 the block is a
// codeword, 1 S filled and gf set. Codes with a nibble table go through the
// residue (no parity byte clocked, no per-byte log lookups); the others
// through the remainder and the field's byte tables.
// With odd_only, S_j is filled for odd j only (even_syndromes completes it).
int codec_syndromes(const uint8_t* block, uint64_t len, BchCodec& codec, uint32_t* S,
                    const GfTables** gf, bool odd_only = false) {
  const BchCode& code = codec.code;
  const int r = code.parity_bits, t = code.t, words = (r + 63) / 64;
  const bool small = bch_syndrome_nibble_bytes(r, t) <= kBchSyndromeNibbleBytes;
  uint64_t reg[kBchMaxParityWords];
  if (small && bch_residue_words(block, len, block + len, *codec.encoder, reg)) {
    if (bch_remainder_is_zero(reg, words)) return 0;
    *gf = bch_codec_field(codec);
    if (*gf == nullptr) return -1;
    if (codec.syndrome_nibbles) {
      with_field(**gf, [&](const auto& fv) {
        syndromes_from_residue(reg, r, t, codec.syndrome_nibbles.get(), fv, S, odd_only);
      });
      return 1;
    }
  }
  bch_remainder_words(block, len, block + len, *codec.encoder, reg);
  if (bch_remainder_is_zero(reg, words)) return 0;
  *gf = bch_codec_field(codec);
  if (*gf == nullptr) return -1;
  with_field(**gf, [&](const auto& fv) { syndromes_from_remainder(reg, r, t, fv, S, odd_only); });
  return 1;
}

// -1 failure (size, no memory), 0 the block is a codeword, 1 loc filled.
// With settled non-null the locator may come from the shortened recursion
// (see berlekamp_massey_d), and *settled says whether it did.
int locate_errors(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                  BlockLocator& loc, bool* settled = nullptr) {
  const BchCode& code = codec.code;
  const int r = code.parity_bits, t = code.t;
  if (!size_matches(size, len, code.m, r) || t < 1 || t > kBchMaxT) return -1;
  const int rc = codec_syndromes(block, len, codec, loc.S, &loc.gf);
  if (rc <= 0) return rc;
  with_field(*loc.gf, [&](const auto& fv) {
    loc.L = berlekamp_massey(loc.S, t, fv, true, 2 * kBchMaxT, loc.lambda, settled);
  });
  loc.N = 8 * len + static_cast<uint64_t>(r);
  return 1;
}

// The error positions of loc's locator (its degree L in 1..t, L roots at
// code positions, the flips clearing the syndromes): their count, or -1.
int locator_pattern(const BlockLocator& loc, int t, uint64_t* pos) {
  if (loc.L <= 0 || loc.L > t) return -1;
  const int found = bch_locator_positions(loc.lambda, loc.L, loc.N, *loc.gf, true, pos);
  if (found < loc.L) return -1;
  const bool clears = with_field(*loc.gf, [&](const auto& fv) {
    return pattern_clears(loc.S, t, pos, found, loc.N, fv);
  });
  return clears ? found : -1;
}

// The block decode; out may be null (status only), corrected is written only
// on success. 0 decoded, -1 failure.
// Up to four errors, the cases closed forms settle, are tried first from the
// odd syndromes; the other blocks go through Berlekamp-Massey.
int decode_block(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                 uint8_t* out, int* corrected, uint64_t* positions = nullptr) {
  const BchCode& code = codec.code;
  const int r = code.parity_bits, t = code.t;
  if (!size_matches(size, len, code.m, r) || t < 1 || t > kBchMaxT) return -1;
  BlockLocator loc;
  const int rc = codec_syndromes(block, len, codec, loc.S, &loc.gf, true);
  if (rc < 0) return -1;
  if (rc == 0) {
    if (out != nullptr && len != 0) std::memcpy(out, block, len);
    return 0;
  }
  loc.N = 8 * len + static_cast<uint64_t>(r);
  uint64_t pos[kBchMaxT];
  int found = with_field(*loc.gf, [&](const auto& fv) {
    return closed_form_pattern(loc.S, t, loc.N, fv, pos);
  });
  if (found < 0) {
    bool settled = false;
    with_field(*loc.gf, [&](const auto& fv) {
      even_syndromes(loc.S, t, fv);
      loc.L = berlekamp_massey(loc.S, t, fv, true, 2 * kBchMaxT, loc.lambda, &settled);
    });
    found = locator_pattern(loc, t, pos);
    if (found < 0 && settled) {  // the shortened recursion stopped too soon
      with_field(*loc.gf, [&](const auto& fv) {
        loc.L = berlekamp_massey(loc.S, t, fv, true, 2 * kBchMaxT, loc.lambda);
      });
      found = locator_pattern(loc, t, pos);
    }
  }
  if (found < 0) return -1;
  if (out != nullptr) {
    if (len != 0) std::memcpy(out, block, len);
    for (int i = 0; i < found; i++)
      if (pos[i] < 8 * len) out[pos[i] / 8] ^= static_cast<uint8_t>(0x80u >> (pos[i] % 8));
  }
  if (corrected != nullptr) *corrected = found;
  if (positions != nullptr) std::copy(pos, pos + found, positions);
  return 0;
}

}  // namespace

/**
 * bch_syndromes - syndromes S_1..S_2t of a stored block
 * @block, @size, @len: the block (size must be len + ceil(r / 8))
 * @m, @t, @r: the code's field degree, capability and parity bits
 * @encoder: the code's LFSR context
 * @gf: tables of GF(2^m)
 * @S: out, 2t elements, S_j at index j - 1
 *
 * Returns -1 on a size mismatch or len > k (or parameters that disagree with @encoder
 * or @gf), 1 when the block is a codeword (S untouched), 0 when S is filled.
 */
int bch_syndromes(const uint8_t* block, uint64_t size, uint64_t len, int m, int t, int r,
                  const BchEncoder& encoder, const GfTables& gf, uint32_t* S) {
  if (!size_matches(size, len, m, r)) return -1;
  if (r != encoder.parity_bits || gf.m != m || t < 1 || t > kBchMaxT) return -1;
  uint64_t reg[kBchMaxParityWords];
  bch_remainder_words(block, len, block + len, encoder, reg);
  if (bch_remainder_is_zero(reg, (r + 63) / 64)) return 1;
  with_field(gf, [&](const auto& fv) { syndromes_from_remainder(reg, r, t, fv, S); });
  return 0;
}

/**
 * bch_codec_syndromes - syndromes S_1..S_2t of a stored block, by its codec
 * @block, @size, @len: the block (size must be len + ceil(r / 8))
 * @codec: the context of its code; its field is built if needed
 * @S: out, 2t elements, S_j at index j - 1
 *
 * The same values and returns as bch_syndromes (-1 also when memory runs
 * out), through the codec's nibble table where it has one.
 */
int bch_codec_syndromes(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                        uint32_t* S) {
  const BchCode& code = codec.code;
  if (!size_matches(size, len, code.m, code.parity_bits) || code.t < 1 || code.t > kBchMaxT)
    return -1;
  const GfTables* gf = nullptr;
  const int rc = codec_syndromes(block, len, codec, S, &gf);
  return rc < 0 ? -1 : rc == 0 ? 1 : 0;
}

/**
 * bch_berlekamp_massey - error locator from 2t syndromes
 * @S: S_1..S_2t
 * @t: capability; 2t steps are run
 * @gf: the field
 * @lambda: out, 33 coefficients Lambda_0..Lambda_32 (zero above the degree)
 *
 * Returns the locator length L; it may exceed 32, then lambda is truncated
 * and callers fail.
 */
int bch_berlekamp_massey(const uint32_t* S, int t, const GfTables& gf, uint32_t* lambda) {
  return bch_field::locator(S, t, gf, 2 * kBchMaxT, lambda);
}

/**
 * bch_error_positions - where the locator puts the errors of a block
 * @block, @size, @len: the block
 * @codec: the context of its code
 * @positions: out, room for 32 positions
 *
 * Returns 0 for a codeword; k > 0 positions in ascending order (k at most
 * the locator degree); -1 on a size mismatch or len > k, no memory, a locator degree
 * outside 1..32 (not limited to t) or no root at a code position. The block
 * is not changed.
 */
int bch_error_positions(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                        uint64_t* positions) {
  BlockLocator loc;
  const int rc = locate_errors(block, size, len, codec, loc);
  if (rc <= 0) return rc;
  if (loc.L < 1 || loc.L > kBchMaxT) return -1;
  const int found = bch_locator_positions(loc.lambda, loc.L, loc.N, *loc.gf, false, positions);
  return found > 0 ? found : -1;
}

int bch_error_positions(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                        uint64_t* positions) {
  std::unique_ptr<BchCodec> codec = bch_codec_new(code);
  return codec ? bch_error_positions(block, size, len, *codec, positions) : -1;
}

/**
 * bch_decode_block - correct up to t bit errors of one block
 * @block, @size, @len: the block (not changed)
 * @codec: the context of its code
 * @out: len bytes, the corrected data
 * @corrected: optional; set to 0 on entry, then to the bits flipped
 *
 * Returns 0 when decoded (a clean block copies its data), -1 on a size
 * mismatch, no memory, a locator of degree 0 or above t, fewer roots at code
 * positions than the degree, or a correction that is not a codeword.
 * Errors in parity bits count in *corrected but only data bytes are written.
 */
int bch_decode_block(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                     uint8_t* out, int* corrected) {
  if (corrected != nullptr) *corrected = 0;
  return decode_block(block, size, len, codec, out, corrected);
}

int bch_decode_block_positions(const uint8_t* block, uint64_t size, uint64_t len,
                               BchCodec& codec, uint8_t* out, int* corrected,
                               uint64_t* positions) {
  int found = 0;
  const int rc = decode_block(block, size, len, codec, out, &found, positions);
  if (corrected != nullptr) *corrected = found;
  return rc;
}

int bch_decode_block(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                     uint8_t* out, int* corrected) {
  if (corrected != nullptr) *corrected = 0;
  std::unique_ptr<BchCodec> codec = bch_codec_new(code);
  return codec ? decode_block(block, size, len, *codec, out, corrected) : -1;
}

/**
 * bch_chase_context - what a Chase decoder needs for a failed block
 * @block, @size, @len: the block
 * @codec: the context of its code
 * @ctx: out; cleared on entry, filled on result 0
 *
 * Returns -1 on a size mismatch, len > k or no memory; 1 when there is nothing to do
 * (the block decodes to t, or its syndromes cannot be taken); 0 with the
 * codec's encoder and field (valid while the codec lives) and 2t new
 * syndromes, owned by @ctx, in @ctx.
 */
int bch_chase_context(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                      BchChaseContext& ctx) {
  ctx.encoder = nullptr;
  ctx.tables = nullptr;
  ctx.S.reset();
  const BchCode& code = codec.code;
  if (!size_matches(size, len, code.m, code.parity_bits)) return -1;
  if (decode_block(block, size, len, codec, nullptr, nullptr) == 0) return 1;
  const GfTables* gf = bch_codec_field(codec);
  if (gf == nullptr) return -1;
  std::unique_ptr<uint32_t[]> S(new (std::nothrow) uint32_t[2 * static_cast<size_t>(code.t)]);
  if (!S) return -1;
  if (bch_syndromes(block, size, len, code.m, code.t, code.parity_bits, *codec.encoder, *gf,
                    S.get()) != 0)
    return 1;
  ctx.encoder = codec.encoder.get();
  ctx.tables = gf;
  ctx.S = std::move(S);
  return 0;
}
