// Accelerator hooks, the layer just above base/.
//
// Two bulk BCH operations can be handed to a GPU back end through AccelHooks:
// whole-payload encoding and per-block Chase-1 decoding. The program itself
// binds only the default hooks, which always decline, so everything runs on
// the CPU. Tests install their own table with accel_bind_hooks.
#pragma once

#include <cstdint>

struct BchCode;

// Entry points of an accelerator. Any pointer may be null: an absent
// availability hook declines, an absent mode hook means mode 0.
struct AccelHooks {
  int (*accel_encode_available)();
  // Writes the BCH-encoded payload to dst; returns bytes written, 0 = not done.
  uint64_t (*accel_encode_payload)(const uint8_t* src, uint64_t len, const BchCode& code,
                                   uint8_t* dst);
  int (*accel_get_mode)();
  int (*accel_chase1_available)();
  // Decodes one block like bch_chase1: returns the number of candidates
  // written to out (out_cap slots of len bytes), negative = not done.
  int (*accel_chase1)(const uint8_t* block, uint64_t size, uint64_t len, const BchCode& code,
                      uint8_t* out, int out_cap, const uint64_t* suspects, int suspect_count,
                      int* trials, int* split, int* codewords);
};

// The table in use; null when no hooks are bound. Starts as the defaults.
const AccelHooks* accel_hooks();
// Binds a table (null unbinds every hook); returns the previous one.
const AccelHooks* accel_bind_hooks(const AccelHooks* hooks);
// The default table: every hook present, every one declining.
const AccelHooks* accel_default_hooks();

// Backend mode: 0 automatic (size threshold), 1 always offer, 2 never.
int accel_set_mode(int mode);  // -1 when mode > 2, else 0
int accel_stored_mode();

// Smallest payload offered to the encoder in mode 0, by the code's t.
uint64_t accel_encode_threshold(int t);
// Whether bch_encode_payload should offer a payload of len bytes.
bool accel_should_offer_encode(uint64_t len, int t);
