#pragma once
// Several hosts on one test LAN: each host is a network namespace of its own,
// joined by a veth pair to a bridge in the namespace that made the topology
// (the test's fresh one), with an address in 10.77.1.0/24 and a multicast
// route over its link, so that mDNS really crosses a link between hosts.
// Nothing here reaches the machine's real interfaces.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tw::test {

class HostThread;

struct NetHost {
    std::string name;
    std::string ip;  // on the host's link "eth0"
    int ns_fd = -1;  // the host's network namespace
    // The host's own thread, inside its namespace, alive as long as the host.
    std::shared_ptr<HostThread> thread;
};

// Runs `body` on the host's own thread and waits for it: sockets it opens and
// programs it starts (a child inherits the namespace of the thread that forks
// it) belong to that host. The thread outlives the call, so a child that is
// tied to its parent thread's life (PR_SET_PDEATHSIG) keeps running until the
// topology goes. False when the host has no thread; the body then does not run.
bool run_in(const NetHost& host, const std::function<void()>& body);

class NetTopology {
public:
    // Makes the bridge, with address 10.77.1.254 so that the test itself can
    // reach every host. Call it inside a namespace of the test's own
    // (enter_fresh_netns).
    NetTopology();
    // Ends the hosts' threads and removes the links and the bridge; the
    // hosts' namespaces go with their last user.
    ~NetTopology();
    NetTopology(const NetTopology&) = delete;
    NetTopology& operator=(const NetTopology&) = delete;

    bool ok() const { return ok_; }
    // A new host 10.77.1.<n> (n = 1, 2, ... in order of adding), or nullptr
    // when it could not be set up. It lives as long as the topology.
    const NetHost* add_host(const std::string& name);
    const std::vector<std::unique_ptr<NetHost>>& hosts() const { return hosts_; }

    static constexpr const char* kBridgeIp = "10.77.1.254";

private:
    bool ok_ = false;
    std::vector<std::unique_ptr<NetHost>> hosts_;
};

}  // namespace tw::test
