#include "common/protocol/hub_address.hpp"

#include <cstdlib>

namespace tw {
namespace {

HubAddress split_at(const std::string& text, size_t colon) {
    HubAddress a;
    if (colon == std::string::npos) {
        a.ip = text;
        return a;
    }
    a.ip = text.substr(0, colon);
    a.port = static_cast<uint16_t>(std::atol(text.c_str() + colon + 1));
    return a;
}

}  // namespace

HubAddress split_hub_address_at_first_colon(const std::string& text) { return split_at(text, text.find(':')); }

HubAddress split_hub_address_at_last_colon(const std::string& text) { return split_at(text, text.rfind(':')); }

}  // namespace tw
