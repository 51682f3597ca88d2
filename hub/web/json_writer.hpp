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
// escaping, and kept as the text that goes out, so writing it is one copy.
class JsonKey {
public:
    consteval JsonKey(const char* name) {
        text_[size_++] = ',';
        text_[size_++] = '"';
        for (const char* p = name; *p; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') throw "a JsonKey must need no escaping";
            if (size_ + 2 >= kCapacity) throw "a JsonKey must be short";
            text_[size_++] = *p;
        }
        text_[size_++] = '"';
        text_[size_++] = ':';
    }
    // ',"name":' for a member that follows another, '"name":' for the first.
    std::string_view text(bool first) const { return first ? std::string_view(text_ + 1, size_ - 1) : std::string_view(text_, size_); }

private:
    static constexpr size_t kCapacity = 48;
    char text_[kCapacity] = {};
    size_t size_ = 0;
};

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(const JsonKey& name) {
        out_ += name.text(!after_item_);
        after_item_ = false;
        return *this;
    }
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
