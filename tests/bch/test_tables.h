// The field and the codec of each code, built once per test program and kept
// for its life, so that the tests pay for the tables once.
#pragma once

#include <map>
#include <memory>

#include "bch/bch.h"

// The tables of GF(2^m); null for an m outside 7..22.
inline const GfTables* test_field(int m) {
  static std::unique_ptr<GfTables> fields[kBchMaxM + 1];
  if (m < kBchMinM || m > kBchMaxM) return nullptr;
  if (!fields[m]) fields[m] = gf_tables_new(m);
  return fields[m].get();
}

// The codec of a row, by its id (rows made up by a test get their own).
inline BchCodec& test_codec(const BchCode& code) {
  static std::map<uint64_t, std::unique_ptr<BchCodec>> codecs;
  const uint64_t key = (uint64_t{code.id} << 32) | (uint64_t{code.m} << 24) |
                       (uint64_t{code.t} << 16) | code.gen_offset;
  std::unique_ptr<BchCodec>& slot = codecs[key];
  if (!slot) slot = bch_codec_new(code);
  return *slot;
}
