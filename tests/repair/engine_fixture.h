// Builds one entry's stored bytes and header fields with the test-archive
// writer and runs repair_entry on them.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "bch/bch.h"
#include "payload/payload.h"
#include "payload/stored_entry.h"
#include "repair/repair.h"
#include "tools/writer.h"

// The header fields as the engine takes them, and the stored bytes.
struct EntryFixture : StoredEntry {
  std::vector<uint8_t> stored;
};

struct RepairRun {
  int rc = 0;
  std::vector<uint8_t> data;
  RepairStats stats;
};


// The entry as the writer stores it in a KODR archive, with the header fields
// repair_entry takes.
inline EntryFixture make_fixture(const WriterEntry& entry) {
  ArchivePlan plan;
  plan.format = ArchiveFormat::kodr;
  plan.entries.push_back(entry);
  std::vector<WrittenEntry> written;
  std::vector<uint8_t> archive = write_archive(plan, &written);
  const WrittenEntry& w = written.at(0);
  EntryFixture f;
  static_cast<StoredEntry&>(f) = stored_entry_of(entry, w);
  f.stored.assign(archive.begin() + static_cast<long>(w.stored_offset),
                  archive.begin() + static_cast<long>(w.stored_offset + w.stored_size));
  return f;
}

inline RepairRun run_repair_entry(const EntryFixture& f, int max_level, double budget = 120,
                                  TrialCrc trials = TrialCrc::derived) {
  RepairRun r;
  uint64_t len = 12345;
  std::vector<uint8_t> stored = f.stored;
  if (stored.empty()) stored.push_back(0);  // callers always pass a buffer
  r.rc = repair_entry(stored.data(), f.stored.size(), f, max_level, budget, &r.data, &len,
                      &r.stats, trials);
  if (r.rc == 0) r.data.resize(len);
  return r;
}

// Bit positions 0, stride, 2*stride, ... of one block, `count` of them.
inline std::vector<BchBitFlip> spread_flips(uint64_t block, int count, uint64_t first,
                                            uint64_t stride) {
  std::vector<BchBitFlip> flips;
  for (int i = 0; i < count; ++i) flips.push_back({block, first + static_cast<uint64_t>(i) * stride});
  return flips;
}
