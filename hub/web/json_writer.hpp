#pragma once
// Compact JSON text written straight into a string, byte for byte what the
// JSON library's dump() writes for the same values with invalid UTF-8
// replaced by U+FFFD: the status document is large and asked for twice a
// second by every console, and building the library's tree for it costs
// several times more than the text itself. Members are written in the order
// given, so callers give them in byte order, as the library's objects hold them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// `text` as a quoted JSON string: '"', '\\' and bytes below 0x20 escaped,
// other UTF-8 as it is, each invalid sequence as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view text);
    JsonWriter& boolean(bool value);
    JsonWriter& integer(int64_t value);
    JsonWriter& unsigned_integer(uint64_t value);
    JsonWriter& number(double value);  // always with a fraction or an exponent

private:
    void before_value();

    std::string& out_;
    std::vector<bool> has_items_;  // one per open object or array
    bool after_key_ = false;
};

}  // namespace tw
