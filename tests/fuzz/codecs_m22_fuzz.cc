// The codecs target over the six BCH codes of m 22 alone: their field is
// built once per process instead of at every switch from a smaller m, which
// keeps these codes fast enough to fuzz (see kMaxFieldM).
#define QDR_FUZZ_M22 1
#include "codecs_fuzz.cc"
