#include "common/console/key_action.hpp"

namespace tw {

int wrapped_device_index(int current, int step, int n) {
    if (n <= 0) return -1;
    return ((current + step) % n + n) % n;
}

}  // namespace tw
