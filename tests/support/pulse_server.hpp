#pragma once
// A private sound server for one test process: a daemon of its own in a
// temporary runtime folder, with only the modules the test names. While it
// lives, PULSE_SERVER points this process (and the programs it starts) at it.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/audio/device_info.hpp"

namespace tw::test {

class PulseServer {
public:
    // One module per entry, with its arguments: "module-null-sink sink_name=out
    // rate=48000 channels=2". "{dir}" in an entry becomes the runtime folder
    // (for the FIFOs of pipe sources and sinks).
    explicit PulseServer(const std::vector<std::string>& modules);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // The daemon runs and takes clients.
    bool ok() const { return ready_; }
    const std::string& dir() const { return dir_; }
    // The daemon's process, -1 when it is not running.
    pid_t pid() const { return pid_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // "unix:<dir>/pulse/native"
    std::string server() const;
    // What the daemon printed so far, for failure messages.
    std::string log() const;

    // Runs pactl against this server; its exit status (-1 when it could not
    // run), with its standard output in *out when given.
    int pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;
    // Writes interleaved 16-bit samples into the FIFO of a pipe source (a name
    // in dir()), in atomic writes of whole frames. The daemon aborts when one of
    // its reads ends inside a frame, so a pipe source's frame size must divide
    // 4096 bytes (1, 2, 4, 8 ... channels).
    bool feed(const std::string& fifo, const std::vector<int16_t>& samples, uint32_t channels) const;

    // Ends the daemon now; clients then find no server.
    void stop();

    // How a device goes away under a running stream.
    enum class Loss { module_unloaded, server_ended };
    // Unloads `module` (the device's) or ends the daemon, then gives the
    // clients' audio threads a moment to meet the loss. False if it failed.
    bool lose(Loss loss, const std::string& module);

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
    bool had_env_ = false;
    std::string saved_env_;
};

// A test suite whose tests share one server, started before the first of
// them with the modules that Suite::modules() names.
template <typename Suite>
class PulseServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new PulseServer(Suite::modules()); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->log(); }

    static inline PulseServer* server_ = nullptr;
};

// What the audio classes need of a device: its id.
inline DeviceInfo device_with_id(const std::string& id) {
    DeviceInfo d;
    d.id = id;
    return d;
}

}  // namespace tw::test
