// CRC-32 against its check value and a bit-serial reference, and the
// stored-path rules.
#include <gtest/gtest.h>

#include <random>

#include "archive/archive.h"

namespace {

// One bit at a time, straight from the definition of the reflected CRC.
uint32_t crc32_bitwise(const uint8_t* data, size_t len) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
  }
  return ~c;
}

TEST(Crc32, CheckValueAndEmptyInput) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  const uint8_t byte = 0;
  EXPECT_EQ(crc32(&byte, 0), 0u);
  EXPECT_EQ(crc32(&byte, 1), 0xD202EF8Du);  // CRC-32 of a single zero byte
}

TEST(Crc32, MatchesBitSerialReferenceOnRandomInput) {
  std::mt19937 rng(7);
  for (size_t len : {1u, 2u, 3u, 77u, 78u, 256u, 1000u}) {
    std::vector<uint8_t> buf(len);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(crc32(buf.data(), buf.size()), crc32_bitwise(buf.data(), buf.size())) << len;
  }
}

TEST(PathRules, RefusedAndAccepted) {
  struct Case {
    const char* path;
    bool refused;
  };
  const Case cases[] = {
      {"/a", true},     {"/", true},      {"..", true},     {"../a", true},  {"a/../b", true},
      {"a/..", true},   {"a/b/..", true}, {"a//..", true},  {"..a", false},  {"a..", false},
      {"...", false},   {"a/./b", false}, {"a//b", false},  {"a/", false},   {".", false},
      {"", false},      {"a/.../b", false}, {"./a", false}, {".a./b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_is_refused(c.path), c.refused) << "path \"" << c.path << "\"";
}

}  // namespace
