// The process clock, read by every layer that keeps a deadline or a timing.
#pragma once

// Monotonic seconds with an arbitrary origin; 0.0 when the clock fails.
double now_seconds();
