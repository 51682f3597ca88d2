#pragma once
// Compact JSON text written straight into a string, as the JSON library's
// dump() writes the same values with invalid UTF-8 replaced by U+FFFD: the
// status document is large and asked for twice a second by every console,
// and building the library's tree for it costs several times more than the
// text itself. Members are written in the order given, so callers give them
// in byte order, as the library's objects hold them.
//
// Numbers with a fraction are the shortest text that reads back as the same
// double, laid out as the library lays them out. For a few doubles of 16 or
// 17 digits the library's own digits are one longer or end one unit off;
// both texts read back as the same double.
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// `text` as a quoted JSON string: '"', '\\' and bytes below 0x20 escaped,
// other UTF-8 as it is, each invalid sequence as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// A finite double as the library writes it, "null" for NaN and infinities.
void append_json_number(std::string& out, double value);

// A member name fixed in the source: checked at compile time to need no
// escaping, so it is written as it stands.
class JsonKey {
public:
    consteval JsonKey(const char* name) : name_(name) {
        for (char c : name_)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 || c == '"' ||
                c == '\\')
                throw "a JsonKey must be plain ASCII that needs no escaping";
    }
    std::string_view name() const { return name_; }

private:
    std::string_view name_;
};

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(JsonKey name);
    JsonWriter& string(std::string_view text);
    JsonWriter& boolean(bool value);
    JsonWriter& integer(int64_t value);
    JsonWriter& unsigned_integer(uint64_t value);
    JsonWriter& number(double value);  // always with a fraction or an exponent
    // A whole value that is JSON text already, such as one written before by
    // another JsonWriter.
    JsonWriter& raw(std::string_view json_text);

private:
    void before_value();

    std::string& out_;
    // Whether the next value of the open object or array follows another:
    // false after an opening bracket and after a key.
    bool after_item_ = false;
};

}  // namespace tw
