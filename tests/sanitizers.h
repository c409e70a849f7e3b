// Whether this test program was built with AddressSanitizer: address-space
// limits and huge allocations behave differently under it, and the largest
// exhaustive tables run several times slower.
#pragma once

// GCC defines __SANITIZE_ADDRESS__; clang answers through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif
