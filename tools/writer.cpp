// Test-archive writer. An entry's stored bytes are built from the inside out:
// SHA-256 of the data, optional lzip (kept only when strictly shorter), the
// CRC-16 of the payload, the BCH layer with its bit flips, the Reed-Solomon
// layer (KODR only), then byte damage and an optional wholesale override.
// Header fields are computed from what was built unless a test overrides
// them. A plan that cannot be built (unknown BCH code, out-of-range level,
// damage outside the stored bytes) throws std::invalid_argument.
#include "tools/writer.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include "archive/archive.h"
#include "bch/bch.h"
#include "payload/payload.h"

namespace {

// Builds the whole archive as one byte vector. write_archive emits a 16-byte file header, then the
// header, path and stored bytes of each entry, then the end marker and trailing bytes, and last
// cuts the tail. For each entry, build_entry must run before entry_header, which takes sizes,
// flags and checksums from the BuiltEntry. The results reach the caller as WrittenEntry records,
// which stored_entry_of combines with the matching WriterEntry. Integers are written low byte
// first through the put helpers.
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// p must have room for four bytes. 0x11223344 is stored as 44 33 22 11.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Everything the header needs, before overrides.
struct BuiltEntry {
  // The lzip stream if it was kept, otherwise the file data; empty for a directory.
  std::vector<uint8_t> payload;
  // The payload after the BCH and Reed-Solomon layers, damage and override: the bytes that go into
  // the archive.
  std::vector<uint8_t> stored;
  std::array<uint8_t, 32> sha256{};
  uint8_t compression = 0;
  uint8_t flags = 0;
  uint16_t bch_code = 0;
  uint16_t crc16 = 0;
};

// Flips bits of the BCH layer; block b starts after the stored bytes of
// blocks 0..b-1, all full (k + P) except possibly the last.
// A flip outside the layer names the entry, the flip and what the entry has.
void apply_bch_flips(std::vector<uint8_t>& layer, uint64_t payload_size, const BchCode& code,
                     const WriterEntry& e) {
  const uint64_t k = bch_block_data_bytes(code);
  const uint64_t P = bch_block_stored_size(0, code);
  // Rounds up, and an empty payload still counts as one block made of parity alone. With k = 100,
  // a payload of 250 bytes gives 349 / 100 = 3 blocks.
  const uint64_t blocks = payload_size == 0 ? 1 : (payload_size + k - 1) / k;
  for (const BchBitFlip& flip : e.bch_flips) {
    const std::string where = e.path + ": bch flip " + std::to_string(flip.block) + ":" +
                              std::to_string(flip.bit) + ": ";
    if (flip.block >= blocks)
      throw std::invalid_argument(where + "no such block (the entry has " +
                                  std::to_string(blocks) + (blocks == 1 ? " block)" : " blocks)"));
    // The last block may be short: with k = 100 and 250 payload bytes, block 2 has 50. The
    // subtraction cannot wrap because the block number was checked first.
    const uint64_t data_len =
        payload_size == 0 ? 0 : std::min(k, payload_size - flip.block * k);
    if (flip.bit >= 8 * (data_len + P))
      throw std::invalid_argument(where + "bit beyond block (block " + std::to_string(flip.block) +
                                  " has " + std::to_string(8 * (data_len + P)) + " bits)");
    // Only the last block can be short, so each earlier one takes k + P bytes. Bits count from the
    // top of a byte: bit 17 of block 0 is byte 2, mask 0x40.
    const uint64_t byte = flip.block * (k + P) + flip.bit / 8;
    layer[byte] ^= static_cast<uint8_t>(0x80u >> (flip.bit % 8));
  }
}

std::vector<uint8_t> bch_layer(const BuiltEntry& built, const WriterEntry& e) {
  const BchCode* code = bch_code_find(e.bch_code);
  if (!code) throw std::invalid_argument("unknown BCH code id");
  const uint64_t L = built.payload.size();
  std::vector<uint8_t> layer(bch_encoded_size(L, *code));
  // The layer is sized in advance, so an encoder result of another length means failure. Flips
  // come afterwards, which leaves the parity that of the undamaged payload.
  if (bch_encode_payload(built.payload.data(), L, *code, layer.data()) != layer.size())
    throw std::runtime_error("BCH encoding failed");
  apply_bch_flips(layer, L, *code, e);
  return layer;
}

// Checks the plan before doing any work, then applies the layers from the inside out. Each step
// reads the result of the one before, so their order defines the format.
BuiltEntry build_file(const WriterEntry& e, ArchiveFormat format) {
  if (e.compression < 0 || e.compression > 9) throw std::invalid_argument("compression 0..9");
  if (e.rs_level < 0 || e.rs_level > 4) throw std::invalid_argument("rs_level 0..4");
  if (e.rs_level > 0 && format == ArchiveFormat::qurn)
    throw std::invalid_argument("QURN entries have no Reed-Solomon layer");
  if (e.bch_code == 0 && !e.bch_flips.empty())
    throw std::invalid_argument("bch flips need a BCH layer");

  BuiltEntry built;
  sha256_digest(e.data, built.sha256.data());
  built.payload = e.data;
  if (e.compression > 0) {
    std::vector<uint8_t> lz = lzip_compress(e.data, e.compression);
    // A stream of equal length is dropped too. The level then stays 0, so the header describes
    // uncompressed data.
    if (lz.size() < e.data.size()) {
      built.payload = std::move(lz);
      built.compression = static_cast<uint8_t>(e.compression);
    }
  }
  // Taken after the choice of payload and before the BCH layer, so it covers the compressed bytes
  // if those were kept and is not affected by flips or damage.
  built.crc16 = crc16_ccitt(built.payload);
  std::vector<uint8_t> inner = built.payload;
  if (e.bch_code != 0) {
    inner = bch_layer(built, e);
    built.flags = kFlagBch;
    built.bch_code = e.bch_code;
  }
  // Each level adds 8 parity bytes per codeword: level 2 means 16 parity bytes for up to 239 data
  // bytes. The parity is computed over the flipped BCH layer, so this layer is consistent with the
  // flips.
  built.stored = e.rs_level > 0 ? rs_encode_stream(inner, 8 * e.rs_level) : std::move(inner);
  return built;
}

BuiltEntry build_entry(const WriterEntry& e, ArchiveFormat format) {
  BuiltEntry built;
  // A directory gets only its flag. Its stored bytes are empty, so any stored_damage on it throws
  // below.
  if (e.is_dir) built.flags = kFlagDirectory;
  else built = build_file(e, format);
  for (const StoredByteDamage& d : e.stored_damage) {
    if (d.offset >= built.stored.size()) throw std::invalid_argument("damage beyond stored bytes");
    built.stored[d.offset] ^= d.mask;
  }
  // Comes after the damage, whose offsets are still checked against the built bytes. The header's
  // default stored size is that of the replacement.
  if (e.stored_override) built.stored = *e.stored_override;
  return built;
}

// The entry header with overrides applied and its CRC-32 last.
std::vector<uint8_t> entry_header(const WriterEntry& e, const BuiltEntry& b, ArchiveFormat format) {
  const bool kodr = format == ArchiveFormat::kodr;
  std::vector<uint8_t> h(kodr ? kKodrEntryHeaderSize : kQurnEntryHeaderSize, 0);
  // An overridden length field does not depend on the path's size, so the limit of the 16-bit
  // field applies only to the computed one.
  if (!e.path_len_field && e.path.size() > 65535) throw std::invalid_argument("path too long");
  const uint16_t bch = e.bch_code_field.value_or(b.bch_code);
  put_u16(&h[0], e.path_len_field.value_or(static_cast<uint16_t>(e.path.size())));
  h[2] = e.compression_field.value_or(b.compression);
  h[4] = e.flags_field.value_or(b.flags);
  put_u64(&h[6], e.file_size_field.value_or(e.is_dir ? 0 : e.data.size()));
  put_u64(&h[14], e.stored_size_field.value_or(b.stored.size()));
  put_u64(&h[22], e.payload_size_field.value_or(b.payload.size()));
  const std::array<uint8_t, 32> sha = e.sha256_field.value_or(b.sha256);
  std::copy(sha.begin(), sha.end(), h.begin() + 30);
  put_u32(&h[62], e.mode);
  put_u64(&h[66], e.mtime);
  const uint16_t crc16 = e.crc16_field.value_or(b.crc16);
  if (kodr) {
    h[3] = e.rs_level_field.value_or(static_cast<uint8_t>(e.is_dir ? 0 : e.rs_level));
    put_u16(&h[74], bch);
    put_u16(&h[76], crc16);
  } else {
    // QURN splits the BCH id: 0x0123 puts 0x23 in byte 3 and 0x01 in byte 5. KODR uses byte 3 for
    // the Reed-Solomon level, so rs_level_field has no effect here.
    h[3] = static_cast<uint8_t>(bch);
    h[5] = static_cast<uint8_t>(bch >> 8);
    put_u16(&h[74], crc16);
  }
  const size_t crc_at = h.size() - 4;
  // Covers all header bytes before the CRC itself, overrides included, so an overridden field
  // still has a matching CRC. bad_header_crc flips one bit to make it differ.
  uint32_t header_crc = crc32(h.data(), crc_at);
  if (e.bad_header_crc) header_crc ^= 1;
  put_u32(&h[crc_at], header_crc);
  return h;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::vector<uint8_t> write_archive(const ArchivePlan& plan, std::vector<WrittenEntry>* written) {
  const bool kodr = plan.format == ArchiveFormat::kodr;
  // Bytes not set below stay zero: byte 5 and bytes 10 to 15.
  std::vector<uint8_t> out(16, 0);
  const uint32_t magic = kodr ? kKodrMagic : kQurnMagic;
  if (plan.magic) std::copy(plan.magic->begin(), plan.magic->end(), out.begin());
  else put_u32(&out[0], magic);
  out[4] = plan.version.value_or(kodr ? 1 : 5);
  put_u32(&out[6], plan.aux);
  if (written) written->clear();

  for (const WriterEntry& e : plan.entries) {
    const BuiltEntry built = build_entry(e, plan.format);
    WrittenEntry w;
    w.header_offset = out.size();
    append(out, entry_header(e, built, plan.format));
    out.insert(out.end(), e.path.begin(), e.path.end());
    for (const StoredByteDamage& d : e.header_damage) {
      // Only the header and path have been appended at this point, so this is the limit for
      // offset. The loop must stay ahead of the append of the stored bytes.
      if (d.offset >= out.size() - w.header_offset)
        throw std::invalid_argument("damage beyond header and path");
      out[w.header_offset + d.offset] ^= d.mask;
    }
    w.stored_offset = out.size();
    append(out, built.stored);
    if (written) {
      w.stored_size = built.stored.size();
      w.payload_size = built.payload.size();
      w.compression = e.compression_field.value_or(built.compression);
      w.payload = built.payload;
      written->push_back(std::move(w));
    }
  }
  // Two zero bytes, in the place where another entry would have its path length.
  if (plan.end_marker) out.insert(out.end(), 2, 0);
  append(out, plan.trailing);
  // Clamped to the archive size, so a larger cut leaves an empty archive instead of wrapping
  // around.
  out.resize(out.size() - std::min<uint64_t>(plan.cut_bytes, out.size()));
  return out;
}

bool write_archive_file(const std::string& path, const ArchivePlan& plan,
                        std::vector<WrittenEntry>* written) {
  // Built before the file is opened, so a plan that throws leaves an existing file at path
  // untouched.
  const std::vector<uint8_t> bytes = write_archive(plan, written);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write. Its result counts
  // because buffered data may only fail to reach the disk then.
  return std::fclose(f) == 0 && wrote;
}

// written must be the record write_archive made for this entry. Its compression already includes
// an override, while stored_size is the real byte count even when stored_size_field is set.
StoredEntry stored_entry_of(const WriterEntry& entry, const WrittenEntry& written) {
  StoredEntry e;
  e.compression = static_cast<uint8_t>(written.compression);
  e.rs_level = static_cast<uint8_t>(entry.rs_level);
  e.has_bch = entry.bch_code != 0;
  e.bch_code = entry.bch_code;
  e.file_size = entry.data.size();
  e.stored_size = written.stored_size;
  e.payload_size = entry.payload_size_field.value_or(written.payload_size);
  sha256_digest(entry.data, e.sha256);
  if (entry.sha256_field) std::copy(entry.sha256_field->begin(), entry.sha256_field->end(), e.sha256);
  e.crc16 = entry.crc16_field.value_or(crc16_ccitt(written.payload));
  e.offset = written.stored_offset;
  return e;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  // Keeps the low eight bits of each draw. The C++ standard fixes the output of mt19937, so a seed
  // gives the same bytes on every platform.
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}
