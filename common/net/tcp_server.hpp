#pragma once
// One TCP listener and the set of its open connections: the accept loop, a
// thread serving each connection, a cap on how many are open at once, and the
// shut-down that wakes them and waits until every one has left. The HTTP
// servers of the hub and the sender are thin protocols on top of it.
//
// The connection threads are detached and kept for the next connection once
// one ends: starting and ending a thread per connection costs far more than
// the accept, and a host that connects again whenever it is let go would
// otherwise make the server spend its time there.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "common/platform/net.hpp"

namespace tw {

class TcpServer {
    struct Record {
        net::Socket socket = net::kInvalidSocket;
        uint32_t peer_ip_be = 0;
        std::chrono::steady_clock::time_point accepted;
        bool busy = false;     // working for its client, not waiting on it
        bool closing = false;  // shut down to make room or to stop
    };

public:
    // One open connection as its own thread sees it.
    class Connection {
    public:
        net::Socket socket() const { return record->socket; }
        std::chrono::steady_clock::time_point accepted_at() const { return record->accepted; }
        // A connection is idle while it waits on its client (reading the
        // request, sending the reply); a busy one is never closed to make room.
        void set_busy(bool busy);

    private:
        friend class TcpServer;
        Connection(TcpServer& server, std::list<Record>::iterator record) : server(server), record(record) {}
        TcpServer& server;
        std::list<Record>::iterator record;
    };

    enum class WhenFull {
        refuse,             // the new connection gets `refusal` and is closed
        close_oldest_idle,  // the longest-open idle connection makes room; refuse when all are busy
    };
    struct Settings {
        size_t max_connections = 256;
        // One peer address beyond this many is turned away at once, so that
        // one host cannot take every place (nor make the others churn).
        size_t max_per_peer = 256;
        WhenFull when_full = WhenFull::refuse;
        std::string refusal;  // sent to a connection turned away; may be empty
        std::string name;     // starts its error lines ("<name> accept" for perror)
    };
    using Handler = std::function<void(Connection&)>;

    enum class StartResult { started, already_running, bad_address, no_socket, bind_failed, listen_failed };

    // The handler serves one connection on its own thread; the server closes
    // the socket once it returns.
    TcpServer(Settings settings, Handler handler);
    // Stops, ends every open connection and waits until each has left.
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Empty or "0.0.0.0" for all interfaces, else an IPv4 literal.
    static bool valid_bind_address(const std::string& bind_ip);
    StartResult start(uint16_t port, const std::string& bind_ip);
    // No new connections; the open ones go on.
    void stop();
    uint16_t port() const { return port_; }
    // Connections accepted and not yet closed.
    size_t connection_count();

    // Shuts every open connection down: both ways (every wait on it ends), or
    // only for reading (a thread still reading its request wakes, a reply can
    // still be sent).
    void shutdown_connections(bool read_only);
    // Waits until no connection is open; false when `limit` passed first.
    bool wait_until_closed(std::chrono::milliseconds limit);
    void wait_until_closed();

private:
    void accept_loop();
    bool admit(net::Socket socket, uint32_t peer_ip_be, std::list<Record>::iterator& record);
    void refuse(net::Socket socket);
    void hand_over(std::list<Record>::iterator record);
    void work();
    void serve(std::list<Record>::iterator record);

    const Settings settings;
    const Handler handler;
    net::Socket listen_socket = net::kInvalidSocket;
    uint16_t port_ = 0;
    std::atomic<bool> running{false};
    std::thread accept_thread;

    std::mutex mutex;
    std::condition_variable closed;  // signalled whenever a connection or a worker leaves
    std::list<Record> records;       // oldest first
    size_t open_count = 0;           // records not closing
    std::condition_variable work_waiting;
    std::list<std::list<Record>::iterator> pending;  // accepted, waiting for a thread
    size_t workers = 0;                              // connection threads alive
    size_t idle_workers = 0;                         // of them, waiting for a connection
    bool quitting = false;                           // the workers end: the server is being destroyed
};

}  // namespace tw
