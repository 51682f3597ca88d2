#include "tests/support/audio_loss.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "tests/support/command.hpp"

namespace tw::test {
namespace {

constexpr const char* kTable = "tw_audio_loss";

// nft run inside the namespace held by ns_fd, whichever thread asks; `input`
// goes to its standard input.
std::string nft(int ns_fd, const std::string& args, int* exit_code, const std::string& input = "") {
    return run_command("printf '%s\\n' '" + input + "' | nsenter --net=/proc/" + std::to_string(getpid()) + "/fd/" +
                           std::to_string(ns_fd) + " nft " + args,
                       exit_code);
}

}  // namespace

AudioLoss::AudioLoss(int percent) {
    ns_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ns_fd_ < 0) return;
    // An AUDIO datagram: UDP payload starting with the magic "TWHL", type byte 1
    // (bit offsets count from the UDP header, which is 8 bytes).
    const std::string rules = std::string("table inet ") + kTable +
                              " { counter seen { }; counter dropped { }; chain input { type filter hook input "
                              "priority 0; policy accept; meta l4proto udp @th,64,32 0x5457484c @th,104,8 1 "
                              "counter name seen numgen random mod 100 < " +
                              std::to_string(percent) + " counter name dropped drop; }; }";
    int code = -1;
    nft(ns_fd_, "-f -", &code, rules);
    ok_ = code == 0;
}

AudioLoss::~AudioLoss() {
    if (ok_) {
        int code = -1;
        nft(ns_fd_, std::string("delete table inet ") + kTable, &code);
    }
    if (ns_fd_ >= 0) close(ns_fd_);
}

uint64_t AudioLoss::counter(const std::string& name) const {
    if (!ok_) return 0;
    int code = -1;
    const std::string text = nft(ns_fd_, std::string("list counter inet ") + kTable + " " + name, &code);
    std::smatch m;
    if (code != 0 || !std::regex_search(text, m, std::regex("packets ([0-9]+)"))) return 0;
    return std::stoull(m[1]);
}

}  // namespace tw::test
