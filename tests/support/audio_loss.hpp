#pragma once
// Random loss of AUDIO datagrams on the input hook of the namespace that made
// it (an nftables rule with `numgen random`: this kernel has no netem), and
// counts of what reached the hook and what it dropped. Other datagrams pass.
#include <cstdint>
#include <string>

namespace tw::test {

class AudioLoss {
public:
    // Drops `percent` % (0 to 100) of the AUDIO datagrams that arrive. Make it
    // on a thread in the host's namespace (run_in) or in the test's own.
    explicit AudioLoss(int percent);
    // Removes the rule again (from whichever thread).
    ~AudioLoss();
    AudioLoss(const AudioLoss&) = delete;
    AudioLoss& operator=(const AudioLoss&) = delete;

    bool ok() const { return ok_; }
    // AUDIO datagrams that arrived at the hook, and those of them dropped
    // (0 when the counter cannot be read).
    uint64_t seen() const { return counter("seen"); }
    uint64_t dropped() const { return counter("dropped"); }

private:
    uint64_t counter(const std::string& name) const;

    int ns_fd_ = -1;  // the rule's namespace, for reading and removing it from any thread
    bool ok_ = false;
};

}  // namespace tw::test
