/*
 * Makes and checks UUID text. new_uuid_v4 fills 16 bytes from two 64-bit draws, fixes the version
 * and variant bits and prints them; is_valid_uuid tests the shape alone, so other versions pass
 * too.
 */
#include "common/identity/uuid.hpp"

#include <cstdint>
#include <cstdio>
#include <random>

namespace tw {

std::string new_uuid_v4() {
    // One generator per thread, seeded on the thread's first call.
    thread_local std::mt19937_64 gen(std::random_device{}());
    uint64_t a = gen();
    uint64_t b = gen();
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(a >> (8 * i));
        bytes[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
    // The upper bits of bytes 6 and 8 are fixed by the format, the rest stays random: 0xFF becomes
    // 0x4F in byte 6 and 0xBF in byte 8.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    // 32 digits, 4 dashes and the terminating zero.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(out, 36);
}

bool is_valid_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace tw
