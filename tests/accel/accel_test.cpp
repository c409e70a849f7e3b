// Accelerator hooks: the declining defaults, the encode offer rule inside
// bch_encode_payload, and how the engine treats Chase-1 offload results.
#include <gtest/gtest.h>

#include <vector>

#include "accel/accel.h"
#include "accel/cpu.h"
#include "bch/bch.h"
#include "repair/engine_fixture.h"

namespace {

// Binds a table for the scope of a test and restores the previous one.
struct HookGuard {
  // The table that was bound before, as accel_bind_hooks returns it. Guards can nest, because each
  // puts back what it replaced.
  const AccelHooks* previous;
  explicit HookGuard(const AccelHooks* hooks) : previous(accel_bind_hooks(hooks)) {}
  ~HookGuard() {
    // The tests change the accelerator mode too, so it goes back to 0 here, even when an ASSERT
    // leaves the test early.
    accel_bind_hooks(previous);
    accel_set_mode(0);
  }
};

// The hook table holds plain function pointers, which cannot capture anything, so the fakes take
// their orders from this one global and leave their call counts in it. Each test that binds the
// fakes assigns {} first, or it would see the counts and results of the test before.
struct FakeState {
  int chase1_calls = 0;
  int chase1_result = 0;
  bool chase1_delegates = false;  // run the CPU decoder inside the fake
  int encode_calls = 0;
  uint64_t last_encode_len = 0;
  uint64_t encode_result = 0;
  int mode = 0;
} g_fake;

int fake_available() { return 1; }
int fake_mode() { return g_fake.mode; }
// Writes nothing to the output. With encode_result 0 the caller must therefore encode by itself,
// and with another value the buffer holds no layer at all.
uint64_t fake_encode(const uint8_t*, uint64_t len, const BchCode&, uint8_t*) {
  g_fake.encode_calls += 1;
  g_fake.last_encode_len = len;
  return g_fake.encode_result;
}
int fake_chase1(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                uint8_t* out, int out_cap, const uint64_t* suspects, int suspect_count,
                int* trials, int* split, int* codewords) {
  g_fake.chase1_calls += 1;
  // Delegating gives the engine real candidates through the offload path, with the counters of the
  // real decoder copied out.
  if (g_fake.chase1_delegates) {
    ChaseCounters cc;
    int k = bch_chase1(block, size, len, code, out, out_cap, suspects, suspect_count, &cc, -1);
    *trials = cc.trials;
    *split = cc.split;
    *codewords = cc.codewords;
    return k;
  }
  *trials = 7;
  *split = 5;
  *codewords = 3;
  // The counters are filled in even when this result is negative, so a test can tell whether the
  // engine wrongly keeps the numbers of a refused offload.
  return g_fake.chase1_result;
}

// The initializers are positional: the first fake_available answers for encoding, the second for
// Chase-1.
const AccelHooks kFakeHooks = {fake_available, fake_encode, fake_mode, fake_available,
                               fake_chase1};

// Nine flipped bits against t 8 put a block one error beyond hard decoding, so L0 fails and L1 has
// to recover it.
EntryFixture one_block_beyond_t() {
  WriterEntry e;
  e.path = "f";
  e.data = random_bytes(600, 7);
  e.bch_code = 11;  // m 10, t 8
  e.bch_flips = spread_flips(1, 9, 5, 97);
  return make_fixture(e);
}

TEST(AccelDefaults, EveryHookDeclines) {
  const AccelHooks* h = accel_default_hooks();
  EXPECT_EQ(accel_hooks(), h);
  EXPECT_EQ(h->accel_encode_available(), 0);
  EXPECT_EQ(h->accel_chase1_available(), 0);
  // Null buffers are fine here because a declining hook returns before it touches them; 0 is the
  // encoder's way to decline.
  EXPECT_EQ(h->accel_encode_payload(nullptr, 10, *bch_code_find(1), nullptr), 0u);
  // Preset to a value no decoder would count, so any write by the hook shows.
  int trials = -9, split = -9, codewords = -9;
  EXPECT_EQ(h->accel_chase1(nullptr, 0, 0, *bch_code_find(1), nullptr, 64, nullptr, 0, &trials,
                            &split, &codewords),
            -2);
  EXPECT_EQ(trials, -9);  // counters untouched
  EXPECT_EQ(h->accel_get_mode(), 0);
  // A mode out of range is refused with -1; 2 is still accepted afterwards.
  EXPECT_EQ(accel_set_mode(3), -1);
  EXPECT_EQ(accel_set_mode(2), 0);
  EXPECT_EQ(h->accel_get_mode(), 2);
  // No HookGuard is in use here, so the mode is put back by hand for the tests that follow.
  EXPECT_EQ(accel_set_mode(0), 0);
}

TEST(AccelEncode, ThresholdByT) {
  // The pairs 15/16 and 31/32 sit on both sides of each step: the threshold halves from 16 MiB to
  // 8 MiB at t 16 and to 4 MiB at t 32.
  const struct {
    int t;
    uint64_t threshold;
  } cases[] = {{1, 16777216}, {8, 16777216}, {15, 16777216}, {16, 8388608},
               {31, 8388608}, {32, 4194304}};
  for (const auto& c : cases) EXPECT_EQ(accel_encode_threshold(c.t), c.threshold) << c.t;
}

TEST(AccelEncode, ModeZeroOffersFromTheThresholdOn) {
  HookGuard guard(&kFakeHooks);
  g_fake = {};
  const BchCode& code = *bch_code_find(20);  // t 8
  // One byte below the threshold for t 8 and exactly on it: only the second length is offered, so
  // the comparison is inclusive.
  for (uint64_t len : {16777215ull, 16777216ull}) {
    std::vector<uint8_t> src(len, 0x3c);
    std::vector<uint8_t> dst(bch_encoded_size(len, code));
    g_fake.encode_calls = 0;
    g_fake.encode_result = 0;  // decline: the CPU encoder must still produce the layer
    EXPECT_EQ(bch_encode_payload(src.data(), len, code, dst.data()), dst.size());
    EXPECT_EQ(g_fake.encode_calls, len == 16777216ull ? 1 : 0) << len;
  }
  // Mode 1 offers any non-empty payload, mode 2 none; an empty one never.
  std::vector<uint8_t> src(100, 1), dst(200);
  const struct {
    int mode;
    uint64_t len;
    int calls;
  } modes[] = {{1, 100, 1}, {2, 100, 0}, {1, 0, 0}};
  // encode_result is still 0 from the loop above, so the fake declines and only the number of
  // offers differs between the rows.
  for (const auto& m : modes) {
    g_fake.mode = m.mode;
    g_fake.encode_calls = 0;
    bch_encode_payload(src.data(), m.len, code, dst.data());
    EXPECT_EQ(g_fake.encode_calls, m.calls) << m.mode << " " << m.len;
  }
  // A nonzero answer is returned as the encoded length without CPU work.
  g_fake.mode = 1;
  // 77 is less than the 100 payload bytes, so it cannot be a length the CPU encoder returned.
  g_fake.encode_result = 77;
  EXPECT_EQ(bch_encode_payload(src.data(), 100, code, dst.data()), 77u);
}

TEST(AccelChase1, ResultZeroCountsAsOffloadAndSkipsTheCpu) {
  HookGuard guard(&kFakeHooks);
  g_fake = {};
  // Zero candidates is a complete answer, unlike a negative result: the engine takes over the
  // fake's counters 7, 5 and 3 for level 1 and does not search the block again.
  g_fake.chase1_result = 0;
  g_fake.mode = 2;  // keep the recount on the CPU
  RepairRun r = run_repair_entry(one_block_beyond_t(), 1);
  EXPECT_EQ(g_fake.chase1_calls, 1);
  EXPECT_EQ(r.stats.accelerated, 1);
  EXPECT_EQ(r.stats.trials[1], 7);
  EXPECT_EQ(r.stats.split[1], 5);
  EXPECT_EQ(r.stats.codewords[1], 3);
}

TEST(AccelChase1, NegativeResultFallsBackToTheCpu) {
  // The reference run comes before the guard, while the default hooks are bound and decline.
  RepairRun cpu = run_repair_entry(one_block_beyond_t(), 1);
  ASSERT_EQ(cpu.stats.accelerated, 0);
  HookGuard guard(&kFakeHooks);
  g_fake = {};
  g_fake.chase1_result = -1;
  g_fake.mode = 2;
  RepairRun r = run_repair_entry(one_block_beyond_t(), 1);
  EXPECT_EQ(g_fake.chase1_calls, 1);
  EXPECT_EQ(r.stats.accelerated, 0);
  // Equal to the CPU run, so the 7 the fake wrote before it returned -1 was not kept or added.
  EXPECT_EQ(r.stats.trials[1], cpu.stats.trials[1]);
  EXPECT_EQ(r.stats.level, cpu.stats.level);
  EXPECT_EQ(r.stats.cands, cpu.stats.cands);
}

TEST(AccelChase1, CandidatesAreTriedLikeCpuOnes) {
  HookGuard guard(&kFakeHooks);
  g_fake = {};
  g_fake.chase1_delegates = true;
  g_fake.mode = 2;
  RepairRun r = run_repair_entry(one_block_beyond_t(), 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.stats.level, 1);
  EXPECT_EQ(r.stats.accelerated, 1);
  // All nine flips are counted, t + 1, although the candidate came through the hook.
  EXPECT_EQ(r.stats.bch_corrected, 9);
}

TEST(AccelChase1, NotAskedOnceTheDeadlineHasPassed) {
  HookGuard guard(&kFakeHooks);
  g_fake = {};
  // A budget of one nanosecond is used up by the time L1 would start, so the hook is not asked and
  // the entry ends in stage "budget".
  RepairRun r = run_repair_entry(one_block_beyond_t(), 1, 1e-9);
  EXPECT_EQ(g_fake.chase1_calls, 0);
  EXPECT_EQ(r.stats.accelerated, 0);
  EXPECT_EQ(r.stats.budget_hit, 1);
  EXPECT_STREQ(r.stats.stage, "budget");
}

TEST(AccelEncode, WrongLengthLeavesBchCorrectedUnknown) {
  const EntryFixture f = one_block_beyond_t();  // written before the fake takes encoding over
  HookGuard guard(&kFakeHooks);
  g_fake = {};
  g_fake.chase1_result = -1;  // CPU Chase-1 finds the block
  g_fake.mode = 1;            // the recount's encode goes to the fake
  // Not the encoded length of this payload, so the recount has nothing to compare with the stored
  // bits.
  g_fake.encode_result = 5;
  RepairRun r = run_repair_entry(f, 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.stats.level, 1);
  EXPECT_EQ(g_fake.encode_calls, 1);
  // The file itself is recovered at level 1; only the count of corrected bits stays at its unknown
  // value -1.
  EXPECT_EQ(r.stats.bch_corrected, -1);
}

}  // namespace

namespace {

// The mask that narrows the byte kernels: nothing beyond what the CPU has,
// nothing beyond what is allowed, and the previous mask handed back.
TEST(CpuFeatures, AllowNarrowsWhatTheKernelsMayUse) {
  const uint32_t detected = accel_cpu_detected();
  // Detection must not report bits outside kCpuAllFeatures.
  EXPECT_EQ(detected & ~static_cast<uint32_t>(kCpuAllFeatures), 0u);
  // Returns the mask in force before, which is kept for the restore at the end.
  const uint32_t previous = accel_cpu_allow(0);
  for (uint32_t f : {kCpuClmul, kCpuAvx512Clmul, kCpuAvx512Gfni, kCpuAvx512, kCpuAvx2, kCpuAvx512Vbmi})
    EXPECT_FALSE(accel_cpu_has(f));
  // A query for no features is met even when nothing is allowed.
  EXPECT_TRUE(accel_cpu_has(0));
  EXPECT_EQ(accel_cpu_allow(kCpuClmul), 0u);
  EXPECT_EQ(accel_cpu_has(kCpuClmul), (detected & kCpuClmul) != 0);
  // A query with several bits needs all of them. The second one is not allowed here, so this is
  // false on every CPU, whatever it detects.
  EXPECT_FALSE(accel_cpu_has(kCpuClmul | kCpuAvx512Clmul));
  // The returned mask is what was allowed, not what was detected: it is kCpuClmul even on a CPU
  // that lacks the feature.
  EXPECT_EQ(accel_cpu_allow(kCpuAllFeatures), static_cast<uint32_t>(kCpuClmul));
  for (uint32_t f : {kCpuClmul, kCpuAvx512Clmul, kCpuAvx512Gfni, kCpuAvx512, kCpuAvx2, kCpuAvx512Vbmi})
    EXPECT_EQ(accel_cpu_has(f), (detected & f) != 0);
  // The mask outlives the test, so later tests in the process would otherwise run with a changed
  // one.
  accel_cpu_allow(previous);
}

}  // namespace
