#include "common/clock.hpp"

#include <chrono>

namespace tw {

int64_t steady_now_ms() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return ns.count() / 1000000;
}

}  // namespace tw
