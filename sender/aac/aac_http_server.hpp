#pragma once
// The AAC stream over HTTP: "GET /stream.aac" answered with an endless chunked
// response of ADTS frames. Every client has its own bounded queue and thread,
// so a slow client only loses its own oldest data.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/tcp_server.hpp"

namespace tw {

class AacEncoder;

// One encoded chunk; never changed once made, so every client's queue holds
// the same bytes instead of a copy of its own.
using AacChunk = std::shared_ptr<const std::vector<uint8_t>>;

// One client's chunks, shared by the server's list and the client's thread.
struct ClientQueue {
    static constexpr size_t kMaxChunks = 128;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<AacChunk> chunks;  // oldest first
    bool closed = false;

    // Drops the oldest chunk when the queue is full.
    void push_chunk(AacChunk chunk);
    // With `lock` held on `mutex`: waits until a chunk is queued or the queue
    // is closed, at most `limit`; true when either holds.
    bool wait_for_chunk(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit);
};

class AacHttpServer {
public:
    static constexpr size_t kMaxClients = 32;
    // A client that does not complete its request within this time from its
    // connection, or does not take a chunk within it, is let go, so it cannot
    // hold one of the slots for ever.
    static constexpr int kClientTimeoutMs = 10000;

    explicit AacHttpServer(int client_timeout_ms = kClientTimeoutMs);
    ~AacHttpServer();
    AacHttpServer(const AacHttpServer&) = delete;
    AacHttpServer& operator=(const AacHttpServer&) = delete;

    // bind: empty or "0.0.0.0" for all interfaces, else an IPv4 literal.
    bool start(uint16_t port, uint32_t sample_rate, uint8_t channels, const std::string& bind);
    void stop();
    // Capture thread: encodes once and queues the bytes for every client.
    // With no client it encodes nothing, and the next first client's stream
    // starts from a fresh encoder.
    void push(const int16_t* samples, int frames);
    size_t client_count();

private:
    friend struct AacHttpServerTestAccess;
    void serve_client(TcpServer::Connection& connection);
    // Lists a new client's queue, with a fresh encoder waiting for the
    // capture thread should it need one.
    void add_client(const std::shared_ptr<ClientQueue>& queue);
    std::unique_ptr<AacEncoder> make_encoder();
    bool has_clients();
    void remove_client(const std::shared_ptr<ClientQueue>& queue);
    void stream_to_client(net::Socket socket, ClientQueue& queue);
    bool send_text(net::Socket socket, std::string_view text);

    uint32_t stream_rate = 0;
    uint8_t stream_channels = 0;
    // The capture thread's own: none while nobody listens.
    std::unique_ptr<AacEncoder> encoder;
    uint64_t encoder_calls = 0;  // capture thread
    // A fresh encoder, never fed, made off the capture thread (making one
    // takes far longer than a buffer's encoding) for it to take when a first
    // client comes. The lock is held only to move it, never while one is made.
    std::mutex spare_mutex;
    std::unique_ptr<AacEncoder> spare;
    std::atomic<bool> running{false};
    std::mutex clients_mutex;
    std::vector<std::shared_ptr<ClientQueue>> clients;
    const int client_timeout_ms;
    // Last: its destruction ends the client threads that use the rest.
    TcpServer tcp;
};

}  // namespace tw
