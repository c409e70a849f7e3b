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

#include "payload/gf256.h"

// ---- Reed-Solomon outer layer ----------------------------------------------
//
// Codeword layout: a 255-byte working block W holds the chunk's n data bytes,
// then a zero fill up to K = 255 - p, then the p parity bytes. The fill sits
// between data and parity (not in front of the data as in the usual
// shortening), so a short last chunk is coded as if zeros followed its data.
// W[i] is the coefficient of x^(254 - i); g(x) has the roots alpha^0..alpha^(p-1).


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
// Bit k set: full stored codeword k of count (at most 32; 255 bytes each,
// 255 - p data bytes then p parity bytes, back to back) is a codeword, so
// its data bytes are the decoded ones. Several are tested side by side
// where the CPU allows. 0 for a count or p out of range.
uint32_t rs_clean_codewords(const uint8_t* words, unsigned count, unsigned p);
// The same with known erasures: `erased` lists indices into the stored
// codeword (0..data_len + p - 1, no repeats) whose bytes are unreliable. A
// codeword with e errors besides them decodes when 2e + f <= p (f erasures).
// 0 with *corrected = bytes changed; -1 with dst and *corrected untouched
// (also for more than p erasures, a repeated or out-of-range index).
int rs_decode_codeword_erasures(const uint8_t* src, uint64_t src_len, uint64_t data_len,
                                unsigned p, std::span<const uint32_t> erased, uint8_t* dst,
                                int* corrected);
// The whole layer into data_len bytes at dst; 0 with the total, or -1.
int rs_decode_stream(const uint8_t* src, uint64_t src_len, uint64_t data_len, int p,
                     uint8_t* dst, int* corrected);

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

// ---- Byte sources and sinks ------------------------------------------------
//
// An entry's stored bytes come either from memory or from an open file (the
// archive descriptor, the entry's offset and length), which is read with
// pread in bounded chunks and never held whole. The file data goes either to
// memory or to a descriptor (the temporary file of the atomic write). Both are
// plain records; the functions below branch on which form is set.

struct CopySet;  // payload/copies.h
struct ByteSource {
  std::span<const uint8_t> memory;  // used when fd < 0
  int fd = -1;
  uint64_t offset = 0;  // file position of byte 0 (file form)
  uint64_t size = 0;    // bytes in the source
  int* error = nullptr;  // file form: receives errno of a failed read (0 for a short one)
  // When set, the bytes come from these copies with their erasures instead
  // (fd and memory unused), and the decoders try each copy and their vote.
  const CopySet* copies = nullptr;
  // File form: bytes from this position on are not read but taken as zeros
  // (the stored bytes of an entry that the archive cuts short).
  uint64_t readable = UINT64_MAX;
};
ByteSource source_from_memory(std::span<const uint8_t> bytes);
ByteSource source_from_file(int fd, uint64_t offset, uint64_t size);
// Copies [pos, pos + dst.size()) into dst: 0, or -1 when the range leaves the
// source or the file read fails or comes up short (errno EIO for short).
int source_read(const ByteSource& src, uint64_t pos, std::span<uint8_t> dst);

struct ByteSink {
  std::vector<uint8_t>* memory = nullptr;  // used when fd < 0; neither: bytes are dropped
  int fd = -1;
  uint64_t length = 0;  // bytes taken since the last reset
  int error = 0;        // errno of the first failed write since the last reset
  // File form: the length the data is expected to reach (0: unknown). The
  // file's blocks are then reserved a window ahead of the writes, never past
  // this length, which spares the file system a reservation per page; where
  // it cannot reserve, the writes go on without.
  uint64_t expected = 0;
  uint64_t reserved = 0;  // bytes reserved from offset 0 since the last reset
};
// Blocks reserved ahead of the writes of a file sink, at most.
inline constexpr uint64_t kSinkReserveWindow = uint64_t{32} << 20;
// Empties the sink (truncates the file) for the next candidate's file data.
void sink_reset(ByteSink& sink);
// Appends; after a failed write the sink keeps only counting (error is set).
void sink_write(ByteSink& sink, std::span<const uint8_t> bytes);
// Takes the writes back to length (at most the current one): the next write
// goes there. A file keeps its bytes beyond until they are written over.
void sink_rewind(ByteSink& sink, uint64_t length);

// ---- Streamed inner bytes ----------------------------------------------------
//
// Sequential reader of the inner bytes of one stored payload: the stored bytes
// with the Reed-Solomon layer removed codeword by codeword (or as they are
// when the layer is absent), refilled `chunk` stored bytes at a time. A seek
// restarts at the codeword that holds the new position.

// Stored bytes per refill: small enough that the chunk, the bytes decoded
// from it and the pass buffer stay in a 1 MiB L2 cache between the read and
// the checks.
inline constexpr uint64_t kStreamChunk = uint64_t{1} << 18;
// Stored bytes of every codeword but the last (which may be shorter).
inline constexpr uint64_t kRsCodewordBytes = 255;

// Per-codeword outcome of an outer layer, for damage reports.
struct RsTally {
  uint64_t codewords = 0;
  uint64_t corrected = 0;  // codewords in which at least one symbol was fixed
  uint64_t failed = 0;     // codewords beyond repair
};

struct InnerReader {
  ByteSource src;
  unsigned p = 0;           // parity symbols per codeword; 0: no outer layer
  uint64_t inner_size = 0;  // inner bytes the stored bytes decode to
  uint64_t chunk = kStreamChunk;
  uint64_t base = 0;        // inner position of buf[0]
  uint64_t filled = 0;      // inner position just past the buffered bytes
  uint64_t next = 0;        // inner position of the next byte to take
  std::vector<uint8_t> buf;     // decoded inner bytes [base, filled)
  std::vector<uint8_t> stored;  // one chunk of stored bytes (file source, outer layer)
  uint64_t corrected = 0;   // symbols corrected by the codewords decoded so far
  int failure = 0;          // kInnerReadFailed or kInnerRsFailed once a refill failed
  // Set by a caller that wants every codeword counted (kept by init): a
  // codeword beyond repair is then counted and its data bytes are passed on
  // as stored instead of failing the read.
  RsTally* tally = nullptr;
  // Set when another layer follows that can still use the bytes (several
  // copies or erasures and a BCH layer; kept by init): a codeword that
  // decodes from no copy passes its combined data bytes on, and its index
  // is recorded here (ascending, each once) instead of failing the read.
  std::vector<uint64_t>* rs_failed = nullptr;
};
inline constexpr int kInnerReadFailed = 1;
inline constexpr int kInnerRsFailed = 2;

// max_take: the largest length a take will ask for.
void inner_reader_init(InnerReader& r, const ByteSource& src, uint64_t inner_size, int p,
                       uint64_t max_take, uint64_t chunk = kStreamChunk);
void inner_reader_seek(InnerReader& r, uint64_t pos);
// The next len inner bytes, valid until the next call; null on failure (the
// range ends past inner_size, a read failed, or a codeword is beyond repair).
const uint8_t* inner_reader_take(InnerReader& r, uint64_t len);
// The inner bytes from the position on that are already buffered, read
// nothing: the takes that follow hand out these same bytes, in place, until
// they are used up. Empty after a failure.
std::span<const uint8_t> inner_reader_buffered(const InnerReader& r);

// ---- Streamed verification -----------------------------------------------------
//
// verify_candidate in pieces: the payload is fed in any split, decompressed on
// the fly when compressed, and the file data is hashed and written to a sink
// as it appears. The outcome is that of verify_candidate on the whole payload.

struct PayloadCheckState;  // decoder, digest context and scratch (integrity.cpp)
struct PayloadCheckStateFree {
  void operator()(PayloadCheckState* s) const;
};
struct PayloadCheck {
  int compression = 0;
  const uint8_t* sha256 = nullptr;
  uint64_t max_output = UINT64_MAX;
  ByteSink* sink = nullptr;
  uint64_t data_len = 0;  // file data produced so far
  bool failed = false;    // decompression failed or passed max_output
  std::unique_ptr<PayloadCheckState, PayloadCheckStateFree> state;
};
// Starts a check and resets the sink (which may be null: data only hashed).
void payload_check_start(PayloadCheck& c, int compression, const uint8_t sha256[32],
                         uint64_t max_output, ByteSink* sink);
void payload_check_feed(PayloadCheck& c, std::span<const uint8_t> payload);
// True when the payload decompressed completely and the digest matched; the
// file data is then c.data_len bytes in the sink.
bool payload_check_finish(PayloadCheck& c);

// A point of a check of an uncompressed payload (the digest state and the
// data length there), to go on from later: checks of payloads that agree up
// to that point share the hashing and writing before it.
struct PayloadDigestCopy;
struct PayloadDigestCopyFree {
  void operator()(PayloadDigestCopy* d) const;
};
struct PayloadCheckMark {
  std::unique_ptr<PayloadDigestCopy, PayloadDigestCopyFree> digest;
  uint64_t data_len = 0;
};
// False for a compressed payload (its decoder state is not kept), a failed
// check or a sink that failed a write.
bool payload_check_mark(const PayloadCheck& c, PayloadCheckMark& m);
// Puts c back at the mark, its sink cut back to the mark's length; the bytes
// fed next are those that followed the mark. False as for payload_check_mark.
bool payload_check_resume(PayloadCheck& c, const PayloadCheckMark& m);
