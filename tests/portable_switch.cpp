// Linked into every test program: with QDR_PORTABLE_ONLY set in the
// environment the byte kernels are narrowed to their portable paths before
// any test runs, so that the whole program exercises them on a machine that
// has the fast ones (ctest runs the codec groups this way as portable_*).
#include <cstdlib>

#include "accel/cpu.h"

namespace {

const bool g_portable_only = [] {
  const char* v = std::getenv("QDR_PORTABLE_ONLY");
  if (v == nullptr || *v == '\0' || *v == '0') return false;
  accel_cpu_allow(0);
  return true;
}();

}  // namespace
