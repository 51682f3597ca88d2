#pragma once
#include <string>

namespace tw {

// A fresh random version-4 UUID: 36 characters, lower-case hexadecimal, 8-4-4-4-12.
std::string new_uuid_v4();

// Exactly 36 bytes, '-' at 8, 13, 18 and 23, a lower-case hex digit everywhere else.
bool is_valid_uuid(const std::string& text);

}  // namespace tw
