#pragma once
// Random loss of AUDIO datagrams on the input hook of the namespace that made
// it, and counts of what reached the hook and what it dropped.
#include "common/protocol/datagrams.hpp"
#include "tests/support/datagram_loss.hpp"

namespace tw::test {

class AudioLoss : public DatagramLoss {
public:
    // Drops `percent` % (0 to 100) of the AUDIO datagrams that arrive.
    explicit AudioLoss(int percent) : DatagramLoss(kPacketAudio, percent) {}
};

}  // namespace tw::test
