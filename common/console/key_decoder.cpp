#include "common/console/key_decoder.hpp"

namespace tw {
namespace {

constexpr Key kNoCharacter{};

// Final byte of ESC [ ... or ESC O ...; modifiers in the parameters (Ctrl+Up
// is ESC [ 1 ; 5 A) leave an arrow an arrow.
Key from_final(unsigned char final) {
    switch (final) {
        case 'A':
            return {KeyKind::up, 0};
        case 'B':
            return {KeyKind::down, 0};
        case 'C':
            return {KeyKind::right, 0};
        case 'D':
            return {KeyKind::left, 0};
        default:
            return kNoCharacter;
    }
}

}  // namespace

std::optional<Key> KeyDecoder::feed(unsigned char byte) {
    switch (state_) {
        case State::ground:
            if (byte == kKeyEsc) {
                state_ = State::escape;
                return std::nullopt;
            }
            return Key{KeyKind::character, byte};
        case State::escape:
            if (byte == '[' || byte == 'O') {
                state_ = byte == '[' ? State::control_sequence : State::sequence;
                return std::nullopt;
            }
            if (byte == kKeyEsc) return Key{KeyKind::character, kKeyEsc};  // the first was a lone Esc
            // ESC and one more byte is an Alt chord; it must not reach the caller as a letter.
            state_ = State::ground;
            return kNoCharacter;
        case State::control_sequence:
            // The Linux text console sends F1 to F5 as ESC [ [ and one letter.
            if (byte == '[') {
                state_ = State::console_function_key;
                return std::nullopt;
            }
            state_ = State::sequence;
            return feed(byte);
        case State::console_function_key:
            state_ = State::ground;
            return kNoCharacter;
        case State::sequence:
            if (byte >= 0x20 && byte <= 0x3F) return std::nullopt;  // parameters and intermediates
            state_ = State::ground;
            if (byte >= 0x40 && byte <= 0x7E) return from_final(byte);
            // Not part of a sequence: the sequence was broken off, the byte is a key of its own.
            return feed(byte);
    }
    return std::nullopt;
}

Key KeyDecoder::pause() {
    const State was = state_;
    state_ = State::ground;
    return was == State::escape ? Key{KeyKind::character, kKeyEsc} : kNoCharacter;
}

}  // namespace tw
