// Berlekamp-Massey over GF(256), shared by the plain Reed-Solomon decoder
// (reed_solomon.cpp, on the syndromes) and the errors-and-erasures one
// (rs_erasures.cpp, on the Forney syndromes). Internal to payload/.
#pragma once

#include <cstdint>

inline constexpr unsigned kRsMaxParity = 32;  // parity symbols of rs_level 4

// The shortest linear recurrence of seq[0..len-1] (len <= kRsMaxParity): its
// connection polynomial into sigma (index = degree, sigma[0] = 1, degree at
// most len) and its length L, the number of errors it locates.
unsigned rs_shortest_recurrence(const uint8_t* seq, unsigned len,
                                uint8_t (&sigma)[kRsMaxParity + 1]);
