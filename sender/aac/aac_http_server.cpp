#include "sender/aac/aac_http_server.hpp"

#include "sender/aac/aac_encoder.hpp"

namespace tw {

void ClientQueue::push_chunk(const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (chunks.size() >= kMaxChunks) chunks.pop_front();
        chunks.push_back(bytes);
    }
    cv.notify_one();
}

bool ClientQueue::wait_for_chunk(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
    return cv.wait_for(lock, limit, [this] { return !chunks.empty() || closed; });
}

AacHttpServer::AacHttpServer() = default;
AacHttpServer::~AacHttpServer() { stop(); }

bool AacHttpServer::start(uint16_t, uint32_t, uint8_t, const std::string&) { return false; }
void AacHttpServer::stop() {}
void AacHttpServer::push(const int16_t*, int) {}

size_t AacHttpServer::client_count() {
    std::lock_guard<std::mutex> lock(clients_mutex);
    return clients.size();
}

void AacHttpServer::accept_loop() {}
void AacHttpServer::serve_client(net::Socket, std::shared_ptr<ClientQueue>) {}
void AacHttpServer::remove_client(net::Socket, const std::shared_ptr<ClientQueue>&) {}
void AacHttpServer::stream_to_client(net::Socket, ClientQueue&) {}

}  // namespace tw
