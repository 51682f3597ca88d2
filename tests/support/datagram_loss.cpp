#include "tests/support/datagram_loss.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include "tests/support/command.hpp"

namespace tw::test {
namespace {

std::atomic<int> tables_made{0};

// nft run inside the namespace held by ns_fd, whichever thread asks; `input`
// goes to its standard input.
std::string nft(int ns_fd, const std::string& args, int* exit_code, const std::string& input = "") {
    return run_command("printf '%s\\n' '" + input + "' | nsenter --net=/proc/" + std::to_string(getpid()) + "/fd/" +
                           std::to_string(ns_fd) + " nft " + args,
                       exit_code);
}

}  // namespace

DatagramLoss::DatagramLoss(uint8_t type, int percent, Hook hook)
    : table_("tw_loss_" + std::to_string(getpid()) + "_" + std::to_string(++tables_made)) {
    ns_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ns_fd_ < 0) return;
    const std::string chain = hook == Hook::input ? "input" : "output";
    // A datagram of ours: UDP payload starting with the magic "TWHL", then the
    // type byte (bit offsets count from the UDP header, which is 8 bytes). The
    // random number runs from 0 to 99, so 100 % takes no draw.
    const std::string draw = percent >= 100 ? "" : "numgen random mod 100 < " + std::to_string(percent) + " ";
    const std::string rules = "table inet " + table_ + " { counter seen { }; counter dropped { }; chain " + chain +
                              " { type filter hook " + chain +
                              " priority 0; policy accept; meta l4proto udp @th,64,32 0x5457484c @th,104,8 " +
                              std::to_string(type) + " counter name seen " + draw + "counter name dropped drop; }; }";
    int code = -1;
    nft(ns_fd_, "-f -", &code, rules);
    ok_ = code == 0;
}

DatagramLoss::~DatagramLoss() {
    if (ok_) {
        int code = -1;
        nft(ns_fd_, "delete table inet " + table_, &code);
    }
    if (ns_fd_ >= 0) close(ns_fd_);
}

uint64_t DatagramLoss::counter(const std::string& name) const {
    if (!ok_) return 0;
    int code = -1;
    const std::string text = nft(ns_fd_, "list counter inet " + table_ + " " + name, &code);
    std::smatch m;
    if (code != 0 || !std::regex_search(text, m, std::regex("packets ([0-9]+)"))) return 0;
    return std::stoull(m[1]);
}

}  // namespace tw::test
