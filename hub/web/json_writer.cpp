#include "hub/web/json_writer.hpp"

#include <array>
#include <algorithm>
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
    for (int b = 0; b < 256; ++b)
        t[b] = b < 0x20 || b == '"' || b == '\\' ? kEscaped : b >= 0x80 ? kMultiByte : kPlain;
    return t;
}
constexpr std::array<uint8_t, 256> kByteClass = byte_classes();

void append_escaped(std::string& out, uint8_t c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(u, sizeof u);
        }
    }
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

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        // Printable ASCII other than '"' and '\\' goes out in whole runs.
        size_t run = i;
        while (run < size && kByteClass[bytes[run]] == kPlain) ++run;
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            if (i == size) break;
        }
        if (kByteClass[bytes[i]] == kEscaped) {
            append_escaped(out, bytes[i]);
            ++i;
            continue;
        }
        const Utf8Sequence s = utf8_sequence_at(text, i);
        if (s.valid) {
            out.append(text.data() + i, s.length);
        } else {
            // A broken sequence becomes one U+FFFD; the byte that broke it
            // is read again as the start of what follows.
            out += kReplacement;
        }
        i += s.length;
    }
    out += '"';
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    char buf[64];
    char* p = buf;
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
    out.append(buf, p);
}

void JsonWriter::before_value() {
    if (after_item_) out_ += ',';
    after_item_ = true;
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    after_item_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    after_item_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    after_item_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    after_item_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t value) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    before_value();
    append_json_number(out_, value);
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
    return *this;
}

}  // namespace tw
