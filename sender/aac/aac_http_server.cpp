#include "sender/aac/aac_http_server.hpp"

#include <algorithm>
#include <cstdio>

#include "common/text/terminal_text.hpp"
#include "sender/aac/aac_encoder.hpp"
#include "sender/aac/aac_http_messages.hpp"

namespace tw {
namespace {

constexpr auto kChunkWait = std::chrono::milliseconds(200);
// How long destruction lets streaming clients take their last chunk before
// it cuts the connections that are still sending.
constexpr auto kFarewellGrace = std::chrono::milliseconds(500);

}  // namespace

void ClientQueue::push_chunk(AacChunk chunk) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With 128 chunks waiting, the next one pushes out the oldest, so push never waits for a
        // slow client and the queue's memory stays bounded.
        if (chunks.size() >= kMaxChunks) chunks.pop_front();
        chunks.push_back(std::move(chunk));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    cv.notify_one();
}

bool ClientQueue::wait_for_chunk(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
    // A fixed deadline, so that wake-ups with nothing to do cannot stretch the wait beyond
    // `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return cv.wait_until(lock, deadline, [this] { return !chunks.empty() || closed; });
}

AacHttpServer::AacHttpServer(int client_timeout_ms)
    : client_timeout_ms(client_timeout_ms),
      tcp({kMaxClients, kMaxClients, TcpServer::WhenFull::refuse, std::string(kAacBusy), "AAC HTTP"},
          [this](TcpServer::Connection& c) { serve_client(c); }) {}

AacHttpServer::~AacHttpServer() {
    stop();
    // Client threads are detached but use this object until they have left:
    // wait for them, cutting off any that are stuck sending.
    if (!tcp.wait_until_closed(kFarewellGrace)) {
        tcp.shutdown_connections(false);
        tcp.wait_until_closed();
    }
}

bool AacHttpServer::start(uint16_t listen_port, uint32_t sample_rate, uint8_t channels, const std::string& bind) {
    if (running.load()) return false;
    stream_rate = sample_rate;
    stream_channels = channels;
    std::unique_ptr<AacEncoder> first = make_encoder();
    if (!first) {
        std::fprintf(stderr, "AAC encoder init failed\n");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(spare_mutex);
        spare = std::move(first);
    }
    // Port 0 would bind a port of the system's choosing that nobody is told.
    TcpServer::StartResult result = TcpServer::StartResult::bad_address;
    if (TcpServer::valid_bind_address(bind)) {
        // Set first: a client may connect as soon as the listener is open.
        running.store(true);
        result = listen_port == 0 ? TcpServer::StartResult::bind_failed : tcp.start(listen_port, bind);
        if (result != TcpServer::StartResult::started) running.store(false);
    }
    switch (result) {
        case TcpServer::StartResult::started:
            return true;
        case TcpServer::StartResult::already_running:
            return false;
        case TcpServer::StartResult::no_socket:
            std::fprintf(stderr, "AAC HTTP socket failed\n");
            return false;
        case TcpServer::StartResult::bad_address:
            std::fprintf(stderr, "AAC HTTP invalid bind IP: %s\n", terminal_safe(bind).c_str());
            return false;
        case TcpServer::StartResult::bind_failed:
            std::fprintf(stderr, "AAC HTTP bind failed on port %u\n", static_cast<unsigned>(listen_port));
            return false;
        case TcpServer::StartResult::listen_failed:
            std::fprintf(stderr, "AAC HTTP listen failed\n");
            return false;
    }
    return false;
}

void AacHttpServer::stop() {
    if (!running.exchange(false)) return;
    // Accepting stops first so that no client joins after the queues below
    // have been closed.
    tcp.stop();
    {
        std::lock_guard<std::mutex> lock(clients_mutex);
        for (const auto& q : clients) {
            {
                std::lock_guard<std::mutex> ql(q->mutex);
                q->closed = true;
            }
            q->cv.notify_all();
        }
    }
    // Wakes a client still reading its request; streaming clients can still
    // be sent their last chunk.
    tcp.shutdown_connections(true);
}

std::unique_ptr<AacEncoder> AacHttpServer::make_encoder() {
    auto made = std::make_unique<AacEncoder>();
    if (!made->init(stream_rate, stream_channels)) return nullptr;
    return made;
}

bool AacHttpServer::has_clients() {
    std::lock_guard<std::mutex> lock(clients_mutex);
    return !clients.empty();
}

void AacHttpServer::push(const int16_t* samples, int frames) {
    if (!running.load() || frames <= 0) return;
    if (!has_clients()) {
        // Nobody listens, so nothing is encoded. An encoder that has taken
        // audio still holds some of it, and its filters remember more: the
        // next first client would hear that stale audio and a click, so the
        // encoder goes (freeing it costs less than encoding one buffer), and
        // that client starts from the fresh spare.
        encoder.reset();
        return;
    }
    if (!encoder) {
        std::lock_guard<std::mutex> lock(spare_mutex);
        encoder = std::move(spare);
        if (!encoder) return;
    }
    ++encoder_calls;
    std::vector<uint8_t> bytes = encoder->encode(samples, static_cast<unsigned>(frames));
    if (bytes.empty()) return;
    const AacChunk chunk = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    std::lock_guard<std::mutex> lock(clients_mutex);
    for (const auto& q : clients) q->push_chunk(chunk);
}

size_t AacHttpServer::client_count() { return tcp.connection_count(); }

bool AacHttpServer::send_text(net::Socket s, std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(client_timeout_ms);
    return net::send_all_before(s, text.data(), text.size(), deadline);
}

void AacHttpServer::serve_client(TcpServer::Connection& connection) {
    const net::Socket socket = connection.socket();
    // However slowly its bytes trickle in, the request has one deadline.
    const net::Deadline deadline = connection.accepted_at() + std::chrono::milliseconds(client_timeout_ms);
    std::string request;
    bool complete = true;
    while (!aac_request_complete(request)) {
        char piece[kAacRequestPiece];
        long n = net::recv_some_before(socket, piece, sizeof piece, deadline);
        if (n <= 0) {
            complete = false;
            break;
        }
        request.append(piece, static_cast<size_t>(n));
    }
    if (complete) {
        if (is_aac_stream_request(request)) {
            // Listed, and so encoded for, only once it has asked for the
            // stream: a probe or a request for another path costs no encoding.
            auto queue = std::make_shared<ClientQueue>();
            add_client(queue);
            if (send_text(socket, kAacStreamHead)) stream_to_client(socket, *queue);
            remove_client(queue);
        } else {
            send_text(socket, kAacNotFound);
        }
    }
}

void AacHttpServer::stream_to_client(net::Socket socket, ClientQueue& queue) {
    AacChunk chunk;
    std::string framed;
    for (;;) {
        if (!running.load()) {
            send_text(socket, kAacLastChunk);
            return;
        }
        {
            std::unique_lock<std::mutex> lock(queue.mutex);
            queue.wait_for_chunk(lock, kChunkWait);
            // Each case goes back to the top, where a cleared `running` sends the last chunk and
            // leaves queued audio unsent; after a mere time-out the wait starts over.
            if (queue.closed || !running.load() || queue.chunks.empty()) continue;
            // Taken out under the lock, then framed and sent without it, so a slow send does not
            // hold up push.
            chunk = std::move(queue.chunks.front());
            queue.chunks.pop_front();
        }
        framed.clear();
        append_http_chunk(framed, chunk->data(), chunk->size());
        if (!send_text(socket, framed)) return;
    }
}

void AacHttpServer::add_client(const std::shared_ptr<ClientQueue>& queue) {
    std::unique_ptr<AacEncoder> made;
    std::unique_lock<std::mutex> lock(spare_mutex);
    // A spare is made here, on this client's thread, and the client is listed
    // under the same lock that shows it there: listed while none waits, a
    // first client could find the capture thread with no encoder to start it.
    while (!spare) {
        lock.unlock();
        made = make_encoder();
        lock.lock();
        // Out of memory: listed all the same, silent until a later client
        // brings an encoder.
        if (!made) break;
        if (!spare) spare = std::move(made);
    }
    {
        std::lock_guard<std::mutex> clients_lock(clients_mutex);
        clients.push_back(queue);
    }
    lock.unlock();
    // An encoder made for nothing (another client's thread was quicker) is
    // freed here, outside the lock.
}

void AacHttpServer::remove_client(const std::shared_ptr<ClientQueue>& queue) {
    std::lock_guard<std::mutex> lock(clients_mutex);
    auto it = std::find(clients.begin(), clients.end(), queue);
    if (it != clients.end()) clients.erase(it);
}

}  // namespace tw
