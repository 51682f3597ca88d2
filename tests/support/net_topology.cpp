#include "tests/support/net_topology.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tw::test {
namespace {

constexpr const char* kBridge = "twbr0";

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// A fresh network namespace, held by a descriptor of this process.
int new_namespace() {
    int fd = -1;
    std::thread maker([&] {
        if (unshare(CLONE_NEWNET) == 0) fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    maker.join();
    return fd;
}

}  // namespace

bool run_in(const NetHost& host, const std::function<void()>& body) {
    bool joined = false;
    std::thread worker([&] {
        joined = setns(host.ns_fd, CLONE_NEWNET) == 0;
        if (joined) body();
    });
    worker.join();
    return joined;
}

NetTopology::NetTopology() {
    // Without snooping the bridge floods multicast to every port, as a plain
    // switch on a small LAN does.
    ok_ = sh(std::string("ip link add ") + kBridge + " type bridge mcast_snooping 0 && ip link set " + kBridge +
             " up && ip addr add " + kBridgeIp + "/24 dev " + kBridge);
}

NetTopology::~NetTopology() {
    // The links go now, not whenever the kernel gets round to the namespaces.
    for (size_t i = 0; i < hosts_.size(); ++i) {
        sh("ip link del tw-" + std::to_string(i + 1) + " 2>/dev/null");
        close(hosts_[i]->ns_fd);
    }
    if (ok_) sh(std::string("ip link del ") + kBridge + " 2>/dev/null");
}

const NetHost* NetTopology::add_host(const std::string& name) {
    if (!ok_) return nullptr;
    auto host = std::make_unique<NetHost>();
    host->name = name;
    host->ip = "10.77.1." + std::to_string(hosts_.size() + 1);
    host->ns_fd = new_namespace();
    if (host->ns_fd < 0) return nullptr;
    const std::string link = "tw-" + std::to_string(hosts_.size() + 1);
    const std::string ns_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(host->ns_fd);
    if (!sh("ip link add " + link + " type veth peer name eth0 netns " + ns_path + " && ip link set " + link +
            " master " + kBridge + " && ip link set " + link + " up")) {
        close(host->ns_fd);
        return nullptr;
    }
    bool configured = false;
    const bool joined = run_in(*host, [&] {
        configured = sh("ip link set lo up && ip link set eth0 multicast on && ip addr add " + host->ip +
                        "/24 dev eth0 && ip link set eth0 up && ip route add 224.0.0.0/4 dev eth0");
    });
    if (!joined || !configured) {
        close(host->ns_fd);
        return nullptr;
    }
    hosts_.push_back(std::move(host));
    return hosts_.back().get();
}

}  // namespace tw::test
