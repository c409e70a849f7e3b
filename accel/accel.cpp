// Default accelerator hooks (all decline), the hook binding and the backend
// mode.
#include "accel/accel.h"

namespace {

int default_encode_available() { return 0; }
uint64_t default_encode_payload(const uint8_t*, uint64_t, const BchCode&, uint8_t*) { return 0; }
// Reads back what accel_set_mode stored, so that call takes effect through this table.
int default_get_mode() { return accel_stored_mode(); }
int default_chase1_available() { return 0; }
int default_chase1(const uint8_t*, uint64_t, uint64_t, const BchCode&, uint8_t*, int,
                   const uint64_t*, int, int*, int*, int*) {
  // Negative, since 0 would mean a finished decode that wrote no candidates.
  return -2;
}

const AccelHooks kDefaultHooks = {
    default_encode_available, default_encode_payload, default_get_mode,
    default_chase1_available, default_chase1,
};

const AccelHooks* g_hooks = &kDefaultHooks;
int g_mode = 0;

}  // namespace

const AccelHooks* accel_hooks() { return g_hooks; }

const AccelHooks* accel_bind_hooks(const AccelHooks* hooks) {
  const AccelHooks* previous = g_hooks;
  // Only the pointer is kept, so the table must outlive its binding.
  g_hooks = hooks;
  return previous;
}

const AccelHooks* accel_default_hooks() { return &kDefaultHooks; }

int accel_set_mode(int mode) {
  // The cast makes a negative mode huge, so one comparison refuses both -1 and 3, leaving g_mode
  // unchanged.
  if (static_cast<unsigned>(mode) > 2) return -1;
  g_mode = mode;
  return 0;
}

int accel_stored_mode() { return g_mode; }

uint64_t accel_encode_threshold(int t) {
  if (t >= 32) return 4194304;
  if (t <= 15) return 16777216;
  return 8388608;
}

bool accel_should_offer_encode(uint64_t len, int t) {
  const AccelHooks* hooks = g_hooks;
  if (hooks == nullptr || len == 0) return false;
  int mode = hooks->accel_get_mode != nullptr ? hooks->accel_get_mode() : 0;
  if (mode == 2) return false;
  // With t = 16 in mode 0, 8388607 bytes are declined and 8388608 go on to the availability hook;
  // mode 1 skips the size test.
  if (mode != 1 && len < accel_encode_threshold(t)) return false;
  return hooks->accel_encode_available != nullptr && hooks->accel_encode_available() != 0;
}
