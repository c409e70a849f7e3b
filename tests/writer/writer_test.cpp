// The test-archive writer: archives it writes pass the scans and peel back
// layer by layer to the file data; sizes follow the layout; bit flips and
// byte damage land where they are named; lzip is kept only when shorter.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdio>
#include <random>
#include <stdexcept>

#include "archive/archive.h"
#include "archive/temp_files.h"
#include "bch/bch.h"
#include "payload/payload.h"
#include "tools/writer.h"

namespace {

using qdr_test::bytes_of;
using qdr_test::scan_bytes;
using qdr_test::ScanResult;
using qdr_test::TempFile;


// Repeats one 55-byte line and cuts it at n, which may fall inside a line. The repetition is what
// makes the text shrink under lzip, where the output of random_bytes does not.
std::vector<uint8_t> text_bytes(size_t n) {
  const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
  std::string s;
  while (s.size() < n) s += line;
  s.resize(n);
  return bytes_of(s);
}

// One entry as it lies in the archive: the parsed header and the stored_size bytes behind it, with
// every layer still on. For a directory, stored is empty.
struct ReadEntry {
  EntryHeader header;
  std::vector<uint8_t> stored;
};

// Every entry of an archive through the format's reader, as the driver reads them.
std::vector<ReadEntry> read_all(ArchiveFormat f, const std::vector<uint8_t>& bytes) {
  TempFile file(bytes);
  FILE* in = std::fopen(file.c_str(), "rb");
  std::vector<ReadEntry> out;
  // Entries begin right after the 16-byte archive header, which is skipped unchecked here;
  // scan_bytes covers it in the round-trip test.
  if (!in || fseeko(in, 16, SEEK_SET) != 0) return out;
  for (;;) {
    ReadEntry e;
    const int rc = f == ArchiveFormat::kodr ? kodr_read_entry_header(in, e.header)
                                            : qurn_read_entry_header(in, e.header);
    // Any nonzero result ends the list, whether the archive is finished or the header was refused,
    // and a short read below drops its entry. Neither is reported, so callers have to check how
    // many entries came back.
    if (rc != 0) break;
    e.stored.resize(e.header.stored_size);
    if (std::fread(e.stored.data(), 1, e.stored.size(), in) != e.stored.size()) break;
    out.push_back(std::move(e));
  }
  std::fclose(in);
  return out;
}

// The payload inside a BCH layer, after checking every block is a codeword.
std::vector<uint8_t> strip_bch(const std::vector<uint8_t>& layer, uint64_t payload_size,
                               const BchCode& code) {
  const uint64_t k = bch_block_data_bytes(code);
  // A block stored with no data bytes is nothing but parity, so this size is the parity length P
  // that every block carries, the short last one included.
  const uint64_t P = bch_block_stored_size(0, code);
  auto enc = bch_encoder_new(code);
  std::vector<uint8_t> payload;
  uint64_t at = 0;
  // The body runs at least once because an empty payload still has one block, made of parity
  // alone. With code 4, 100 bytes take blocks of 29, 29, 29 and 13 data bytes, each followed by 2
  // of parity: 108 in all.
  do {
    const uint64_t len = std::min(k, payload_size - payload.size());
    std::vector<uint8_t> rem(P);
    // The remainder is taken over data and parity together, so it is zero in all P bytes exactly
    // when the block is a codeword. Comparing whole bytes means any pad bits must not disturb it
    // either.
    bch_remainder(layer.data() + at, len, layer.data() + at + len, *enc, rem.data());
    EXPECT_EQ(rem, std::vector<uint8_t>(P, 0)) << "block at " << at;
    payload.insert(payload.end(), layer.begin() + static_cast<long>(at),
                   layer.begin() + static_cast<long>(at + len));
    at += len + P;
  } while (payload.size() < payload_size);
  // The blocks must use up the layer exactly; bytes left over would mean that writer and reader
  // disagree about the layout.
  EXPECT_EQ(at, layer.size());
  return payload;
}

// Peels the stored bytes of one entry back to the file data, checking every
// layer on the way.
std::vector<uint8_t> peel(const ReadEntry& e) {
  // The layers come off in the reverse of the order they were put on: outer layer, BCH layer,
  // compression. The CRC-16 is over the payload as compressed, so it is checked before
  // verify_candidate turns the payload into file data.
  const EntryHeader& h = e.header;
  std::vector<uint8_t> inner = e.stored;
  if (h.rs_level > 0) {
    // Each outer level adds 8 parity bytes per codeword, so level 1 codewords hold 247 data bytes
    // and level 4 codewords 223.
    const int p = 8 * h.rs_level;
    const uint64_t inner_size = (h.flags & kFlagBch)
                                    ? bch_encoded_size(h.payload_size, *bch_code_find(h.bch_code))
                                    : h.payload_size;
    EXPECT_EQ(e.stored.size(), rs_encoded_size(inner_size, p));
    inner.assign(inner_size, 0);
    // Starting at -1 lets the check for 0 below fail if the decoder never sets the count. Entries
    // peeled here are undamaged, so a single correction already means the writer built the layer
    // wrongly.
    int corrected = -1;
    EXPECT_EQ(rs_decode_stream(e.stored.data(), e.stored.size(), inner_size, p, inner.data(),
                               &corrected),
              0);
    EXPECT_EQ(corrected, 0);
  }
  std::vector<uint8_t> payload = inner;
  if (h.flags & kFlagBch) payload = strip_bch(inner, h.payload_size, *bch_code_find(h.bch_code));
  EXPECT_EQ(payload.size(), h.payload_size);
  EXPECT_EQ(crc16_ccitt(payload), h.crc16);
  auto data = verify_candidate(payload, h.compression, h.sha256);
  EXPECT_TRUE(data.has_value());
  return data.value_or(std::vector<uint8_t>{});
}

TEST(Writer, ArchivesRoundTripThroughReadersAndLayers) {
  for (ArchiveFormat f : {ArchiveFormat::kodr, ArchiveFormat::qurn}) {
    SCOPED_TRACE(f == ArchiveFormat::kodr ? "KODR" : "QURN");
    const bool kodr = f == ArchiveFormat::kodr;
    ArchivePlan plan;
    plan.format = f;
    plan.aux = 77;
    auto add = [&](std::string path, std::vector<uint8_t> data, int comp, int rs, uint16_t bch) {
      WriterEntry e;
      e.path = std::move(path);
      e.data = std::move(data);
      e.compression = comp;
      // QURN entries cannot have an outer layer and write_archive throws on one, so the level is
      // dropped there and the same list of entries serves both formats.
      e.rs_level = kodr ? rs : 0;
      e.bch_code = bch;
      e.mode = 0600;
      e.mtime = 1700000000;
      plan.entries.push_back(std::move(e));
    };
    WriterEntry dir;
    dir.path = "docs";
    dir.is_dir = true;
    dir.mode = 0755;
    plan.entries.push_back(dir);
    add("docs/plain.txt", text_bytes(300), 0, 0, 0);
    add("docs/packed.txt", text_bytes(5000), 6, 2, 20);
    add("docs/random.bin", random_bytes(1000, 3), 9, 1, 4);
    add("empty", {}, 0, 3, 1);
    add("big/m14.bin", random_bytes(3000, 4), 0, 4, 30);

    std::vector<WrittenEntry> written;
    const std::vector<uint8_t> bytes = write_archive(plan, &written);
    ScanResult r = scan_bytes(f, bytes);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.info.aux, 77u);
    // The loops below index entries, written and the plan side by side, so a differing count has
    // to stop the test here.
    ASSERT_EQ(r.index.count, plan.entries.size());

    const std::vector<ReadEntry> entries = read_all(f, bytes);
    ASSERT_EQ(entries.size(), plan.entries.size());
    EXPECT_EQ(entries[0].header.flags, kFlagDirectory);
    EXPECT_TRUE(entries[0].stored.empty());
    // Entry 0 is the directory, which has no payload to peel and was checked above.
    for (size_t i = 1; i < entries.size(); ++i) {
      SCOPED_TRACE(plan.entries[i].path);
      const EntryHeader& h = entries[i].header;
      const WriterEntry& want = plan.entries[i];
      EXPECT_EQ(h.path, want.path);
      EXPECT_EQ(h.file_size, want.data.size());
      EXPECT_EQ(h.mode, 0600u);
      EXPECT_EQ(h.mtime, 1700000000u);
      EXPECT_EQ(h.rs_level, want.rs_level);
      EXPECT_EQ(h.bch_code, want.bch_code);
      // The comparison is exact, so neither compression nor the outer layer may set a flag;
      // docs/packed.txt has both in KODR. Their levels have header fields of their own.
      EXPECT_EQ(h.flags, want.bch_code ? kFlagBch : 0);
      EXPECT_EQ(h.stored_size, written[i].stored_size);
      EXPECT_EQ(h.payload_size, written[i].payload_size);
      // Compared with what the writer reports, not with the plan: docs/random.bin asks for level 9
      // but is stored uncompressed.
      EXPECT_EQ(h.compression, written[i].compression);
      EXPECT_EQ(peel(entries[i]), want.data);
    }
    EXPECT_NE(entries[2].header.compression, 0);  // text shrinks
    EXPECT_EQ(entries[3].header.compression, 0);  // random data does not
  }
}

// Stored sizes of code 4 (k = 29, P = 2) with and without the outer layer.
TEST(Writer, StoredSizesFollowTheLayout) {
  struct Case {
    size_t payload;
    uint16_t bch;
    int rs;
    uint64_t stored;
  };
  // Worked through for 1000 bytes at level 4: 35 blocks add 70 parity bytes, giving 1070; at 223
  // data bytes per codeword that takes 5 codewords of 32 parity bytes, so 1230. An empty payload
  // still costs one BCH block of 2 bytes, but without BCH the outer layer of nothing is nothing.
  // The pairs 29/30 and 247/248 step over the edge of a block and of a codeword.
  const Case cases[] = {
      {100, 4, 1, 116}, {0, 4, 1, 10},  {1000, 4, 4, 1230}, {100, 4, 0, 108},
      {29, 4, 0, 31},   {30, 4, 0, 34}, {0, 4, 0, 2},       {0, 0, 1, 0},
      {247, 0, 1, 255}, {248, 0, 1, 264}, {5, 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("payload " + std::to_string(c.payload) + " bch " + std::to_string(c.bch) +
                 " rs " + std::to_string(c.rs));
    ArchivePlan plan;
    plan.format = ArchiveFormat::kodr;
    WriterEntry e;
    e.path = "f";
    e.data = random_bytes(c.payload, 9);
    e.bch_code = c.bch;
    e.rs_level = c.rs;
    plan.entries.push_back(e);
    std::vector<WrittenEntry> written;
    const std::vector<uint8_t> bytes = write_archive(plan, &written);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].stored_size, c.stored);
    EXPECT_EQ(written[0].payload_size, c.payload);
    // The 1 is the length of the path "f", which lies between the entry header and the stored
    // bytes. The 2 below are the bytes that close the archive.
    EXPECT_EQ(written[0].stored_offset, 16u + kKodrEntryHeaderSize + 1);
    EXPECT_EQ(bytes.size(), written[0].stored_offset + c.stored + 2);
    const auto entries = read_all(plan.format, bytes);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].header.stored_size, c.stored);
    EXPECT_EQ(peel(entries[0]), e.data);
  }
}

// Cuts the first entry's stored bytes out of the finished archive, so flips and damage show as a
// reader would meet them. Comparing two results needs plans that differ in nothing but the fault
// under test.
std::vector<uint8_t> stored_of(const ArchivePlan& plan) {
  std::vector<WrittenEntry> written;
  const std::vector<uint8_t> bytes = write_archive(plan, &written);
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(written[0].stored_offset),
                              bytes.begin() +
                                  static_cast<long>(written[0].stored_offset + written[0].stored_size));
}

// The BCH layer of this entry is 108 bytes, three blocks of 31 and one of 15; outer level 1 makes
// it one codeword of 116. The offsets in the tests below rest on these sizes.
ArchivePlan code4_entry(ArchiveFormat f, int rs) {
  ArchivePlan plan;
  plan.format = f;
  WriterEntry e;
  e.path = "f";
  e.data = random_bytes(100, 5);  // blocks of 29, 29, 29, 13 data bytes
  e.bch_code = 4;
  e.rs_level = rs;
  plan.entries.push_back(e);
  return plan;
}

// Only the named bit changes: bit p is bit 7 - p % 8 of byte p / 8 of the
// block, and block b starts after b blocks of 31 stored bytes.
TEST(Writer, BchFlipsLandOnTheNamedBit) {
  struct Case {
    BchBitFlip flip;
    size_t byte;
    uint8_t mask;
  };
  // Block 2, bit 17 is byte 17 / 8 = 2 of the block, and bit 7 - 17 % 8 = 6 of that byte, hence
  // mask 0x40 at offset 62 + 2 = 64.
  const Case cases[] = {
      {{2, 17}, 2 * 31 + 2, 0x40},
      {{0, 0}, 0, 0x80},
      {{3, 8 * 13 + 3}, 3 * 31 + 13, 0x10},  // parity of the short last block
      {{3, 8 * 15 - 1}, 3 * 31 + 14, 0x01},  // its last stored bit
  };
  // Without an outer layer, a flip changes one stored byte; with one, its parity would change too
  // and the comparison of whole entries would fail.
  const ArchivePlan clean_plan = code4_entry(ArchiveFormat::qurn, 0);
  const std::vector<uint8_t> clean = stored_of(clean_plan);
  for (const Case& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.flip.block) + " bit " + std::to_string(c.flip.bit));
    ArchivePlan plan = clean_plan;
    plan.entries[0].bch_flips = {c.flip};
    std::vector<uint8_t> want = clean;
    want[c.byte] ^= c.mask;
    EXPECT_EQ(stored_of(plan), want);
  }
  // Each is the first position out of range: block 4 of blocks 0 to 3, the bit after the 15 bytes
  // of the short last block, and the bit after a full block of 31.
  for (BchBitFlip bad : {BchBitFlip{4, 0}, BchBitFlip{3, 8 * 15}, BchBitFlip{0, 8 * 31}}) {
    ArchivePlan plan = clean_plan;
    plan.entries[0].bch_flips = {bad};
    EXPECT_THROW(write_archive(plan), std::invalid_argument);
  }
}

// Flips go into the BCH layer before the outer layer is computed, so the
// outer layer is intact and hands the flipped bit back; byte damage comes
// after every layer and is what the outer layer repairs.
TEST(Writer, FlipsPrecedeTheOuterLayerAndDamageFollowsIt) {
  ArchivePlan plan = code4_entry(ArchiveFormat::kodr, 1);
  const std::vector<uint8_t> clean_stored = stored_of(plan);
  plan.entries[0].bch_flips = {{1, 5}};
  const std::vector<uint8_t> flipped = stored_of(plan);
  const uint64_t inner_size = 108;
  std::vector<uint8_t> inner(inner_size);
  int corrected = -1;
  ASSERT_EQ(rs_decode_stream(flipped.data(), flipped.size(), inner_size, 8, inner.data(),
                             &corrected),
            0);
  EXPECT_EQ(corrected, 0);
  std::vector<uint8_t> clean_inner(inner_size);
  ASSERT_EQ(rs_decode_stream(clean_stored.data(), clean_stored.size(), inner_size, 8,
                             clean_inner.data(), &corrected),
            0);
  // The flip {1, 5} is bit 7 - 5 = 2 of the first byte of block 1, which starts at offset 31.
  clean_inner[31 + 0] ^= 0x04;
  EXPECT_EQ(inner, clean_inner);

  // The flip has to go first, since the damaged bytes are compared with clean_stored.
  plan.entries[0].bch_flips.clear();
  // Damage is a mask XORed onto the byte at an offset in the stored bytes. Offset 115 is the last
  // of the 116, and two wrong symbols are within the four that level 1 can correct; offset 116
  // below is refused.
  plan.entries[0].stored_damage = {{3, 0x81}, {115, 0xff}};
  std::vector<uint8_t> damaged = stored_of(plan);
  std::vector<uint8_t> want = clean_stored;
  want[3] ^= 0x81;
  want[115] ^= 0xff;
  EXPECT_EQ(damaged, want);
  ASSERT_EQ(rs_decode_stream(damaged.data(), damaged.size(), inner_size, 8, inner.data(),
                             &corrected),
            0);
  EXPECT_EQ(corrected, 2);
  plan.entries[0].stored_damage = {{116, 1}};
  EXPECT_THROW(write_archive(plan), std::invalid_argument);
}

TEST(Writer, CompressionKeptOnlyWhenStrictlyShorter) {
  struct Case {
    std::vector<uint8_t> data;
    int level;
    bool kept;
  };
  // Five bytes cannot shrink, as an lzip member's header and trailer alone are longer; the same
  // goes for empty data.
  const Case cases[] = {
      {text_bytes(4000), 1, true}, {text_bytes(4000), 9, true},
      {random_bytes(4000, 1), 6, false}, {text_bytes(5), 6, false}, {{}, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.data.size()) + " bytes at level " + std::to_string(c.level));
    ArchivePlan plan;
    WriterEntry e;
    e.path = "f";
    e.data = c.data;
    e.compression = c.level;
    plan.entries.push_back(e);
    std::vector<WrittenEntry> written;
    write_archive(plan, &written);
    const std::vector<uint8_t> lz = lzip_compress(c.data, c.level);
    // When the compressed form is dropped the level must become 0 as well, or a reader would try
    // to decompress plain data.
    EXPECT_EQ(written[0].compression, c.kept ? c.level : 0);
    EXPECT_EQ(written[0].payload, c.kept ? lz : c.data);
    // Checks the table itself: kept has to agree with the sizes lzip really gives, so a case
    // cannot pass on a wrong expectation.
    EXPECT_EQ(c.kept, lz.size() < c.data.size());
  }
}

TEST(Writer, LzipCompressRoundTripsAtEveryLevel) {
  const std::vector<uint8_t> data = text_bytes(20000);
  for (int level = 1; level <= 9; ++level) {
    SCOPED_TRACE(level);
    const std::vector<uint8_t> lz = lzip_compress(data, level);
    // Six bytes are the lzip member header, which opens with the letters LZIP; the assertion also
    // guards the indexing below.
    ASSERT_GE(lz.size(), 6u);
    EXPECT_EQ(lz[0], 'L');
    EXPECT_EQ(lz[3], 'P');
    EXPECT_LT(lz.size(), data.size() / 4);
    EXPECT_EQ(lzip_decompress(lz), data);
  }
  EXPECT_EQ(lzip_decompress(lzip_compress({}, 3)), std::vector<uint8_t>{});
  // Level 0 means no compression in a plan, but the compressor itself accepts 1 to 9.
  EXPECT_THROW(lzip_compress(data, 0), std::invalid_argument);
  EXPECT_THROW(lzip_compress(data, 10), std::invalid_argument);
}

// Header overrides change the field only; the stored bytes stay as built.
TEST(Writer, OverridesAndArchiveLevelDamage) {
  ArchivePlan plan;
  plan.format = ArchiveFormat::kodr;
  WriterEntry e;
  e.path = "name";
  e.data = text_bytes(50);
  e.stored_size_field = 7;
  e.crc16_field = 0x1234;
  plan.entries.push_back(e);
  std::vector<WrittenEntry> written;
  std::vector<uint8_t> bytes = write_archive(plan, &written);
  // WrittenEntry tells what was really written, 50 bytes, while the header claims 7.
  EXPECT_EQ(written[0].stored_size, 50u);
  // Archive header 16, entry header 82, path "name" 4, stored bytes 50, closing bytes 2.
  EXPECT_EQ(bytes.size(), 16u + 82 + 4 + 50 + 2);
  auto entries = read_all(plan.format, bytes);
  // The count is not checked: after the 7 claimed bytes the reader stands inside the text, where
  // no further entry begins.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].header.stored_size, 7u);
  EXPECT_EQ(entries[0].header.crc16, 0x1234);

  plan.entries[0] = e;
  // The copy of e brings the false size of 7 along, so it is cleared before the stored bytes are
  // replaced.
  plan.entries[0].stored_size_field.reset();
  plan.entries[0].stored_override = std::vector<uint8_t>{9, 8, 7};
  plan.entries[0].bad_header_crc = true;
  bytes = write_archive(plan, &written);
  EXPECT_EQ(bytes.size(), 16u + 82 + 4 + 3 + 2);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 5, bytes.end() - 2), (std::vector<uint8_t>{9, 8, 7}));
  uint32_t stored_crc = 0;
  // The header's CRC-32 is its last four bytes, at offset 78 of 82, lowest byte first, and covers
  // the 78 bytes before it. bad_header_crc inverts its lowest bit.
  for (int i = 0; i < 4; ++i) stored_crc |= static_cast<uint32_t>(bytes[16 + 78 + i]) << (8 * i);
  EXPECT_EQ(stored_crc, crc32(&bytes[16], 78) ^ 1u);

  ArchivePlan raw;
  raw.magic = std::array<uint8_t, 4>{'X', 'Y', 'Z', 'W'};
  raw.version = 9;
  raw.trailing = {1, 2, 3};
  // The cut is made last: 16 header bytes, 2 closing zeros and 3 trailing bytes make 21, and
  // dropping 2 leaves 19, ending in the first trailing byte.
  raw.cut_bytes = 2;
  EXPECT_EQ(write_archive(raw),
            (std::vector<uint8_t>{'X', 'Y', 'Z', 'W', 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Writer, RefusesPlansItCannotBuild) {
  // The entry is valid until set changes it, so the one setting passed in is what must cause the
  // throw.
  auto plan_with = [](ArchiveFormat f, auto set) {
    ArchivePlan plan;
    plan.format = f;
    WriterEntry e;
    e.path = "f";
    e.data = {1, 2, 3};
    set(e);
    plan.entries.push_back(e);
    return plan;
  };
  EXPECT_THROW(write_archive(plan_with(ArchiveFormat::qurn, [](WriterEntry& e) { e.rs_level = 1; })),
               std::invalid_argument);
  EXPECT_THROW(write_archive(plan_with(ArchiveFormat::kodr, [](WriterEntry& e) { e.rs_level = 5; })),
               std::invalid_argument);
  EXPECT_THROW(write_archive(plan_with(ArchiveFormat::kodr, [](WriterEntry& e) { e.bch_code = 83; })),
               std::invalid_argument);
  EXPECT_THROW(
      write_archive(plan_with(ArchiveFormat::kodr, [](WriterEntry& e) { e.compression = 10; })),
      std::invalid_argument);
  // The entry has no BCH layer, so even block 0, bit 0 names nothing that could be flipped.
  EXPECT_THROW(write_archive(plan_with(ArchiveFormat::kodr,
                                       [](WriterEntry& e) { e.bch_flips = {{0, 0}}; })),
               std::invalid_argument);
}

}  // namespace
