#include "receiver/sender_picker.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/console/key_input.hpp"
#include "common/platform/terminal.hpp"
#include "common/text/display_columns.hpp"
#include "common/text/terminal_text.hpp"

namespace tw {
namespace {

constexpr int kCountdownSteps = 50;  // of 100 ms
constexpr int kPromptPollMs = 20;
constexpr size_t kNameColumns = 24;  // a longer name is shown whole

enum class Choice { chosen, rescan, quit, ended };

bool is_quit(const Key& k) { return k.kind == KeyKind::character && (k.ch == 'q' || k.ch == 'Q'); }

struct Picker {
    std::atomic<bool>& running;
    const SenderPickerIo& io;

    void sleep(int ms) const {
        if (io.sleep_ms)
            io.sleep_ms(ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    void flush() const { std::fflush(io.out); }

    // Keys typed at a terminal while a scan ran are thrown away; keys that
    // come through a pipe were not typed during the scan and are kept.
    void discard_typed_keys() const {
        if (term::stdin_is_terminal()) term::flush_input();
    }

    // Ends early on q (quit) or the end of input.
    Choice countdown() const {
        for (int i = 0; i < kCountdownSteps && running.load(); ++i) {
            std::fprintf(io.out, "\rNo senders found. Retrying in %ds...  (press q to quit)   ", 5 - i / 10);
            flush();
            const KeyEvent ev = read_console_key(0);
            if (ev.status == KeyRead::end_of_input) return Choice::ended;
            if (ev.status == KeyRead::pressed && is_quit(ev.key)) return Choice::quit;
            sleep(100);
        }
        return Choice::rescan;
    }

    Choice read_choice(const std::vector<MdnsPeer>& peers, size_t& picked) const {
        std::string digits;
        while (running.load()) {
            const KeyEvent ev = read_console_key(0);
            if (ev.status == KeyRead::end_of_input) return Choice::ended;
            if (ev.status != KeyRead::pressed || (ev.key.kind == KeyKind::character && ev.key.ch == 0)) {
                sleep(kPromptPollMs);
                continue;
            }
            if (ev.key.kind != KeyKind::character) continue;
            const unsigned char c = ev.key.ch;
            if (c == 'q' || c == 'Q') return Choice::quit;
            if (c == 13 || c == 10) {
                std::fputs("\n", io.out);
                if (!digits.empty()) {
                    errno = 0;
                    const long long n = std::strtoll(digits.c_str(), nullptr, 10);
                    if (errno == 0 && n >= 1 && static_cast<unsigned long long>(n) <= peers.size()) {
                        picked = static_cast<size_t>(n - 1);
                        return Choice::chosen;
                    }
                }
                std::fputs("Invalid selection. Scanning again...\n", io.out);
                flush();
                return Choice::rescan;
            }
            if (c == 8 || c == 127) {
                if (!digits.empty()) {
                    digits.pop_back();
                    std::fputs("\b \b", io.out);
                }
                flush();
            } else if (c >= '0' && c <= '9') {
                digits.push_back(static_cast<char>(c));
                std::fprintf(io.out, "%c", c);
                flush();
            }
        }
        return Choice::quit;
    }

    PickedSender run() const {
        std::fputs("Searching for Tidewhistler senders on LAN...\n", io.out);
        flush();
        int attempt = 0;
        while (running.load()) {
            std::fprintf(io.out, "\rScanning... attempt %d  (press q to quit)   ", ++attempt);
            flush();
            const std::vector<MdnsPeer> peers = io.browse(kPickerBrowseMs);
            if (!running.load()) break;
            discard_typed_keys();
            Choice c = Choice::rescan;
            size_t picked = 0;
            if (peers.empty()) {
                c = countdown();
            } else {
                std::fprintf(io.out, "\r%55s\r\n", "");
                std::fputs("Discovered senders:\n", io.out);
                for (size_t i = 0; i < peers.size(); ++i) {
                    const MdnsPeer& p = peers[i];
                    const std::string name = column_field(terminal_safe(p.name), kNameColumns, FieldOverflow::run_on);
                    std::fprintf(io.out, "  [%zu] %s  %s:%u  (%u Hz / %u ch)\n", i + 1, name.c_str(),
                                 terminal_safe(p.ip).c_str(), unsigned{p.port}, unsigned{p.sample_rate},
                                 unsigned{p.channels});
                }
                std::fprintf(io.out, "\nSelect sender [1-%zu] (or q to quit): ", peers.size());
                flush();
                c = read_choice(peers, picked);
                if (c == Choice::rescan) attempt = 0;
            }
            if (c == Choice::chosen) return {peers[picked].ip, peers[picked].port, false};
            if (c == Choice::quit) {
                running.store(false);
                break;
            }
            if (c == Choice::ended) return {"", 0, true};
        }
        return {};
    }
};

}  // namespace

PickedSender finish_discovery(const ConsoleInputGuard& guard, PickedSender result) {
    restore_console_input(guard);
    return result;
}

PickedSender discover_sender(std::atomic<bool>& running, const SenderPickerIo& io) {
    ConsoleInputGuard guard;
    set_raw_console_input(guard);
    return finish_discovery(guard, Picker{running, io}.run());
}

}  // namespace tw
