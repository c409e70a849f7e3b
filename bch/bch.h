// Binary BCH codec: GF(2^m) arithmetic, the built-in table of 82 codes, the
// systematic block encoder, the hard-decision decoder (Berlekamp-Massey and
// Chien search) and the soft decoders that go beyond t errors (Chase-1,
// Chase-2, the block list decoder and the shared Chase trial core).
//
// Bit numbering, used by every function here: bit position p of a block is
// bit 7 - (p mod 8) of block byte p / 8, data bytes first, then parity bytes;
// a block of len data bytes has N = 8 * len + r code positions, r being the
// code's parity_bits. Position p carries x^(N-1-p) of the received polynomial.
// The low 8 * ceil(r / 8) - r bits of the last parity byte are pad bits: they
// are never positions, never read by a codeword check and never changed.
//
// Results follow one convention: 0 success, 1 "already a codeword / nothing
// to do", -1 failure, or a count of candidates. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// ---- GF(2^m) and the code table --------------------------------------------

inline constexpr int kBchMinM = 7;
inline constexpr int kBchMaxM = 22;
inline constexpr int kBchCodeCount = 82;
inline constexpr int kBchGeneratorTableSize = 1613;
inline constexpr int kBchMaxT = 32;
inline constexpr int kBchPolyCoeffs = 33;  // locator arrays: degrees 0..32
// Largest parity size r = m * t of the table (m 22, t 32), and the register
// sizes that hold it: bytes (P) and 64-bit words (W).
inline constexpr int kBchMaxParityBits = kBchMaxM * kBchMaxT;
inline constexpr int kBchMaxParityBytes = (kBchMaxParityBits + 7) / 8;
inline constexpr int kBchMaxParityWords = (kBchMaxParityBits + 63) / 64;

// Primitive polynomial of GF(2^m) with its x^m term, indexed by m (0..6 = 0).
extern const uint32_t bch_prim_poly[kBchMaxM + 1];

struct BchCode {
  uint16_t id;
  uint8_t m;
  uint8_t t;
  uint16_t parity_bits;  // r = m * t
  uint32_t n;            // 2^m - 1
  uint16_t gen_bytes;    // ceil((r + 1) / 8)
  uint16_t gen_offset;   // offset of the packed generator in bch_generator_table
};

extern const BchCode bch_code_table[kBchCodeCount];
// Packed generators g_0..g_r of every row, least significant bit first.
extern const uint8_t bch_generator_table[kBchGeneratorTableSize];

// The row with this id, or null.
const BchCode* bch_code_find(uint16_t id);

// Marker for "no logarithm" in arrays of logs: the coefficient is zero.
inline constexpr uint32_t kGfNoLog = UINT32_MAX;

// Rows of GfTables::syndrome_log: one per odd j = 1, 3, .., 2 * kBchMaxT - 1.
inline constexpr int kGfSyndromeRows = kBchMaxT;

struct GfTables {
  int m = 0;
  uint32_t n = 0;     // 2^m - 1
  uint32_t poly = 0;  // bch_prim_poly[m]
  std::unique_ptr<uint32_t[]> exp;  // 2^m entries: exp[i] = alpha^i, exp[n] = 1
  std::unique_ptr<uint32_t[]> log;  // 2^m entries: log[alpha^i] = i, log[0] = 0
  // The same tables in 16 bits for m <= 16 (null above), for the decoder:
  // about 75 % of the 32-bit pair's cache footprint (only the entries below
  // 2n of exp16 are read for nonzero products). exp16 has 4 * 2^m entries:
  // alpha^(i mod n) below 2n, zeros from 2n on, so a sum of two logs indexes
  // it directly and 2n serves as the log of zero.
  std::unique_ptr<uint16_t[]> exp16;
  std::unique_ptr<uint16_t[]> log16;
  // Tr(x) = parity(x & trace_mask): bit i is the trace of alpha^i.
  uint32_t trace_mask = 0;
  // z^2 + z = u for Tr(u) = 0: z is the xor of half_solve[i] over the set
  // bits i of u (the other root is z + 1).
  uint32_t half_solve[kBchMaxM] = {};
  // The same by byte: entry [b][v] is the xor of half_solve[8b + i] over the
  // set bits i of v, so z costs one lookup per byte of u.
  uint32_t half_solve_bytes[(kBchMaxM + 7) / 8][256] = {};
  // Row (j - 1) / 2, entry v: the log of the sum of alpha^(-j(k+1)) over the
  // set bits 7 - k of the byte v, or kGfNoLog when that sum is zero. A
  // remainder byte v at register bits 8b..8b+7 adds alpha^(-8jb) times it
  // to S_j.
  std::unique_ptr<uint32_t[]> syndrome_log;  // kGfSyndromeRows * 256 entries
  // For m <= 16 (null above): entry c is a z with z^3 + z = c when there is
  // one (else some value that fails that test), 2^m entries; quartic
  // locators split through it instead of a GF(2) system.
  std::unique_ptr<uint16_t[]> cubic_root;
};

// The tables of GF(2^m), m 7..22; null for another m or when memory runs out.
std::unique_ptr<GfTables> gf_tables_new(int m);

// The field product through the log/exp tables: two lookups and an add.
inline uint32_t gf_mul(uint32_t a, uint32_t b, const GfTables& gf) {
  if (a == 0 || b == 0) return 0;
  uint32_t s = gf.log[a] + gf.log[b];
  if (s >= gf.n) s -= gf.n;
  return gf.exp[s];
}
// The solutions y (bit j = coefficient of alpha^j, j < m) of the GF(2)
// system sum of y_j cols[j] = rhs: returns how many there are (0, or 2 to
// the dimension of the kernel) and writes up to cap of them to sols.
int gf2_solve(const uint32_t* cols, int m, uint32_t rhs, uint32_t* sols, int cap);
// Shift-and-add product modulo poly, whatever m is; needs no tables.
uint32_t gf_mul_bitwise(uint32_t a, uint32_t b, uint32_t poly, int m);
// Horner evaluation of the first nbits bits (MSB first) at x.
uint32_t gf_poly_eval_bits(const uint8_t* bits, int nbits, uint32_t x, uint32_t poly, int m);

// ---- Block layer and encoder -----------------------------------------------

// k = floor((n - r) / 8): data bytes of a full block.
uint32_t bch_block_data_bytes(const BchCode& code);
// len + ceil(r / 8).
uint64_t bch_block_stored_size(uint64_t len, const BchCode& code);
// Size sentinel: an encoded size that does not fit in 64 bits. No real stored
// length can equal it, so a size comparison with it always fails.
inline constexpr uint64_t kSizeOverflow = UINT64_MAX;
// P when L = 0, else L + P * ceil(L / k); kSizeOverflow when that wraps.
uint64_t bch_encoded_size(uint64_t L, const BchCode& code);

struct BchEncoder {
  int parity_bits = 0;  // r
  int reg_bytes = 0;    // P
  uint8_t gen[kBchMaxParityBytes] = {};  // g_(r-1) .. g_0, MSB first; g_r implied
  std::unique_ptr<uint8_t[]> table;  // 256 * P: register after clocking byte v
  // Implementations may add private acceleration tables below.
  std::unique_ptr<uint64_t[]> fast;  // optional, owned by the implementation
  // Word form of the register used with `fast`: W = ceil(r / 64) u64 words,
  // the coefficient of x^(r-1) in bit 63 of word 0. `fast` then holds eight
  // tables of 256 rows of W words (arranged privately by encoder.cpp): row v
  // of table k is v * x^(r + 56 - 8k) mod g, so one 64-bit chunk costs eight
  // lookups. Null fast: the byte path.
  int reg_words = 0;
  uint64_t gen_words[kBchMaxParityWords] = {};  // gen in word form
  // Optional constants of the carry-less data remainder (remainder_fold.h).
  std::unique_ptr<uint64_t[]> fold;
};

// Null when memory runs out.
std::unique_ptr<BchEncoder> bch_encoder_new(const BchCode& code);

void bch_lfsr_bit(uint8_t* reg, int bit, const uint8_t* gen, int P);
void bch_lfsr_byte(uint8_t* reg, uint8_t byte, const BchEncoder& encoder);
// out (P bytes) = register after len data bytes and the r parity bits.
void bch_remainder(const uint8_t* data, uint64_t len, const uint8_t* parity,
                   const BchEncoder& encoder, uint8_t* out);
// Whether block (len data bytes, then the parity bytes) is a codeword: its
// remainder is zero.
bool bch_is_codeword(const uint8_t* block, uint64_t len, const BchEncoder& encoder);
// Whether a word-form remainder of `words` words is zero.
inline bool bch_remainder_is_zero(const uint64_t* reg, int words) {
  uint64_t acc = 0;
  for (int i = 0; i < words; i++) acc |= reg[i];
  return acc == 0;
}

// bch_remainder with the result in word form, ceil(r / 64) words: the fast
// path of the decoders.
void bch_remainder_words(const uint8_t* data, uint64_t len, const uint8_t* parity,
                         const BchEncoder& encoder, uint64_t* reg);

// v(x) mod g in word form (data remainder plus parity bits): zero iff the
// block is a codeword. False, reg untouched, without word tables.
bool bch_residue_words(const uint8_t* data, uint64_t len, const uint8_t* parity,
                       const BchEncoder& encoder, uint64_t* reg);

// Writes len data bytes then P parity bytes (out may be data itself). The
// encoder form never fails; the code form builds an encoder for this call
// and returns -1 when memory runs out, else 0.
void bch_encode_block(const uint8_t* data, uint64_t len, const BchEncoder& encoder, uint8_t* out);
int bch_encode_block(const uint8_t* data, uint64_t len, const BchCode& code, uint8_t* out);
// Encodes a whole payload into dst (bch_encoded_size bytes). Returns the bytes
// written, or 0 when a block could not be encoded. Offers the payload to the
// accelerator first when the hooks and the size rule say so.
uint64_t bch_encode_payload(const uint8_t* src, uint64_t L, const BchCode& code, uint8_t* dst);
// The same with the codec's encoder (the code form builds one for the call).
struct BchCodec;
uint64_t bch_encode_payload(const uint8_t* src, uint64_t L, const BchCodec& codec, uint8_t* dst);

// ---- Per-code context --------------------------------------------------------

struct BchSoftScratch;  // the soft decoders' buffers, private to bch/

// Everything the block operations of one code need, built once (per entry)
// and then reused for every block: the encoder tables at once, the field
// tables on the first block that is not a codeword, the soft decoders'
// buffers on their first use. Owns all of it; nothing is cached elsewhere.
// One user at a time (the buffers are written by every soft call).
struct BchCodec {
  BchCode code{};
  std::unique_ptr<BchEncoder> encoder;
  std::unique_ptr<GfTables> gf;         // null until bch_codec_field builds it
  std::unique_ptr<BchSoftScratch> soft;  // null until a soft decoder runs
  // The odd syndromes by residue nibble, built with the field when it takes
  // at most kBchSyndromeNibbleBytes (else null): entry (u * 16 + v) * W + i,
  // W = bch_syndrome_nibble_stride(t), is what nibble u (register bits
  // 4u..4u+3 from the top) holding v adds to S_(2i+1) of v(x) mod g (zero
  // for i >= t), so a block costs 2P row xors.
  std::unique_ptr<uint32_t[]> syndrome_nibbles;
  BchCodec();
  ~BchCodec();
};

// Largest nibble syndrome table a codec keeps: codes up to 46 fit; above,
// the byte tables of the field serve.
inline constexpr uint64_t kBchSyndromeNibbleBytes = 256 * 1024;
// Row stride of the nibble table: t rounded up to 8, 16 or 32 lanes.
inline int bch_syndrome_nibble_stride(int t) { return t <= 8 ? 8 : t <= 16 ? 16 : 32; }
// Its size in bytes for r parity bits and capability t.
inline uint64_t bch_syndrome_nibble_bytes(int r, int t) {
  return (static_cast<uint64_t>(r) + 3) / 4 * 16 *
         static_cast<uint64_t>(bch_syndrome_nibble_stride(t)) * sizeof(uint32_t);
}

// Null when memory runs out or the row cannot be encoded.
std::unique_ptr<BchCodec> bch_codec_new(const BchCode& code);
// The codec's field, built on the first call; null when memory runs out.
const GfTables* bch_codec_field(BchCodec& codec);

// Bit k set: block k of count (0..32) stored blocks of size = len + P
// bytes, back to back, is a codeword. Several blocks are tested side by
// side where the CPU allows. 0 for a size that does not fit the code.
uint32_t bch_codeword_mask(const uint8_t* blocks, uint64_t size, uint64_t len, int count,
                           const BchCodec& codec);

// ---- Hard-decision decoder -------------------------------------------------

// bch_syndromes through the codec (the nibble table where it has one).
int bch_codec_syndromes(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                        uint32_t* S);
// -1 size != len + P, len > k or no memory; 1 the block is a codeword (S untouched);
// 0 S[0..2t-1] = S_1..S_2t.
int bch_syndromes(const uint8_t* block, uint64_t size, uint64_t len, int m, int t, int r,
                  const BchEncoder& encoder, const GfTables& gf, uint32_t* S);
// Locator degree L; lambda[0..min(L,32)] = Lambda_0..Lambda_L (Lambda_0 = 1).
int bch_berlekamp_massey(const uint32_t* S, int t, const GfTables& gf, uint32_t* lambda);
// -1 failure, 0 codeword, k > 0 error positions (ascending, room for 32).
// The code form builds the code's tables for this one call.
int bch_error_positions(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                        uint64_t* positions);
int bch_error_positions(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                        uint64_t* positions);
// The code positions p < N (locator exponent p - (N-1) mod n) of the roots
// of lambda (degree L, lambda_0 != 0), ascending, at most L of them: the
// positions a Chien search from p = 0 that stops at the L-th root records.
// Factors lambda instead of evaluating it at every position. With need_all,
// returns 0 unless lambda has L distinct roots in the field. pos has room
// for L entries. Shared by the hard decoder and the Chase trial core.
int bch_locator_positions(const uint32_t* lambda, int L, uint64_t N, const GfTables& gf,
                          bool need_all, uint64_t* pos);
// 0 decoded into out (len bytes) with *corrected bits flipped; -1 failure.
// The code form builds the code's tables for this one call.
int bch_decode_block(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                     uint8_t* out, int* corrected);
int bch_decode_block(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                     uint8_t* out, int* corrected);
// The same, and on success the *corrected code positions it flipped,
// ascending, in positions (room for kBchMaxT; data positions are those
// below 8 * len), so a caller that records the changes need not compare
// the bytes again.
int bch_decode_block_positions(const uint8_t* block, uint64_t size, uint64_t len,
                               BchCodec& codec, uint8_t* out, int* corrected,
                               uint64_t* positions);

// With known erased positions (bits whose stored value is unknown): 0 when
// a codeword lies within (2t - f) / 2 bits of the block off the f erased
// positions, so a block with e errors besides them decodes when
// 2e + f <= 2t; -1 otherwise. Positions >= N are ignored. *corrected counts
// every changed bit. The code forms build the code's tables for the one
// call. In bch/erasures.cpp.
int bch_decode_block_erasures(const uint8_t* block, uint64_t size, uint64_t len,
                              BchCodec& codec, std::span<const uint64_t> erased, uint8_t* out,
                              int* corrected);
int bch_decode_block_erasures(const uint8_t* block, uint64_t size, uint64_t len,
                              const BchCode& code, std::span<const uint64_t> erased, uint8_t* out,
                              int* corrected);
// A Chase suspect list whose first entries are the erased positions (below N,
// ascending, once each), then those of bch_suspect_search; at most cap.
int bch_erasure_suspects(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                         std::span<const uint64_t> erased, uint64_t* suspects, int cap);
int bch_erasure_suspects(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                         std::span<const uint64_t> erased, uint64_t* suspects, int cap);

// What the Chase decoders start from.
struct BchChaseContext {
  const BchEncoder* encoder = nullptr;  // the codec's
  const GfTables* tables = nullptr;     // the codec's field
  std::unique_ptr<uint32_t[]> S;        // 2t syndromes
};
// -1 size mismatch, len > k or no memory; 1 nothing to do (decodes by itself, or its
// remainder is zero); 0 ctx filled for a block that does not decode to t.
int bch_chase_context(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                      BchChaseContext& ctx);

// ---- Soft decoders ---------------------------------------------------------

struct ChaseCounters {
  int trials = 0;      // bch_chase_trial runs
  int split = 0;       // locators of degree <= t with distinct roots in the field
  int codewords = 0;   // corrected words passing the parity check (before de-dup)
  int candidates = 0;  // distinct candidates returned
  int budget_hit = 0;  // 1 when the decoder stopped on the deadline
};

inline constexpr int kChaseMaxCandidates = 64;
inline constexpr int kListMaxCandidates = 16;
inline constexpr int kSuspectCap = 32;

// Evaluates one flip pattern (1 or 2 positions below N) from syndromes that
// already include it. 1: out_data holds the data bytes of a codeword reached
// by the pattern and at most t further flips; 0 otherwise.
int bch_chase_trial(const uint32_t* syndromes, const uint8_t* block, uint64_t size, uint64_t len,
                    uint8_t m, uint8_t t, uint16_t r, const uint64_t* flips, int flip_count,
                    const GfTables& gf, const BchEncoder& encoder, uint8_t* out_data,
                    ChaseCounters& counters);

// When a soft decoder stops, and who hears of its deadline checks. The
// decoder reads the clock at the checks it documents (and within every long
// step, such as a pass over the field); at each one it tells `check`, when
// set, how many trials it has run in this call and the reading it took. A
// true answer from `check` stops the call as a passed deadline does. Without
// a deadline (at < 0) no check is made.
struct BchDeadline {
  double at = -1.0;  // a now_seconds() reading; negative: none
  bool (*check)(void* user, int64_t trials, double now) = nullptr;
  void* user = nullptr;
};

// Likely error positions of a failed block; returns how many were written.
// The code forms here build the code's tables for the one call.
int bch_suspect_search(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                       uint64_t* suspects, int cap);
int bch_suspect_search(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                       uint64_t* suspects, int cap);

// Single-bit (chase1) and two-bit (chase2) flip decoders. out holds out_cap
// slots of len bytes; deadline is a now_seconds() reading, negative = none.
// Result: -1 error, otherwise the number of distinct candidates written.
int bch_chase1(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec, uint8_t* out,
               int out_cap, const uint64_t* suspects, int suspect_count, ChaseCounters* counters,
               const BchDeadline& deadline);
int bch_chase2(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec, uint8_t* out,
               int out_cap, const uint64_t* suspects, int suspect_count, ChaseCounters* counters,
               const BchDeadline& deadline);
// The anchors of bch_chase2's sweep, at most kBchChase2Anchors: the
// suspects below N in list order, then the lowest positions not yet listed;
// every position below *fill_end is one of them. Returns the count.
inline constexpr int kBchChase2Anchors = 128;
int bch_chase2_anchors(const uint64_t* suspects, int suspect_count, uint64_t N,
                       uint64_t* anchors, uint64_t* fill_end);
int bch_chase1(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
               uint8_t* out, int out_cap, const uint64_t* suspects, int suspect_count,
               ChaseCounters* counters, double deadline);
int bch_chase2(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
               uint8_t* out, int out_cap, const uint64_t* suspects, int suspect_count,
               ChaseCounters* counters, double deadline);

// Up to 16 candidates from repeated hard decoding; -1 on a size mismatch or
// len > k.
int bch_list_decode(const uint8_t* block, uint64_t size, uint64_t len, BchCodec& codec,
                    uint8_t* out, int out_cap);
int bch_list_decode(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                    uint8_t* out, int out_cap);
