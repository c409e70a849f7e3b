// Stored payload layers: the Reed-Solomon outer layer over GF(256) and the
// integrity checks every candidate payload must pass (CRC-16, lzip
// decompression, SHA-256). Nothing here prints; results are return values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// ---- Reed-Solomon outer layer ----------------------------------------------
//
// Codeword layout: a 255-byte working block W holds the chunk's n data bytes,
// then a zero fill up to K = 255 - p, then the p parity bytes. The fill sits
// between data and parity (not in front of the data as in the usual
// shortening), so a short last chunk is coded as if zeros followed its data.
// W[i] is the coefficient of x^(254 - i); g(x) has the roots alpha^0..alpha^(p-1).

extern uint8_t gf256_exp[510];
extern uint8_t gf256_log[256];
void rs_init_tables();

// 8 * rs_level for 0..4, -1 above.
int rs_parity_symbols(unsigned rs_level);
// Layer size of len inner bytes; 0 for odd p or p > 32; kRsSizeOverflow when
// the size does not fit in 64 bits.
inline constexpr uint64_t kRsSizeOverflow = UINT64_MAX;
uint64_t rs_encoded_size(uint64_t len, int p);

// One stored codeword (data_len data bytes then p parity bytes) into dst.
// 0 with *corrected = bytes changed; -1 with dst and *corrected untouched.
int rs_decode_codeword(const uint8_t* src, uint64_t src_len, uint64_t data_len, unsigned p,
                       uint8_t* dst, int* corrected);
// Per-codeword outcome of a whole layer, for damage reports.
struct RsTally {
  uint64_t codewords = 0;
  uint64_t corrected = 0;  // codewords in which at least one symbol was fixed
  uint64_t failed = 0;     // codewords beyond repair
};
// The whole layer into data_len bytes at dst; 0 with the total, or -1. With a
// tally every codeword is visited: one beyond repair leaves its data bytes at
// dst as stored and the call still returns -1 at the end. Without one the
// call stops at the first such codeword.
int rs_decode_stream(const uint8_t* src, uint64_t src_len, uint64_t data_len, int p,
                     uint8_t* dst, int* corrected, RsTally* tally = nullptr);

// ---- CRC-16/CCITT-FALSE --------------------------------------------------------
//
// Polynomial 0x1021, initial 0xFFFF, not reflected, no final xor.

uint16_t crc16_ccitt(std::span<const uint8_t> data);
// The raw register update from an arbitrary start value (crc16_ccitt is
// crc16_update(0xFFFF, data)).
uint16_t crc16_update(uint16_t crc, std::span<const uint8_t> data);
// The same register by the plain one-byte table method; the reference the
// fast paths of crc16_update are checked and measured against.
uint16_t crc16_update_bytewise(uint16_t crc, std::span<const uint8_t> data);
// The register after `count` further zero bytes, in O(log count). Together
// with linearity this gives the CRC of a payload with one region replaced:
// crc(new) = crc(old) ^ crc16_zero_advance(crc16_update(0, old_region ^ new_region),
//                                          bytes after the region).
uint16_t crc16_zero_advance(uint16_t crc, uint64_t count);

// ---- SHA-256 and lzip ------------------------------------------------------

void sha256_digest(std::span<const uint8_t> data, uint8_t out[32]);

// Growable output buffer of the decompressor: capacity starts at 4096 and
// doubles. Growth failure throws std::bad_alloc (the fatal out-of-memory path).
struct ByteBuffer {
  std::vector<uint8_t> data;  // holds `length` bytes; reserved to exactly `capacity`
  uint64_t length = 0;
  uint64_t capacity = 0;
};
void byte_buffer_append(ByteBuffer& buf, const uint8_t* bytes, uint64_t n);

// Decodes a complete lzip stream held in memory; nullopt on any failure,
// including output that would grow past max_output bytes.
std::optional<std::vector<uint8_t>> lzip_decompress(std::span<const uint8_t> input,
                                                    uint64_t max_output = UINT64_MAX);

// The file data of a candidate payload when its SHA-256 matches: the payload
// itself (compression 0) or its decompressed bytes. nullopt otherwise. A
// compressed payload that decompresses to more than max_output bytes is
// rejected as soon as it passes that size: a small stream cannot make the
// tool fill memory with data that cannot be the file.
std::optional<std::vector<uint8_t>> verify_candidate(std::span<const uint8_t> payload,
                                                     int compression, const uint8_t sha256[32],
                                                     uint64_t max_output = UINT64_MAX);
