#include "sender/aac/aac_encoder.hpp"

namespace tw {

AacEncoder::~AacEncoder() = default;
bool AacEncoder::init(uint32_t, uint8_t) { return false; }
std::vector<uint8_t> AacEncoder::encode(const int16_t*, unsigned) { return {}; }
int aac_sampling_frequency_index(uint32_t) { return -1; }
void write_adts_header(std::vector<uint8_t>&, int, uint8_t, int) {}

}  // namespace tw
