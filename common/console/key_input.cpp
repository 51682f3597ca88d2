#include "common/console/key_input.hpp"

#include "common/platform/terminal.hpp"

namespace tw {

KeyEvent read_console_key(int timeout_ms) {
    int byte = term::read_input_byte(timeout_ms);
    if (byte == term::kNoInput) return {KeyRead::NoKey, {}};
    if (byte == term::kEndOfInput) return {KeyRead::EndOfInput, {}};
    KeyDecoder decoder;
    for (;;) {
        if (auto key = decoder.feed(static_cast<unsigned char>(byte))) return {KeyRead::Pressed, *key};
        byte = term::read_input_byte(kKeySequencePauseMs);
        // End of input inside a sequence still ends that key; the next read reports the end.
        if (byte < 0) return {KeyRead::Pressed, decoder.pause()};
    }
}

}  // namespace tw
