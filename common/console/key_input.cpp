#include "common/console/key_input.hpp"

#include "common/platform/terminal.hpp"

namespace tw {

KeyEvent read_console_key(int timeout_ms) {
    int byte = term::read_input_byte(timeout_ms);
    if (byte == term::kNoInput) return {KeyRead::no_key, {}};
    if (byte == term::kEndOfInput) return {KeyRead::end_of_input, {}};
    KeyDecoder decoder;
    for (;;) {
        if (auto key = decoder.feed(static_cast<unsigned char>(byte))) return {KeyRead::pressed, *key};
        byte = term::read_input_byte(kKeySequencePauseMs);
        // End of input inside a sequence still ends that key; the next read reports the end.
        if (byte < 0) return {KeyRead::pressed, decoder.pause()};
    }
}

}  // namespace tw
