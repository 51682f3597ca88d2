#pragma once
// Domain names on the wire: writing with compression, the bounded walk that
// every reader uses, and decoding into a caller's buffer.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw {

// Offsets of labels already written in one message, for compression. Once 16
// are held each new one overwrites the oldest.
struct MdnsNameTable {
    size_t offsets[16] = {};
    size_t count = 0;
    size_t next = 0;
};

// Writes `name` (dotted, one trailing dot allowed) at `pos` of the message that
// starts at `buffer` and may hold `capacity` bytes; with a table, suffixes already
// written are replaced by a pointer. Returns the position after the name, or
// nullptr when it does not fit or a label is empty or longer than 63 bytes (a
// longer label would corrupt the message). A nullptr `pos` is passed through.
uint8_t* mdns_write_name(uint8_t* buffer, size_t capacity, uint8_t* pos, std::string_view name, MdnsNameTable* table);

// Walks the name at `offset` of a received message of `size` bytes. On success
// `offset` moves to the name's end (after the first pointer, or after the zero
// byte); false for an invalid name, with `offset` unchanged.
bool mdns_skip_name(const uint8_t* msg, size_t size, size_t& offset);

// Decodes the name at `offset` into `out` as dotted text ending in "."; the text
// is cut when `out` is full, while `offset` still moves to the name's true end.
// Returns a view over `out`, of length 0 (offset unchanged) for an invalid name.
std::string_view mdns_extract_name(const uint8_t* msg, size_t size, size_t& offset, char* out, size_t out_capacity);

// True when the name at `offset` is valid and its labels equal those of the
// dotted `name`, ignoring ASCII letter case.
bool mdns_name_equals_nocase(const uint8_t* msg, size_t size, size_t offset, std::string_view name);

}  // namespace tw
