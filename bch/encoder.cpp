// BCH block layer: block geometry and sizes, the LFSR that divides by the
// generator polynomial, the systematic block encoder and the payload encoder.
//
// The register holds the r remainder bits left-aligned, the coefficient of
// x^(r-1) first. Clocking bit b computes R = (R * x + b * x^r) mod g, so after
// a whole codeword R = v(x) * x^r mod g, zero exactly for a codeword; after
// the data bytes alone R is the parity.
//
// Two register forms give the same bits. The byte form (P bytes, one 256-row
// table, eight bits per step) is the reference interface. The word form keeps
// R in ceil(r / 64) u64 words and consumes 64 data bits per step through
// eight 256-row tables, one per byte of the chunk (the multi-table trick of
// table-driven CRCs, widened to the BCH register). The word form carries the
// hot paths: the codeword test of every block decode and the payload encode.
//
// Encoders are built on request and owned by the caller: a BchCodec holds the
// encoder of its code for a run of blocks, a payload encode builds one for
// the payload. Nothing is cached here.
#include <cstring>
#include <new>
#include <utility>

#include "accel/accel.h"
#include "bch/bch.h"
#include "bch/remainder_fold.h"

namespace {

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline int parity_bytes(const BchCode& code) { return (code.parity_bits + 7) / 8; }

bool code_is_usable(const BchCode& code) {
  const int r = code.parity_bits;
  return r >= 1 && r <= kBchMaxParityBits && code.gen_bytes * 8 >= r + 1 &&
         code.gen_offset + code.gen_bytes <= kBchGeneratorTableSize;
}

// gen: coefficient g_i (LSB-first slice bit i) goes to MSB-first bit r-1-i.
void unpack_generator(const BchCode& code, uint8_t* gen) {
  const uint8_t* slice = bch_generator_table + code.gen_offset;
  const int r = code.parity_bits;
  for (int i = 0; i < r; i++) {
    if ((slice[i / 8] >> (i % 8)) & 1) {
      const int j = r - 1 - i;
      gen[j / 8] = static_cast<uint8_t>(gen[j / 8] | (0x80 >> (j % 8)));
    }
  }
}

void bytes_to_words(const uint8_t* bytes, int nbytes, uint64_t* words, int nwords) {
  for (int w = 0; w < nwords; w++) words[w] = 0;
  for (int j = 0; j < nbytes; j++)
    words[j / 8] |= static_cast<uint64_t>(bytes[j]) << (56 - 8 * (j % 8));
}

void words_to_bytes(const uint64_t* words, uint8_t* bytes, int nbytes) {
  for (int j = 0; j < nbytes; j++)
    bytes[j] = static_cast<uint8_t>(words[j / 8] >> (56 - 8 * (j % 8)));
}

// Word w of row v of chunk table k. Narrow registers keep each (k, w) pair
// as its own 256-entry array, so a lookup is one load indexed by the byte;
// wide ones keep a row's words together, so a lookup touches one or two
// cache lines instead of W.
constexpr int kWordMajorMaxWords = 2;
inline size_t fast_index(int W, int k, int w, unsigned v) {
  if (W <= kWordMajorMaxWords) return (static_cast<size_t>(k) * W + w) * 256 + v;
  return (static_cast<size_t>(k) * 256 + v) * W + w;
}
inline uint64_t* fast_entry(uint64_t* fast, int W, int k, int w, unsigned v) {
  return fast + fast_index(W, k, w, v);
}

// One byte step in word form: R = (R * x^8 + byte * x^r) mod g.
void word_byte_step(uint64_t* reg, uint8_t byte, const BchEncoder& enc) {
  const int W = enc.reg_words;
  const unsigned v = static_cast<unsigned>(reg[0] >> 56) ^ byte;
  const uint64_t* fast = enc.fast.get();
  for (int i = 0; i + 1 < W; i++)
    reg[i] = ((reg[i] << 8) | (reg[i + 1] >> 56)) ^ fast[fast_index(W, 7, i, v)];
  reg[W - 1] = (reg[W - 1] << 8) ^ fast[fast_index(W, 7, W - 1, v)];
}

void word_bit_step(uint64_t* reg, int bit, const BchEncoder& enc) {
  const int W = enc.reg_words;
  const bool feedback = static_cast<int>(reg[0] >> 63) != bit;
  for (int i = 0; i + 1 < W; i++) reg[i] = (reg[i] << 1) | (reg[i + 1] >> 63);
  reg[W - 1] <<= 1;
  if (feedback)
    for (int i = 0; i < W; i++) reg[i] ^= enc.gen_words[i];
}

// 64 bits per step: u = top word xor chunk; R = (R << 64) + u * x^r mod g,
// the product summed from the eight per-byte tables. W fixed at compile time
// so the word loops unroll.
template <int W>
void word_chunks(uint64_t* reg, const uint8_t* p, uint64_t chunks, const uint64_t* tab) {
  uint64_t r[W];
  for (int i = 0; i < W; i++) r[i] = reg[i];
  for (uint64_t c = 0; c < chunks; c++, p += 8) {
    const uint64_t u = r[0] ^ load_be64(p);
    unsigned b[8];
    for (int k = 0; k < 8; k++) b[k] = static_cast<unsigned>(u >> (56 - 8 * k)) & 0xff;
    for (int i = 0; i < W; i++) {
      uint64_t x = i + 1 < W ? r[i + 1] : 0;
      for (int k = 0; k < 8; k++) x ^= tab[fast_index(W, k, i, b[k])];
      r[i] = x;
    }
  }
  for (int i = 0; i < W; i++) reg[i] = r[i];
}

template <int... Ws>
void word_chunks_dispatch(int W, uint64_t* reg, const uint8_t* p, uint64_t chunks,
                          const uint64_t* tab, std::integer_sequence<int, Ws...>) {
  ((W == Ws + 1 ? word_chunks<Ws + 1>(reg, p, chunks, tab) : void()), ...);
}

// Clocks nbytes whole bytes into a word-form register.
void word_feed(uint64_t* reg, const uint8_t* p, uint64_t nbytes, const BchEncoder& enc) {
  const uint64_t chunks = nbytes / 8;
  if (chunks != 0)
    word_chunks_dispatch(enc.reg_words, reg, p, chunks, enc.fast.get(),
                         std::make_integer_sequence<int, kBchMaxParityWords>{});
  for (uint64_t i = chunks * 8; i < nbytes; i++) word_byte_step(reg, p[i], enc);
}

// The eight chunk tables: table 7 is the byte table in word form; table k is
// table k+1 times x^8 mod g, i.e. one byte step with input 0.
bool build_fast_tables(BchEncoder& enc) {
  const int W = (enc.parity_bits + 63) / 64, P = enc.reg_bytes;
  enc.reg_words = W;
  bytes_to_words(enc.gen, P, enc.gen_words, W);
  enc.fast.reset(new (std::nothrow) uint64_t[8 * 256 * static_cast<size_t>(W)]);
  if (!enc.fast) return false;
  uint64_t row[kBchMaxParityWords];
  for (unsigned v = 0; v < 256; v++) {
    bytes_to_words(enc.table.get() + v * P, P, row, W);
    for (int w = 0; w < W; w++) *fast_entry(enc.fast.get(), W, 7, w, v) = row[w];
  }
  for (unsigned v = 0; v < 256; v++) {  // table 7 complete: byte steps may use it
    for (int w = 0; w < W; w++) row[w] = *fast_entry(enc.fast.get(), W, 7, w, v);
    for (int k = 6; k >= 0; k--) {
      word_byte_step(row, 0, enc);
      for (int w = 0; w < W; w++) *fast_entry(enc.fast.get(), W, k, w, v) = row[w];
    }
  }
  return true;
}

// reg = D(x) x^r mod g for len data bytes: folded with carry-less products
// where the CPU allows (remainder_clmul.cpp), else through the chunk tables.
void data_remainder(const uint8_t* data, uint64_t len, const BchEncoder& enc, uint64_t* reg) {
  const bch_fold::FoldPath path = bch_fold::pick(enc, len);
  if (path != bch_fold::FoldPath::kTables && bch_fold::data_remainder_on(path, data, len, enc, reg))
    return;
  for (int i = 0; i < enc.reg_words; i++) reg[i] = 0;
  word_feed(reg, data, len, enc);
}

// The r parity bits in word form, pad bits cleared.
void parity_words(const uint8_t* parity, const BchEncoder& enc, uint64_t* out) {
  const int r = enc.parity_bits, W = enc.reg_words;
  for (int w = 0; w < W; w++) {
    const int bytes = r / 8 - 8 * w;  // whole parity bytes in this word
    uint64_t v = 0;
    if (bytes >= 8) {
      v = load_be64(parity + 8 * w);
    } else {
      for (int j = 0; j < bytes; j++) v |= static_cast<uint64_t>(parity[8 * w + j]) << (56 - 8 * j);
      if (bytes >= 0 && r % 8 != 0) {
        const unsigned pad = 8 - r % 8;
        v |= static_cast<uint64_t>((parity[r / 8] >> pad) << pad) << (56 - 8 * bytes);
      }
    }
    out[w] = v;
  }
}

// Whether the r parity bits (pad bits ignored) equal the word-form register.
bool parity_matches(const uint64_t* reg, const uint8_t* parity, const BchEncoder& enc) {
  uint64_t par[kBchMaxParityWords];
  parity_words(parity, enc, par);
  uint64_t diff = 0;
  for (int w = 0; w < enc.reg_words; w++) diff |= par[w] ^ reg[w];
  return diff == 0;
}

// Parity of len data bytes into P bytes of out, through the word form.
void encode_parity(const uint8_t* data, uint64_t len, const BchEncoder& enc, uint8_t* parity) {
  uint64_t reg[kBchMaxParityWords] = {};
  data_remainder(data, len, enc, reg);
  words_to_bytes(reg, parity, enc.reg_bytes);
}

// bch_remainder_words for an encoder without word tables: the byte form,
// converted. Kept out of line so that the word path carries no byte buffer.
__attribute__((noinline)) void byte_remainder_as_words(const uint8_t* data, uint64_t len,
                                                       const uint8_t* parity,
                                                       const BchEncoder& enc, uint64_t* reg) {
  uint8_t bytes[kBchMaxParityBytes];
  bch_remainder(data, len, parity, enc, bytes);
  bytes_to_words(bytes, enc.reg_bytes, reg, (enc.parity_bits + 63) / 64);
}

// bch_encode_payload with the code's encoder, or one built for the call
// when encoder is null.
uint64_t encode_payload(const uint8_t* src, uint64_t L, const BchCode& code,
                        const BchEncoder* encoder, uint8_t* dst) {
  const uint64_t P = static_cast<uint64_t>(parity_bytes(code));
  if (L == 0) {
    std::memset(dst, 0, P);
    return P;
  }
  if (accel_should_offer_encode(L, code.t)) {
    const AccelHooks* hooks = accel_hooks();
    if (hooks->accel_encode_payload != nullptr) {
      const uint64_t done = hooks->accel_encode_payload(src, L, code, dst);
      if (done != 0) return done;
    }
  }
  const uint64_t k = bch_block_data_bytes(code);
  std::unique_ptr<BchEncoder> own;
  if (encoder == nullptr && k != 0) {
    own = bch_encoder_new(code);
    encoder = own.get();
  }
  if (encoder == nullptr || k == 0) return 0;
  uint64_t in = 0, out = 0;
  while (in < L) {
    const uint64_t len = L - in < k ? L - in : k;
    std::memcpy(dst + out, src + in, len);
    encode_parity(src + in, len, *encoder, dst + out + len);
    in += len;
    out += len + P;
  }
  return out;
}

}  // namespace

/**
 * bch_block_data_bytes - data bytes k of a full block
 *
 * k = floor((n - r) / 8), so that 8k + r <= n. The table's smallest k is 14.
 */
uint32_t bch_block_data_bytes(const BchCode& code) {
  return (code.n - code.parity_bits) / 8;
}

/**
 * bch_block_stored_size - stored bytes of a block of @len data bytes: len + P
 */
uint64_t bch_block_stored_size(uint64_t len, const BchCode& code) {
  return len + static_cast<uint64_t>(parity_bytes(code));
}

/**
 * bch_encoded_size - size of the BCH layer of an @L-byte payload
 *
 * P for an empty payload (one parity-only block), else L + P * ceil(L / k).
 * kSizeOverflow when that does not fit in 64 bits.
 */
uint64_t bch_encoded_size(uint64_t L, const BchCode& code) {
  const uint64_t P = static_cast<uint64_t>(parity_bytes(code));
  if (L == 0) return P;
  const uint64_t k = bch_block_data_bytes(code);
  if (k == 0) return kSizeOverflow;
  const uint64_t blocks = L / k + (L % k != 0);
  uint64_t parity, total;
  if (__builtin_mul_overflow(blocks, P, &parity) || __builtin_add_overflow(L, parity, &total))
    return kSizeOverflow;
  return total;
}

/**
 * bch_encoder_new - build the LFSR context of a code
 * @code: a row of the code table
 *
 * Unpacks the generator, fills the 256-row byte table by bit steps and
 * derives the word-form chunk tables from it. Null when memory runs out or
 * the row does not describe a table generator (r outside 1..704, slice
 * outside bch_generator_table).
 */
std::unique_ptr<BchEncoder> bch_encoder_new(const BchCode& code) {
  if (!code_is_usable(code)) return nullptr;
  std::unique_ptr<BchEncoder> enc(new (std::nothrow) BchEncoder);
  if (!enc) return nullptr;
  const int P = parity_bytes(code);
  enc->parity_bits = code.parity_bits;
  enc->reg_bytes = P;
  enc->table.reset(new (std::nothrow) uint8_t[256 * static_cast<size_t>(P)]);
  if (!enc->table) return nullptr;
  unpack_generator(code, enc->gen);
  // Rows of single bits by bit steps; the rest by linearity (a row is
  // v * x^r mod g), as the xor of the row without v's lowest bit and that
  // bit's row.
  uint8_t* table = enc->table.get();
  std::memset(table, 0, static_cast<size_t>(P));
  for (int v = 1; v < 256; v++) {
    uint8_t* row = table + v * P;
    const int low = v & -v;
    if (low == v) {
      std::memset(row, 0, static_cast<size_t>(P));
      for (int b = 7; b >= 0; b--) bch_lfsr_bit(row, (v >> b) & 1, enc->gen, P);
    } else {
      const uint8_t *a = table + (v - low) * P, *c = table + low * P;
      for (int i = 0; i < P; i++) row[i] = a[i] ^ c[i];
    }
  }
  if (!build_fast_tables(*enc) || !bch_fold::build(*enc)) return nullptr;
  return enc;
}

/**
 * bch_lfsr_bit - clock one bit into the byte-form register
 * @reg: P bytes, changed in place
 * @bit: 0 or 1
 * @gen: generator g_(r-1)..g_0, MSB first, zero padded
 * @P: register bytes
 *
 * Shifts left by one; xors gen in when the bit shifted out differs from @bit.
 */
void bch_lfsr_bit(uint8_t* reg, int bit, const uint8_t* gen, int P) {
  const int out = reg[0] >> 7;
  for (int i = 0; i + 1 < P; i++) reg[i] = static_cast<uint8_t>((reg[i] << 1) | (reg[i + 1] >> 7));
  reg[P - 1] = static_cast<uint8_t>(reg[P - 1] << 1);
  if (out != bit)
    for (int i = 0; i < P; i++) reg[i] ^= gen[i];
}

/**
 * bch_lfsr_byte - clock eight bits, MSB first, into the byte-form register
 *
 * One lookup in encoder.table; equal to eight bch_lfsr_bit steps.
 */
void bch_lfsr_byte(uint8_t* reg, uint8_t byte, const BchEncoder& encoder) {
  const int P = encoder.reg_bytes;
  const uint8_t* row = encoder.table.get() + (byte ^ reg[0]) * P;
  for (int i = 0; i + 1 < P; i++) reg[i] = reg[i + 1] ^ row[i];
  reg[P - 1] = row[P - 1];
}

/**
 * bch_remainder_words - codeword remainder of a block, word form
 * @data, @len: the data bytes
 * @parity: the parity bytes; only the first r bits are clocked
 * @encoder: the code's context; without fast tables the byte form is used
 * @reg: out, ceil(r / 64) words
 */
void bch_remainder_words(const uint8_t* data, uint64_t len, const uint8_t* parity,
                         const BchEncoder& encoder, uint64_t* reg) {
  const int r = encoder.parity_bits;
  if (!encoder.fast) {
    byte_remainder_as_words(data, len, parity, encoder, reg);
    return;
  }
  data_remainder(data, len, encoder, reg);
  // A codeword's parity is the register after its data: then the remainder
  // is zero without clocking the parity in (the common case, a clean block).
  if (parity_matches(reg, parity, encoder)) {
    for (int i = 0; i < encoder.reg_words; i++) reg[i] = 0;
    return;
  }
  word_feed(reg, parity, static_cast<uint64_t>(r / 8), encoder);
  for (int b = 0; b < r % 8; b++) word_bit_step(reg, (parity[r / 8] >> (7 - b)) & 1, encoder);
}

/**
 * bch_residue_words - the block polynomial modulo g, word form
 * @data, @len: the data bytes
 * @parity: the parity bytes; pad bits are ignored
 * @encoder: the code's context
 * @reg: out, ceil(r / 64) words, the coefficient of x^(r-1) in bit 63 of
 *       word 0 and zeros below x^0
 *
 * v(x) mod g = (D(x) x^r mod g) + parity(x): the data remainder plus the
 * parity bits, with no parity byte clocked through the tables. Zero exactly
 * when the block is a codeword. Returns false (reg untouched) for an
 * encoder without word tables.
 */
bool bch_residue_words(const uint8_t* data, uint64_t len, const uint8_t* parity,
                       const BchEncoder& encoder, uint64_t* reg) {
  if (!encoder.fast) return false;
  uint64_t par[kBchMaxParityWords];
  data_remainder(data, len, encoder, reg);
  parity_words(parity, encoder, par);
  for (int w = 0; w < encoder.reg_words; w++) reg[w] ^= par[w];
  return true;
}

/**
 * bch_codeword_mask - which of a run of stored blocks are codewords
 * @blocks: count stored blocks back to back, size bytes each (len data
 *          bytes, then the parity bytes; pad bits are ignored)
 * @count: 0..32
 * @codec: the context of their code
 *
 * Bit k of the result is set when block k is a codeword, the test every
 * block decode starts with. Where the CPU has the kernel, the blocks' whole
 * stored bits are folded side by side: for a block of data D and parity
 * bits R, D x^r + R is a codeword exactly when the stored bits with the pad
 * cleared, (D x^r + R) x^pad, are a multiple of g (g has no factor x).
 * Elsewhere each block takes the residue of a decode. Returns 0 for a size
 * that does not fit the code or a count out of range.
 */
uint32_t bch_codeword_mask(const uint8_t* blocks, uint64_t size, uint64_t len, int count,
                           const BchCodec& codec) {
  const BchEncoder& enc = *codec.encoder;
  const int r = enc.parity_bits, P = enc.reg_bytes;
  if (count < 0 || count > 32 || size != len + static_cast<uint64_t>(P) ||
      len > bch_block_data_bytes(codec.code))
    return 0;
  uint32_t mask = 0;
  const bch_fold::FoldPath path = bch_fold::pick(enc, size);
  if (bch_fold::multiples_on(path, blocks, size, size, 8 * P - r, count, enc, &mask)) return mask;
  for (int k = 0; k < count; k++)
    if (bch_is_codeword(blocks + static_cast<uint64_t>(k) * size, len, enc)) mask |= uint32_t{1} << k;
  return mask;
}

/**
 * bch_remainder - codeword remainder of a block
 * @data, @len: the data bytes
 * @parity: the parity bytes; the first r bits are clocked after the data,
 *          the pad bits of the last byte are not
 * @encoder: the code's context
 * @out: P bytes; all zero exactly when the block is a codeword
 */
void bch_remainder(const uint8_t* data, uint64_t len, const uint8_t* parity,
                   const BchEncoder& encoder, uint8_t* out) {
  const int r = encoder.parity_bits, P = encoder.reg_bytes;
  if (encoder.fast) {
    uint64_t reg[kBchMaxParityWords];
    bch_remainder_words(data, len, parity, encoder, reg);
    words_to_bytes(reg, out, P);
    return;
  }
  std::memset(out, 0, static_cast<size_t>(P));
  for (uint64_t i = 0; i < len; i++) bch_lfsr_byte(out, data[i], encoder);
  for (int i = 0; i < r / 8; i++) bch_lfsr_byte(out, parity[i], encoder);
  for (int b = 0; b < r % 8; b++) bch_lfsr_bit(out, (parity[r / 8] >> (7 - b)) & 1, encoder.gen, P);
}

/**
 * bch_is_codeword - whether the remainder of a stored block is zero
 * @block: len data bytes, then the parity bytes
 * @len: data bytes
 * @encoder: the code's context
 */
bool bch_is_codeword(const uint8_t* block, uint64_t len, const BchEncoder& encoder) {
  uint64_t reg[kBchMaxParityWords];
  // The residue where the encoder has word tables: no parity byte clocked.
  if (!bch_residue_words(block, len, block + len, encoder, reg))
    bch_remainder_words(block, len, block + len, encoder, reg);
  return bch_remainder_is_zero(reg, (encoder.parity_bits + 63) / 64);
}

/**
 * bch_encode_block - one systematic codeword
 * @data, @len: the data bytes (at most k for a decodable block)
 * @encoder: the code's LFSR context (or @code: the row, whose encoder is
 *           built for this call)
 * @out: len + P bytes: the data, then the parity with zero pad bits
 *
 * The code form returns 0, or -1 when the encoder cannot be built (out
 * untouched). @out may be @data itself.
 */
void bch_encode_block(const uint8_t* data, uint64_t len, const BchEncoder& encoder,
                      uint8_t* out) {
  uint8_t parity[kBchMaxParityBytes];
  encode_parity(data, len, encoder, parity);
  if (len != 0) std::memmove(out, data, len);
  std::memcpy(out + len, parity, static_cast<size_t>(encoder.reg_bytes));
}

int bch_encode_block(const uint8_t* data, uint64_t len, const BchCode& code, uint8_t* out) {
  const std::unique_ptr<BchEncoder> enc = bch_encoder_new(code);
  if (!enc) return -1;
  bch_encode_block(data, len, *enc, out);
  return 0;
}

/**
 * bch_encode_payload - the BCH layer of a whole payload
 * @src, @L: the payload
 * @code: the code row, whose encoder is built for the call (or @codec: the
 *        context whose encoder is used)
 * @dst: bch_encoded_size(L, code) bytes; must not overlap @src
 *
 * Blocks of k data bytes, the last one shorter; an empty payload is one block
 * of P zero parity bytes. A non-empty payload is first offered to the
 * accelerator when accel_should_offer_encode says so; a nonzero length from
 * it is returned as is. Returns the bytes written, or 0 when the encoder
 * cannot be built (nothing written).
 */
uint64_t bch_encode_payload(const uint8_t* src, uint64_t L, const BchCode& code, uint8_t* dst) {
  return encode_payload(src, L, code, nullptr, dst);
}

uint64_t bch_encode_payload(const uint8_t* src, uint64_t L, const BchCodec& codec, uint8_t* dst) {
  return encode_payload(src, L, codec.code, codec.encoder.get(), dst);
}
