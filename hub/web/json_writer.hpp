#pragma once
// Compact JSON text written straight into a buffer, as the JSON library's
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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tw {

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
    std::string_view text(bool first) const {
        return first ? std::string_view(text_ + 1, size_ - 1) : std::string_view(text_, size_);
    }

private:
    static constexpr size_t kCapacity = 48;
    char text_[kCapacity] = {};
    size_t size_ = 0;
};

// Writes into a buffer of its own through a plain pointer, so that the
// many small pieces of a large document cost a copy each and no more.
class JsonWriter {
public:
    // `capacity`: what the whole text is expected to need (it grows beyond).
    explicit JsonWriter(size_t capacity = 0);
    JsonWriter(const JsonWriter&) = delete;  // the pointers are into its own buffer
    JsonWriter& operator=(const JsonWriter&) = delete;

    JsonWriter& begin_object() { return open('{'); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('['); }
    JsonWriter& end_array() { return close(']'); }
    JsonWriter& key(const JsonKey& name) {
        put(name.text(!after_item_));
        after_item_ = false;
        return *this;
    }
    // Quoted: '"', '\\' and bytes below 0x20 escaped, other UTF-8 as it is,
    // each invalid sequence as U+FFFD.
    JsonWriter& string(std::string_view text);
    JsonWriter& boolean(bool value);
    JsonWriter& integer(int64_t value);
    JsonWriter& unsigned_integer(uint64_t value);
    // Always with a fraction or an exponent; "null" for NaN and infinities.
    JsonWriter& number(double value);
    // A whole value that is JSON text already, such as one written before by
    // another JsonWriter.
    JsonWriter& raw(std::string_view json_text) {
        before_value();
        put(json_text);
        return *this;
    }

    // The text written so far; the writer is empty afterwards.
    std::string take();

private:
    void before_value() {
        if (after_item_) put(',');
        after_item_ = true;
    }
    JsonWriter& open(char bracket) {
        before_value();
        put(bracket);
        after_item_ = false;
        return *this;
    }
    JsonWriter& close(char bracket) {
        put(bracket);
        after_item_ = true;
        return *this;
    }
    char* room(size_t n) {
        if (static_cast<size_t>(end_ - pos_) < n) grow(n);
        return pos_;
    }
    void put(char c) { *room(1) = c, ++pos_; }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        pos_ += text.size();
    }
    void grow(size_t n);
    void escape(std::string_view text);

    std::string buffer_;  // sized ahead; only [data, pos_) is written
    char* pos_;
    char* end_;
    // Whether the next value of the open object or array follows another:
    // false after an opening bracket and after a key.
    bool after_item_ = false;
};

}  // namespace tw
