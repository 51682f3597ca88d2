#include "hub/web/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text/utf8.hpp"

namespace tw {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

enum ByteClass : uint8_t { kPlain, kEscaped, kMultiByte };

constexpr std::array<uint8_t, 256> byte_classes() {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = b < 0x20 || b == '"' || b == '\\' ? kEscaped : b >= 0x80 ? kMultiByte : kPlain;
    return t;
}
constexpr std::array<uint8_t, 256> kByteClass = byte_classes();

// The escape of a byte below 0x20, '"' or '\\'; returns its length.
size_t escape_of(uint8_t c, char* out) {
    const char* short_form = nullptr;
    switch (c) {
        case '"':
            short_form = "\\\"";
            break;
        case '\\':
            short_form = "\\\\";
            break;
        case '\b':
            short_form = "\\b";
            break;
        case '\t':
            short_form = "\\t";
            break;
        case '\n':
            short_form = "\\n";
            break;
        case '\f':
            short_form = "\\f";
            break;
        case '\r':
            short_form = "\\r";
            break;
        default:
            break;
    }
    if (short_form) {
        out[0] = short_form[0];
        out[1] = short_form[1];
        return 2;
    }
    const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    std::memcpy(out, u, sizeof u);
    return sizeof u;
}

// "e+05", "e-310": a sign and at least two digits.
char* append_exponent(char* p, int e) {
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    unsigned k = static_cast<unsigned>(std::abs(e));
    if (k >= 100) *p++ = static_cast<char>('0' + k / 100);
    *p++ = static_cast<char>('0' + k / 10 % 10);
    *p++ = static_cast<char>('0' + k % 10);
    return p;
}

}  // namespace

JsonWriter::JsonWriter(size_t capacity) : buffer_(capacity, '\0'), pos_(buffer_.data()), end_(pos_ + capacity) {}

void JsonWriter::grow(size_t n) {
    const size_t used = static_cast<size_t>(pos_ - buffer_.data());
    buffer_.resize(std::max(2 * buffer_.size(), used + n + 256));
    pos_ = buffer_.data() + used;
    end_ = buffer_.data() + buffer_.size();
}

std::string JsonWriter::take() {
    buffer_.resize(static_cast<size_t>(pos_ - buffer_.data()));
    std::string text = std::move(buffer_);
    buffer_.clear();
    pos_ = end_ = buffer_.data();
    after_item_ = false;
    return text;
}

void JsonWriter::escape(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        // Printable ASCII other than '"' and '\\' goes out in whole runs.
        size_t run = i;
        while (run < size && kByteClass[bytes[run]] == kPlain) ++run;
        if (run > i) {
            put(text.substr(i, run - i));
            i = run;
            if (i == size) break;
        }
        if (kByteClass[bytes[i]] == kEscaped) {
            pos_ += escape_of(bytes[i], room(6));
            ++i;
            continue;
        }
        const Utf8Sequence s = utf8_sequence_at(text, i);
        // A broken sequence becomes one U+FFFD; the byte that broke it is
        // read again as the start of what follows.
        put(s.valid ? text.substr(i, s.length) : std::string_view(kReplacement, 3));
        i += s.length;
    }
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    put('"');
    escape(text);
    put('"');
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    put(value ? std::string_view("true") : std::string_view("false"));
    return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
    before_value();
    char* p = room(24);
    pos_ = std::to_chars(p, p + 24, value).ptr;
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t value) {
    before_value();
    char* p = room(24);
    pos_ = std::to_chars(p, p + 24, value).ptr;
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    before_value();
    if (!std::isfinite(value)) {
        put("null");
        return *this;
    }
    // At most a sign, 17 digits, "0." and three zeros, or a point and "e-324".
    char* p = room(32);
    if (std::signbit(value)) {
        *p++ = '-';
        value = -value;
    }
    if (value == 0) {
        std::memcpy(p, "0.0", 3);
        pos_ = p + 3;
        return *this;
    }
    // Shortest digits as "d.ddde±x"; then laid out as the library does: plain
    // decimals for decimal exponents from -4 up to 15, else an exponent.
    char sci[32];
    const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    char digits[20];
    int k = 0;
    const char* q = sci;
    for (; q < end && *q != 'e'; ++q)
        if (*q != '.') digits[k++] = *q;
    // q is at the 'e'; the exponent's sign is always written.
    int exponent = 0;
    std::from_chars(q + 2, end, exponent);
    const int n = (q[1] == '-' ? -exponent : exponent) + 1;  // digits before the decimal point
    constexpr int kMinExp = -4, kMaxExp = 15;
    if (k <= n && n <= kMaxExp) {
        p = std::copy(digits, digits + k, p);
        p = std::fill_n(p, n - k, '0');
        *p++ = '.';
        *p++ = '0';
    } else if (0 < n && n <= kMaxExp) {
        p = std::copy(digits, digits + n, p);
        *p++ = '.';
        p = std::copy(digits + n, digits + k, p);
    } else if (kMinExp < n && n <= 0) {
        *p++ = '0';
        *p++ = '.';
        p = std::fill_n(p, -n, '0');
        p = std::copy(digits, digits + k, p);
    } else {
        *p++ = digits[0];
        if (k > 1) {
            *p++ = '.';
            p = std::copy(digits + 1, digits + k, p);
        }
        p = append_exponent(p, n - 1);
    }
    pos_ = p;
    return *this;
}

}  // namespace tw
