#pragma once
// Random loss of one type of datagram on a hook of the namespace that made it
// (an nftables rule with `numgen random`: this kernel has no netem), and
// counts of what reached the hook and what it dropped. Other datagrams pass.
// With 0 % it only counts.
#include <cstdint>
#include <string>

namespace tw::test {

class DatagramLoss {
public:
    // Where the rule sits: datagrams arriving at the namespace, or leaving it.
    enum class Hook { input, output };

    // Drops `percent` % (0 to 100) of the datagrams of `type` (the header's
    // type byte) that pass the hook. Make it on a thread in the host's
    // namespace (run_in) or in the test's own.
    DatagramLoss(uint8_t type, int percent, Hook hook = Hook::input);
    // Removes the rule again (from whichever thread).
    ~DatagramLoss();
    DatagramLoss(const DatagramLoss&) = delete;
    DatagramLoss& operator=(const DatagramLoss&) = delete;

    bool ok() const { return ok_; }
    // Datagrams of the type that passed the hook, and those of them dropped
    // (0 when the counter cannot be read).
    uint64_t seen() const { return counter("seen"); }
    uint64_t dropped() const { return counter("dropped"); }

private:
    uint64_t counter(const std::string& name) const;

    std::string table_;  // one of its own, so that several can share a namespace
    int ns_fd_ = -1;     // the rule's namespace, for reading and removing it from any thread
    bool ok_ = false;
};

}  // namespace tw::test
