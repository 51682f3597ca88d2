#pragma once
// Turns the bytes a terminal sends for key presses into keys: arrows from their
// escape sequences, everything else as the key's character. Pure logic.
#include <cstdint>
#include <optional>

namespace tw {

enum class KeyKind : uint8_t { character, up, down, left, right };

inline constexpr unsigned char kKeyEsc = 27;

struct Key {
    KeyKind kind = KeyKind::character;
    unsigned char ch = 0;  // Character keys only; 0 is a key without a character (Delete, F1, ...)

    bool operator==(const Key&) const = default;
};

class KeyDecoder {
public:
    // The next byte; a key once the byte completes one.
    std::optional<Key> feed(unsigned char byte);
    // No byte followed within the pause: a lone ESC is the Esc key, a cut-off
    // sequence a key without a character.
    Key pause();
    // Inside an escape sequence: the caller should wait a little for more bytes.
    bool in_sequence() const { return state_ != State::ground; }

private:
    // ControlSequence: just after ESC [; Sequence: inside ESC [ ... or ESC O ...
    enum class State : uint8_t { ground, escape, control_sequence, console_function_key, sequence };
    State state_ = State::ground;
};

}  // namespace tw
