/*
 * Serves encoded audio to HTTP clients. One thread accepts connections and gives admitted clients
 * a detached thread of their own, while push encodes samples once and shares the bytes with every
 * listed queue. A client thread reads the request, answers it and then drains its queue until a
 * send fails or the server stops. The client list ties these together: stop closes the queues
 * through it, and destruction waits for it to become empty. Where two locks are needed,
 * clients_mutex is taken before a queue's own mutex.
 */
#include "sender/aac/aac_http_server.hpp"

#include <algorithm>
#include <cstdio>

#include "sender/aac/aac_encoder.hpp"
#include "sender/aac/aac_http_messages.hpp"

namespace tw {
namespace {

constexpr int kListenBacklog = 8;
// Longest sleep of a streaming thread without data before it looks at `running` again.
constexpr auto kChunkWait = std::chrono::milliseconds(200);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// How long destruction lets streaming clients take their last chunk before
// it cuts the connections that are still sending.
constexpr auto kFarewellGrace = std::chrono::milliseconds(500);

bool send_text(net::Socket s, std::string_view text) { return net::send_all(s, text.data(), text.size()); }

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

AacHttpServer::AacHttpServer(int client_timeout_ms) : client_timeout_ms(client_timeout_ms) {}

AacHttpServer::~AacHttpServer() {
    stop();
    // Client threads are detached but use this object until they have left
    // the list: wait for them, cutting off any that are stuck sending.
    std::unique_lock<std::mutex> lock(clients_mutex);
    if (!clients_changed.wait_for(lock, kFarewellGrace, [this] { return clients.empty(); })) {
        // The sockets here are still open: a client leaves the list under this same lock before
        // its socket is closed.
        for (const auto& q : clients) net::shutdown_socket(q->socket);
        // No time limit this time: the members may only go once the last client thread has left
        // the list.
        clients_changed.wait(lock, [this] { return clients.empty(); });
    }
}

bool AacHttpServer::start(uint16_t listen_port, uint32_t sample_rate, uint8_t channels, const std::string& bind) {
    if (running.load()) return false;
    encoder = std::make_unique<AacEncoder>();
    if (!encoder->init(sample_rate, channels)) {
        std::fprintf(stderr, "AAC encoder init failed\n");
        return false;
    }
    if (!net::net_init()) {
        std::fprintf(stderr, "WSAStartup failed\n");
        return false;
    }
    listen_socket = net::open_tcp();
    if (listen_socket == net::kInvalidSocket) {
        std::fprintf(stderr, "AAC HTTP socket failed\n");
        return false;
    }
    uint32_t ip_be = 0;
    if (!bind.empty() && bind != "0.0.0.0" && !net::parse_ipv4(bind, ip_be)) {
        std::fprintf(stderr, "AAC HTTP invalid bind IP: %s\n", bind.c_str());
        net::close_socket(listen_socket);
        return false;
    }
    // Port 0 would bind a port of the system's choosing that nobody is told.
    if (listen_port == 0 || !net::bind_socket(listen_socket, ip_be, listen_port, true)) {
        std::fprintf(stderr, "AAC HTTP bind failed on port %u\n", static_cast<unsigned>(listen_port));
        net::close_socket(listen_socket);
        return false;
    }
    if (!net::listen_tcp(listen_socket, kListenBacklog)) {
        std::fprintf(stderr, "AAC HTTP listen failed\n");
        net::close_socket(listen_socket);
        return false;
    }
    port = listen_port;
    // Set before the thread starts, because accept_loop tests it first and would otherwise end at
    // once.
    running.store(true);
    accept_thread = std::thread(&AacHttpServer::accept_loop, this);
    return true;
}

void AacHttpServer::stop() {
    // The exchange lets one caller through, so the destructor's call after an explicit stop does
    // nothing.
    if (!running.exchange(false)) return;
    // The accept thread is stopped first so that no client joins after the
    // queues below have been closed.
    net::shutdown_socket(listen_socket);
    if (accept_thread.joinable()) accept_thread.join();
    // Closed only after the join, so the accept thread cannot use a descriptor that is already
    // closed or reused.
    net::close_socket(listen_socket);
    std::lock_guard<std::mutex> lock(clients_mutex);
    for (const auto& q : clients) {
        {
            // Setting the flag under the queue's mutex keeps a client from missing it between
            // testing its condition and going to sleep.
            std::lock_guard<std::mutex> ql(q->mutex);
            q->closed = true;
        }
        q->cv.notify_all();
        // Wakes a client still reading its request; streaming clients can
        // still be sent their last chunk.
        net::shutdown_read(q->socket);
    }
}

void AacHttpServer::push(const int16_t* samples, int frames) {
    if (!running.load() || !encoder || frames <= 0) return;
    std::vector<uint8_t> bytes = encoder->encode(samples, static_cast<unsigned>(frames));
    // An empty result must not be queued: a chunk of size 0 is written as "0", CR LF, CR LF, which
    // ends a chunked response.
    if (bytes.empty()) return;
    const AacChunk chunk = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    std::lock_guard<std::mutex> lock(clients_mutex);
    for (const auto& q : clients) q->push_chunk(chunk);
}

size_t AacHttpServer::client_count() {
    std::lock_guard<std::mutex> lock(clients_mutex);
    return clients.size();
}

void AacHttpServer::accept_loop() {
    while (running.load()) {
        net::Socket c = net::accept_tcp(listen_socket, -1);
        if (c == net::kInvalidSocket) {
            // A failed accept after stop has cleared `running` is the normal way out, so it is not
            // reported.
            if (!running.load()) break;
            std::perror("AAC HTTP accept");
            // Errors such as running out of descriptors repeat at once.
            std::this_thread::sleep_for(kAcceptBackoff);
            continue;
        }
        net::set_recv_timeout_ms(c, client_timeout_ms);
        net::set_send_timeout_ms(c, client_timeout_ms);
        std::shared_ptr<ClientQueue> queue;
        {
            // The slot is taken here and not in the client's thread, so clients still sending
            // their request count towards the limit and stop can reach their sockets.
            std::lock_guard<std::mutex> lock(clients_mutex);
            if (clients.size() < kMaxClients) {
                queue = std::make_shared<ClientQueue>();
                queue->socket = c;
                clients.push_back(queue);
            }
        }
        if (!queue) {
            send_text(c, kAacBusy);
            net::close_socket(c);
            continue;
        }
        try {
            std::thread(&AacHttpServer::serve_client, this, c, queue).detach();
        } catch (const std::system_error&) {
            // No thread took this client over. Left in the list, it would keep its slot and
            // destruction would wait for it for ever.
            remove_client(c, queue);
        }
    }
}

void AacHttpServer::serve_client(net::Socket socket, std::shared_ptr<ClientQueue> queue) {
    std::string request;
    bool complete = true;
    // Reading goes on up to 8192 bytes without a complete head; with pieces of at most 256 bytes
    // the text can reach 8448.
    while (!aac_request_complete(request)) {
        char piece[kAacRequestPiece];
        long n = net::recv_some(socket, piece, sizeof piece);
        // The peer closed, the read failed or its time ran out: the client is dropped without an
        // answer.
        if (n <= 0) {
            complete = false;
            break;
        }
        request.append(piece, static_cast<size_t>(n));
    }
    if (complete) {
        if (is_aac_stream_request(request)) {
            if (send_text(socket, kAacStreamHead)) stream_to_client(socket, *queue);
        } else {
            send_text(socket, kAacNotFound);
        }
    }
    remove_client(socket, queue);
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

void AacHttpServer::remove_client(net::Socket socket, const std::shared_ptr<ClientQueue>& queue) {
    {
        std::lock_guard<std::mutex> lock(clients_mutex);
        auto it = std::find(clients.begin(), clients.end(), queue);
        if (it != clients.end()) clients.erase(it);
        queue->socket = net::kInvalidSocket;
        // Under the lock: once it is released this thread no longer touches
        // the server, which may then be destroyed.
        clients_changed.notify_all();
    }
    net::close_socket(socket);
}

}  // namespace tw
