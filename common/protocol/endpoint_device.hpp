#pragma once
// One audio device of an endpoint's device list, as DEVICES carries it: the
// reporter sends these and the hub keeps them.
#include <cstdint>
#include <string>

namespace tw {

struct EndpointDevice {
    std::string name;  // at most 64 bytes
    uint8_t channels = 0;
    bool is_default = false;

    bool operator==(const EndpointDevice&) const = default;
};

}  // namespace tw
