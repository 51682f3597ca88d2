#include "common/mdns/dns_names.hpp"

#include <algorithm>
#include <cstring>

namespace tw {
namespace {

// Counts pointers with no label between them, as each label resets the count. A loop that passes
// through labels is stopped by kMaxLabels instead.
constexpr int kMaxPointersInARow = 16;
constexpr int kMaxLabels = 64;
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxPointerTarget = 0x3FFF;

// The one walk over a received name. Every offset is checked against `size`,
// pointer chains and label counts are bounded, so a hostile name can neither
// read outside the datagram nor loop.
template <class OnLabel>
bool walk_name(const uint8_t* msg, size_t size, size_t offset, size_t& end, OnLabel&& on_label) {
    size_t pos = offset;
    size_t end_pos = 0;
    bool jumped = false;
    int pointers = 0;
    int labels = 0;
    for (;;) {
        if (pos >= size) return false;
        const uint8_t len = msg[pos];
        if (len == 0) {
            if (!jumped) end_pos = pos + 1;
            break;
        }
        if ((len & 0xC0) == 0xC0) {
            if (pos + 1 >= size) return false;
            // The low 14 bits of the two bytes are an offset from the start of the message: C1 2C
            // gives 1 * 256 + 44 = 300.
            const size_t target = (static_cast<size_t>(len & 0x3F) << 8) | msg[pos + 1];
            if (target >= size) return false;
            if (++pointers > kMaxPointersInARow) return false;
            if (!jumped) {
                // Only the first pointer fixes the end, since what follows a jump lies elsewhere
                // in the message. A label "abc" at 40 takes bytes 40 to 43, a pointer at 44 makes
                // the end 46, and the walk goes on at the target.
                end_pos = pos + 2;
                jumped = true;
            }
            pos = target;
            continue;
        }
        if (pos + 1 + len > size) return false;
        if (++labels > kMaxLabels) return false;
        pointers = 0;
        on_label(std::string_view(reinterpret_cast<const char*>(msg + pos + 1), len));
        pos += 1 + static_cast<size_t>(len);
    }
    end = end_pos;
    return true;
}

// Splits dotted text into labels one at a time; the text has no trailing dot.
struct LabelCursor {
    std::string_view text;
    size_t start = 0;
    bool done;

    explicit LabelCursor(std::string_view t) : text(t), done(t.empty()) {}
    std::string_view rest() const { return text.substr(start); }
    std::string_view label() const {
        size_t dot = text.find('.', start);
        return text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    }
    void advance() {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            done = true;
        } else {
            start = dot + 1;
        }
    }
};

std::string_view drop_trailing_dot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

template <class Equal>
bool labels_match(const uint8_t* msg, size_t size, size_t offset, std::string_view dotted, size_t& end, Equal&& equal) {
    LabelCursor want(drop_trailing_dot(dotted));
    bool same = true;
    bool ok = walk_name(msg, size, offset, end, [&](std::string_view label) {
        if (!same) return;
        if (want.done || !equal(label, want.label())) {
            same = false;
            return;
        }
        want.advance();
    });
    return ok && same && want.done;
}

bool equal_bytes(std::string_view a, std::string_view b) { return a == b; }

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Finds an earlier name in the message whose labels are exactly `rest`.
bool find_suffix(const uint8_t* buffer, size_t written, std::string_view rest, const MdnsNameTable& table,
                 size_t& found) {
    // The walk sees only the bytes written so far. Labels of the name now being written are in the
    // table too, but their walk runs into `written` before any zero byte and fails, so a name
    // never points into itself.
    for (size_t i = 0; i < table.count; ++i) {
        size_t end = 0;
        if (labels_match(buffer, written, table.offsets[i], rest, end, equal_bytes)) {
            found = table.offsets[i];
            return true;
        }
    }
    return false;
}

void remember_offset(MdnsNameTable& table, size_t offset) {
    // A pointer holds 14 bits; a label written further in can never be pointed at.
    if (offset > kMaxPointerTarget) return;
    // The slots form a ring: the 17th offset goes into slot 0 while the count stays at 16.
    table.offsets[table.next] = offset;
    table.next = (table.next + 1) % 16;
    if (table.count < 16) ++table.count;
}

}  // namespace

uint8_t* mdns_write_name(uint8_t* buffer, size_t capacity, uint8_t* pos, std::string_view name, MdnsNameTable* table) {
    if (!pos || !buffer || pos < buffer || pos > buffer + capacity) return nullptr;
    const uint8_t* const limit = buffer + capacity;
    LabelCursor labels(drop_trailing_dot(name));
    while (!labels.done) {
        const std::string_view label = labels.label();
        if (label.empty() || label.size() > kMaxLabelLength) return nullptr;
        size_t target = 0;
        if (table && find_suffix(buffer, static_cast<size_t>(pos - buffer), labels.rest(), *table, target)) {
            if (limit - pos < 2) return nullptr;
            pos[0] = static_cast<uint8_t>(0xC0 | (target >> 8));
            pos[1] = static_cast<uint8_t>(target & 0xFF);
            return pos + 2;
        }
        if (static_cast<size_t>(limit - pos) < label.size() + 2) return nullptr;
        const size_t offset = static_cast<size_t>(pos - buffer);
        *pos++ = static_cast<uint8_t>(label.size());
        std::memcpy(pos, label.data(), label.size());
        pos += label.size();
        if (table) remember_offset(*table, offset);
        labels.advance();
    }
    if (limit - pos < 1) return nullptr;
    *pos++ = 0;
    return pos;
}

bool mdns_skip_name(const uint8_t* msg, size_t size, size_t& offset) {
    size_t end = 0;
    if (!walk_name(msg, size, offset, end, [](std::string_view) {})) return false;
    offset = end;
    return true;
}

std::string_view mdns_extract_name(const uint8_t* msg, size_t size, size_t& offset, char* out, size_t out_capacity) {
    size_t written = 0;
    size_t end = 0;
    bool ok = walk_name(msg, size, offset, end, [&](std::string_view label) {
        const size_t take = std::min(label.size(), out_capacity - written);
        if (take) std::memcpy(out + written, label.data(), take);
        written += take;
        if (written < out_capacity) out[written++] = '.';
    });
    if (!ok) return std::string_view(out, 0);
    offset = end;
    return std::string_view(out, written);
}

bool mdns_name_equals_nocase(const uint8_t* msg, size_t size, size_t offset, std::string_view name) {
    size_t end = 0;
    return labels_match(msg, size, offset, name, end, equal_nocase);
}

}  // namespace tw
