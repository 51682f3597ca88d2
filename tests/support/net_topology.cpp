#include "tests/support/net_topology.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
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

// A thread that joins a namespace once and then runs what it is handed, one
// body at a time, until it is destroyed.
class HostThread {
public:
    explicit HostThread(int ns_fd) {
        std::promise<bool> joined;
        auto result = joined.get_future();
        thread_ = std::thread([this, ns_fd, &joined] {
            joined.set_value(setns(ns_fd, CLONE_NEWNET) == 0);
            serve();
        });
        ok_ = result.get();
    }
    ~HostThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool ok() const { return ok_; }
    void run(const std::function<void()>& body) {
        std::promise<void> done;
        auto finished = done.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back([&] {
                body();
                done.set_value();
            });
        }
        wake_.notify_all();
        finished.get();
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    bool ok_ = false;
    std::thread thread_;
};

bool run_in(const NetHost& host, const std::function<void()>& body) {
    if (!host.thread || !host.thread->ok()) return false;
    host.thread->run(body);
    return true;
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
        hosts_[i]->thread.reset();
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
    host->thread = std::make_shared<HostThread>(host->ns_fd);
    bool configured = false;
    const bool joined = run_in(*host, [&] {
        configured = sh("ip link set lo up && ip link set eth0 multicast on && ip addr add " + host->ip +
                        "/24 dev eth0 && ip link set eth0 up && ip route add 224.0.0.0/4 dev eth0");
    });
    if (!joined || !configured) {
        host->thread.reset();
        close(host->ns_fd);
        return nullptr;
    }
    hosts_.push_back(std::move(host));
    return hosts_.back().get();
}

}  // namespace tw::test
