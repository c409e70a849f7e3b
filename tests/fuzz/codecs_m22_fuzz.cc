// The codecs target over the six BCH codes of m 22 alone: their field is
// kept instead of rebuilt at every switch from a smaller m, and each Chase
// call is capped by trial count, which keeps these codes fast enough to fuzz
// (see kMaxFieldM and TrialCap).
#define QDR_FUZZ_M22 1
#include "codecs_fuzz.cc"
