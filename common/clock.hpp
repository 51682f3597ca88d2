#pragma once
// Time for every rule that depends on it (expiry, cadences). Objects take a
// NowMs so tests can move time by hand and hit boundaries exactly.
#include <cstdint>
#include <functional>

namespace tw {

using NowMs = std::function<int64_t()>;

// Steady-clock milliseconds (nanoseconds divided by 1,000,000, truncated).
int64_t steady_now_ms();

}  // namespace tw
