// CRC-16/CCITT-FALSE: check values, the fast paths against the byte-table
// method and a bit-serial register, the zero advance and the region-replace
// identity the repair passes rely on.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

#include "accel/cpu.h"
#include "payload/payload.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The register shifted one message bit at a time, MSB first.
uint16_t bit_serial(uint16_t crc, std::span<const uint8_t> data) {
  for (uint8_t byte : data)
    for (int bit = 7; bit >= 0; --bit) {
      const bool top = ((crc >> 15) ^ (byte >> bit)) & 1;
      crc = static_cast<uint16_t>(crc << 1);
      if (top) crc ^= 0x1021;
    }
  return crc;
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace

TEST(Crc16, CheckValues) {
  const struct {
    std::string_view text;
    uint16_t crc;
  } cases[] = {
      {"123456789", 0x29B1},
      {"", 0xFFFF},
      {"abc", 0x514A},
      {"A", 0xB915},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc16_ccitt(as_bytes(c.text)), c.crc) << c.text;
    EXPECT_EQ(crc16_update_bytewise(0xFFFF, as_bytes(c.text)), c.crc) << c.text;
  }
  const std::string a256(256, 'A');
  EXPECT_EQ(crc16_ccitt(as_bytes(a256)), 0xEA0B);
}

// Every length from 0 to 300 (all tail and stride boundaries of the fast
// paths), misaligned starts, random start registers, and large buffers.
TEST(Crc16, FastPathsMatchByteTableAndBitSerial) {
  std::mt19937 rng(11);
  const Bytes buf = random_bytes(rng, (1 << 20) + 77);
  for (size_t len = 0; len <= 300; ++len) {
    const size_t off = rng() % 16;
    const auto span = std::span<const uint8_t>(buf).subspan(off, len);
    const auto start = static_cast<uint16_t>(rng());
    const uint16_t want = bit_serial(start, span);
    ASSERT_EQ(crc16_update_bytewise(start, span), want) << len;
    ASSERT_EQ(crc16_update(start, span), want) << "len " << len << " off " << off;
  }
  for (size_t len : {size_t{4096}, size_t{65537}, buf.size() - 3}) {
    const auto span = std::span<const uint8_t>(buf).subspan(3, len);
    EXPECT_EQ(crc16_update(0x1234, span), crc16_update_bytewise(0x1234, span)) << len;
  }
  EXPECT_EQ(crc16_ccitt(buf), bit_serial(0xFFFF, buf));
}

TEST(Crc16, ZeroAdvanceEqualsFeedingZeros) {
  std::mt19937 rng(12);
  const Bytes zeros(1 << 20, 0);
  for (uint64_t count : {0ull, 1ull, 2ull, 3ull, 7ull, 8ull, 63ull, 64ull, 255ull, 1000ull,
                         32766ull, 32767ull, 32768ull, 65535ull, 65536ull, 1ull << 20}) {
    const auto crc = static_cast<uint16_t>(rng());
    EXPECT_EQ(crc16_zero_advance(crc, count),
              crc16_update_bytewise(crc, std::span<const uint8_t>(zeros).first(count)))
        << count;
  }
  // Counts far beyond any buffer: advancing in two steps equals one step.
  for (int i = 0; i < 20; ++i) {
    const uint64_t a = (rng() | (uint64_t{rng()} << 32)) >> 1;  // a + b stays below 2^64
    const uint64_t b = rng() | (uint64_t{rng()} << 30);
    const auto crc = static_cast<uint16_t>(rng());
    EXPECT_EQ(crc16_zero_advance(crc16_zero_advance(crc, a), b), crc16_zero_advance(crc, a + b));
  }
}

// crc(new) = crc(old) ^ advance(update(0, old ^ new over the region), bytes after it).
TEST(Crc16, RegionReplaceIdentity) {
  std::mt19937 rng(13);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t len = 1 + rng() % 5000;
    Bytes payload = random_bytes(rng, len);
    const size_t at = rng() % len, region = 1 + rng() % (len - at);
    const uint16_t old_crc = crc16_ccitt(payload);
    Bytes diff(region);
    for (size_t i = 0; i < region; ++i) {
      const auto fresh = static_cast<uint8_t>(rng());
      diff[i] = payload[at + i] ^ fresh;
      payload[at + i] = fresh;
    }
    const uint16_t predicted =
        old_crc ^ crc16_zero_advance(crc16_update(0, diff), len - at - region);
    ASSERT_EQ(crc16_ccitt(payload), predicted) << "len " << len << " at " << at << " region " << region;
  }
}

namespace {

// Each dispatch path of crc16_update on its own (the portable one always,
// the fast ones where the CPU has them), against the bit-serial register:
// lengths across the 64- and 256-byte strides and the path thresholds.
TEST(Crc16, EveryDispatchPathMatchesBitSerial) {
  std::mt19937 rng(12);
  const Bytes buf = random_bytes(rng, 70000);
  // The portable path, PCLMULQDQ alone, and whatever the CPU has.
  const uint32_t masks[] = {0, kCpuClmul, kCpuAllFeatures};
  for (uint32_t mask : masks) {
    SCOPED_TRACE(mask);
    if (mask == kCpuClmul && (accel_cpu_detected() & kCpuClmul) == 0) {
      std::printf("note: the PCLMULQDQ path of CRC-16 was skipped: not on this CPU\n");
      continue;
    }
    const uint32_t previous = accel_cpu_allow(mask);
    for (size_t len : {size_t{0}, size_t{127}, size_t{128}, size_t{255}, size_t{256}, size_t{511},
                       size_t{512}, size_t{513}, size_t{767}, size_t{1000}, size_t{4099},
                       size_t{65536}, buf.size() - 5}) {
      const auto span = std::span<const uint8_t>(buf).subspan(5, len);
      const auto start = static_cast<uint16_t>(rng());
      EXPECT_EQ(crc16_update(start, span), bit_serial(start, span)) << "len " << len;
    }
    accel_cpu_allow(previous);
  }
}

}  // namespace
