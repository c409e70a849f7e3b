// Test-archive writer: builds KODR and QURN archives in memory, with every
// layer (lzip, CRC-16, BCH, Reed-Solomon, SHA-256, header CRC-32) computed
// correctly unless a field is overridden, plus named damage for tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "payload/stored_entry.h"

enum class ArchiveFormat { kodr, qurn };

// A bit of the BCH layer to flip before the Reed-Solomon layer is applied:
// position `bit` of block `block`, in the codec's numbering (bit 7 - p % 8 of
// block byte p / 8, data bytes then parity bytes).
struct BchBitFlip {
  uint64_t block = 0;
  uint64_t bit = 0;
};

// A stored byte to change after every layer is applied: byte `offset` of the
// entry's stored bytes is xored with `mask`.
struct StoredByteDamage {
  uint64_t offset = 0;
  uint8_t mask = 0xff;
};

struct WriterEntry {
  std::string path;
  bool is_dir = false;
  std::vector<uint8_t> data;  // file data (ignored for directories)
  int compression = 0;        // lzip level 1..9; kept only when strictly shorter
  int rs_level = 0;           // KODR only: 0..4
  uint16_t bch_code = 0;      // 0: no BCH layer
  uint32_t mode = 0644;
  uint64_t mtime = 0;

  // Damage applied while building the stored bytes.
  std::vector<BchBitFlip> bch_flips;
  std::vector<StoredByteDamage> stored_damage;

  // Header overrides for malformed archives; unset fields are computed.
  std::optional<uint8_t> compression_field;
  std::optional<uint8_t> rs_level_field;  // KODR byte 3
  std::optional<uint8_t> flags_field;
  std::optional<uint16_t> bch_code_field;
  std::optional<uint64_t> file_size_field;
  std::optional<uint64_t> stored_size_field;  // header value only; bytes unchanged
  std::optional<uint64_t> payload_size_field;
  std::optional<uint16_t> crc16_field;
  std::optional<std::array<uint8_t, 32>> sha256_field;
  std::optional<uint16_t> path_len_field;
  bool bad_header_crc = false;  // store header_crc xor 1
  // Header bytes to change after header_crc is computed (offset within the
  // entry header, path bytes following it: offset header size + i is path byte i).
  std::vector<StoredByteDamage> header_damage;
  // Replaces the stored bytes entirely (after every layer and damage).
  std::optional<std::vector<uint8_t>> stored_override;
};

// What the writer is asked to build: the format, the entries and the damage
// to apply to the finished file.
struct ArchivePlan {
  ArchiveFormat format = ArchiveFormat::qurn;
  std::optional<uint8_t> version;  // default 1 (KODR) or 5 (QURN)
  std::optional<std::array<uint8_t, 4>> magic;
  uint32_t aux = 0;
  std::vector<WriterEntry> entries;
  bool end_marker = true;
  std::vector<uint8_t> trailing;  // bytes after the end marker
  uint64_t cut_bytes = 0;         // remove this many bytes from the end
};

// What the writer computed for one entry, for tests that check sizes.
struct WrittenEntry {
  uint64_t header_offset = 0;
  uint64_t stored_offset = 0;  // file position of the first stored byte
  uint64_t stored_size = 0;
  uint64_t payload_size = 0;
  int compression = 0;  // the field as written
  std::vector<uint8_t> payload;  // bytes covered by the CRC-16
};

// The entry's header fields as the engine takes them: what the writer
// computed, with the sha256, payload_size and crc16 overrides applied; offset
// is that of the stored bytes in the written archive.
StoredEntry stored_entry_of(const WriterEntry& entry, const WrittenEntry& written);

std::vector<uint8_t> write_archive(const ArchivePlan& plan,
                                   std::vector<WrittenEntry>* written = nullptr);
// Writes the archive to a file; false on an I/O error.
bool write_archive_file(const std::string& path, const ArchivePlan& plan,
                        std::vector<WrittenEntry>* written = nullptr);

// The Reed-Solomon layer by the parity rule (data, zero fill, then parity),
// p = 8 * rs_level parity bytes per codeword of up to 255 - p data bytes.
std::vector<uint8_t> rs_encode_stream(const std::vector<uint8_t>& inner, int p);

// lzip stream of data at the given level (1..9) through lzlib's compressor.
std::vector<uint8_t> lzip_compress(const std::vector<uint8_t>& data, int level);

// n pseudo-random bytes, the same for the same seed (std::mt19937, one byte
// per draw): the data of test and benchmark fixtures.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
