#include "common/console/key_decoder.hpp"

namespace tw {
namespace {

constexpr Key kNoCharacter{};

// Final byte of ESC [ ... or ESC O ...; modifiers in the parameters (Ctrl+Up
// is ESC [ 1 ; 5 A) leave an arrow an arrow.
Key from_final(unsigned char final) {
    switch (final) {
        case 'A':
            return {KeyKind::Up, 0};
        case 'B':
            return {KeyKind::Down, 0};
        case 'C':
            return {KeyKind::Right, 0};
        case 'D':
            return {KeyKind::Left, 0};
        default:
            return kNoCharacter;
    }
}

}  // namespace

std::optional<Key> KeyDecoder::feed(unsigned char byte) {
    switch (state_) {
        case State::Ground:
            if (byte == kKeyEsc) {
                state_ = State::Escape;
                return std::nullopt;
            }
            return Key{KeyKind::Character, byte};
        case State::Escape:
            if (byte == '[' || byte == 'O') {
                state_ = byte == '[' ? State::ControlSequence : State::Sequence;
                return std::nullopt;
            }
            if (byte == kKeyEsc) return Key{KeyKind::Character, kKeyEsc};  // the first was a lone Esc
            // ESC and one more byte is an Alt chord; it must not reach the caller as a letter.
            state_ = State::Ground;
            return kNoCharacter;
        case State::ControlSequence:
            // The Linux text console sends F1 to F5 as ESC [ [ and one letter.
            if (byte == '[') {
                state_ = State::ConsoleFunctionKey;
                return std::nullopt;
            }
            state_ = State::Sequence;
            return feed(byte);
        case State::ConsoleFunctionKey:
            state_ = State::Ground;
            return kNoCharacter;
        case State::Sequence:
            if (byte >= 0x20 && byte <= 0x3F) return std::nullopt;  // parameters and intermediates
            state_ = State::Ground;
            if (byte >= 0x40 && byte <= 0x7E) return from_final(byte);
            // Not part of a sequence: the sequence was broken off, the byte is a key of its own.
            return feed(byte);
    }
    return std::nullopt;
}

Key KeyDecoder::pause() {
    const State was = state_;
    state_ = State::Ground;
    return was == State::Escape ? Key{KeyKind::Character, kKeyEsc} : kNoCharacter;
}

}  // namespace tw
