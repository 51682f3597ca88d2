// The AAC stream server on real sockets, fed by the real encoder, judged by a
// strict client of our own and by FFmpeg's own tools.
#include "sender/aac/aac_http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sender/aac/aac_encoder.hpp"
#include "sender/aac/aac_http_messages.hpp"
#include "sender/aac/ffmpeg_loader.hpp"
#include "tests/support/aac_server_start.hpp"
#include "tests/support/ffmpeg_tools.hpp"
#include "tests/support/listening.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

uint32_t ip(const char* text) {
    uint32_t v = 0;
    net::parse_ipv4(text, v);
    return v;
}

// One HTTP client connection with a bounded wait on every read.
class Client {
public:
    // receive_buffer > 0: a client that soon stops taking data when it does not
    // read. Small segments keep the server's send buffer for it small too:
    // loopback's large segments would grow it to megabytes.
    explicit Client(uint16_t port, uint32_t ip_be = ip("127.0.0.1"), int receive_buffer = 0) {
        s_ = net::open_tcp();
        if (receive_buffer > 0) {
            const int segment = 536;
            setsockopt(s_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
            setsockopt(s_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        net::set_recv_timeout_ms(s_, 3000);
        connected_ = net::connect_socket(s_, net::make_address(ip_be, port));
    }
    ~Client() { net::close_socket(s_); }
    bool connected() const { return connected_; }
    void send(const std::string& text) { ASSERT_TRUE(net::send_all(s_, text.data(), text.size())); }
    void close_sending() { ::shutdown(s_, SHUT_WR); }
    net::Socket socket() const { return s_; }
    // Exactly n bytes, or fewer when the connection ends or goes quiet.
    std::string read(size_t n) { return test::receive_exactly(s_, n); }
    // What one receive brings; empty when the connection ends or goes quiet.
    std::string read_some() {
        char buf[4096];
        long got = net::recv_some(s_, buf, sizeof buf);
        return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
    }
    // Everything until the server closes; `closed` tells whether it did (by
    // a reset too), rather than going quiet.
    std::string read_to_end(bool* closed = nullptr) {
        std::string out;
        const bool ended = test::read_until_closed(s_, out);
        if (closed) *closed = ended;
        return out;
    }

private:
    net::Socket s_ = net::kInvalidSocket;
    bool connected_ = false;
};

// A chunked body taken apart strictly.
struct Chunked {
    std::vector<Bytes> chunks;
    bool ended = false;  // the last chunk "0\r\n\r\n" came
    bool malformed = false;
    size_t used = 0;  // bytes of the text taken apart
};
Chunked parse_chunked(const std::string& body) {
    Chunked c;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t eol = body.find("\r\n", pos);
        if (eol == std::string::npos) break;
        const std::string line = body.substr(pos, eol - pos);
        if (line.empty() || line.find_first_not_of("0123456789abcdef") != std::string::npos) {
            c.malformed = true;
            break;
        }
        const size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
            c.ended = body.compare(eol + 2, 2, "\r\n") == 0;
            c.used = eol + 4;
            break;
        }
        if (body.size() < eol + 2 + size + 2) break;
        if (body.compare(eol + 2 + size, 2, "\r\n") != 0) {
            c.malformed = true;
            break;
        }
        c.chunks.emplace_back(body.begin() + static_cast<long>(eol + 2),
                              body.begin() + static_cast<long>(eol + 2 + size));
        pos = eol + 2 + size + 2;
        c.used = pos;
    }
    return c;
}

class AacHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(load_ffmpeg("")) << "FFmpeg's libraries are needed here"; }

    // Starts `server` on a free port of `bind`.
    uint16_t start(AacHttpServer& server, uint32_t rate = 48000, uint8_t channels = 2,
                   const std::string& bind = "127.0.0.1") {
        const uint16_t port = test::start_on_a_free_port(server, rate, channels, bind);
        if (port == 0) ADD_FAILURE() << "could not start the server";
        return port;
    }

    // Feeds `buffers` 20 ms buffers of tone; returns what every client should
    // receive: the non-empty outputs of an encoder fed the same, in order.
    std::vector<Bytes> feed_tone(AacHttpServer& server, uint32_t rate, const std::vector<double>& freqs,
                                 double amplitude, int buffers, int64_t* next_frame = nullptr) {
        AacEncoder reference;
        EXPECT_TRUE(reference.init(rate, static_cast<uint8_t>(freqs.size())));
        std::vector<Bytes> expected;
        const int n = static_cast<int>(rate / 50);
        int64_t frame = next_frame ? *next_frame : 0;
        for (int i = 0; i < buffers; ++i, frame += n) {
            const auto pcm = test::sine_frames(static_cast<int>(rate), freqs, amplitude, n, frame);
            server.push(pcm.data(), n);
            Bytes out = reference.encode(pcm.data(), static_cast<unsigned>(n));
            if (!out.empty()) expected.push_back(std::move(out));
        }
        if (next_frame) *next_frame = frame;
        return expected;
    }

    // Feeds 20 ms buffers of a `hz` tone on every channel, one every 10 ms
    // (about twice real time), until the server has no client left (1500
    // buffers at most): a client that has gone is noticed when a send to it
    // fails, one that stops reading when its send times out.
    void feed_until_no_client(AacHttpServer& server, double hz, double amplitude, int64_t& frame) {
        const int n = 48000 / 50;
        for (int i = 0; i < 1500 && server.client_count() > 0; ++i, frame += n) {
            const auto pcm = test::sine_frames(48000, {hz, hz}, amplitude, n, frame);
            server.push(pcm.data(), n);
            std::this_thread::sleep_for(10ms);
        }
    }

    size_t total_size(const std::vector<Bytes>& chunks) {
        size_t n = 0;
        for (const auto& c : chunks) n += c.size();
        return n;
    }

    // Reads one streaming client's body until `expected` has all arrived.
    Chunked read_chunks(Client& c, const std::vector<Bytes>& expected) {
        std::string body;
        Chunked got;
        while (got.chunks.size() < expected.size() && !got.malformed) {
            std::string more = c.read_some();
            if (more.empty()) break;
            body += more;
            got = parse_chunked(body);
        }
        return got;
    }
};

TEST_F(AacHttpServerTest, StreamRequestsGetTheHeadAndOneHttpChunkPerEncodedChunk) {
    AacHttpServer server;
    const uint16_t port = start(server);
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
    } rows[] = {
        {"request line and headers", {"GET /stream.aac HTTP/1.1\r\nHost: sender\r\nAccept: */*\r\n\r\n"}},
        {"with a query string", {"GET /stream.aac?nocache=17 HTTP/1.1\r\n\r\n"}},
        // Judged only once the empty line came, though the first piece is short.
        {"in pieces", {"GET /str", "eam.aac HTTP/1.1\r\nHo", "st: x\r\n\r", "\n"}},
        // No empty line: judged as it stands once past 8192 bytes.
        {"over-long", {"GET /stream.aac HTTP/1.1\r\nX: " + std::string(8193 - 29, 'x')}},
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->connected());
        for (const auto& p : r.pieces) {
            clients.back()->send(p);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(clients.back()->read(kAacStreamHead.size()), kAacStreamHead);
    }
    EXPECT_EQ(server.client_count(), std::size(rows));

    const std::vector<Bytes> expected = feed_tone(server, 48000, {1000, 1500}, 0.5, 40);
    ASSERT_GT(expected.size(), 30u);
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const Chunked got = read_chunks(*clients[i], expected);
        EXPECT_FALSE(got.malformed);
        EXPECT_EQ(got.chunks, expected);
    }

    server.stop();
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        bool closed = false;
        EXPECT_EQ(clients[i]->read_to_end(&closed), kAacLastChunk);
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(test::wait_until([&] { return server.client_count() == 0; }));
}

TEST_F(AacHttpServerTest, OtherRequestsGetNotFoundAndAreDisconnected) {
    AacHttpServer server;
    const uint16_t port = start(server);
    struct Row {
        const char* name;
        std::string request;
    } rows[] = {
        {"root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"fewer than 15 bytes", "GET /\r\n\r\n"},
        {"other method", "POST /stream.aac HTTP/1.1\r\n\r\n"},
        // Judged once past 8192 bytes (all of them read, so the close is clean).
        {"over-long without an empty line", std::string(8193, 'x')},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const test::RawExchange ex = test::tcp_exchange(port, r.request);
        EXPECT_EQ(ex.reply, kAacNotFound);
        EXPECT_TRUE(ex.closed);
    }
    // A client that goes away before its request is complete gets nothing.
    Client quitter(port);
    quitter.send("GET /stream.aac HTTP/1.1\r\n");
    quitter.close_sending();
    bool closed = false;
    EXPECT_EQ(quitter.read_to_end(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(test::wait_until([&] { return server.client_count() == 0; }));
}

TEST_F(AacHttpServerTest, ThirtyThirdClientIsTurnedAwayUntilOneLeaves) {
    AacHttpServer server;
    const uint16_t port = start(server);
    std::vector<std::unique_ptr<Client>> clients;
    // One at a time, so each is known to hold its slot before the next comes.
    for (size_t i = 1; i <= AacHttpServer::kMaxClients; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(test::wait_until([&] { return server.client_count() == i; }));
    }

    Client extra(port);
    bool closed = false;
    EXPECT_EQ(extra.read_to_end(&closed), kAacBusy);
    EXPECT_TRUE(closed);
    EXPECT_EQ(server.client_count(), AacHttpServer::kMaxClients);

    clients.front()->close_sending();  // one leaves without a request
    ASSERT_TRUE(test::wait_until([&] { return server.client_count() == AacHttpServer::kMaxClients - 1; }));
    Client next(port);
    next.send("GET /stream.aac HTTP/1.1\r\n\r\n");
    EXPECT_EQ(next.read(kAacStreamHead.size()), kAacStreamHead);
    EXPECT_EQ(server.client_count(), AacHttpServer::kMaxClients);
}

// However slowly the request trickles in, it has one deadline from the
// connection's accept.
TEST_F(AacHttpServerTest, ClientThatNeverCompletesItsRequestIsLetGo) {
    AacHttpServer server(300);
    const uint16_t port = start(server);
    Client silent(port), partial(port), trickling(port);
    partial.send("GET /stream.aac HTTP/1.1\r\n");
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        const std::string request = "GET /stream.aac HTTP/1.1\r\nX: " + std::string(200, 'x');
        for (size_t i = 0; i < request.size() && !done.load(); ++i) {
            ::send(trickling.socket(), &request[i], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(test::wait_until([&] { return server.client_count() == 3; }));
    // The trickling client's next byte may land after the server's last read:
    // its close then comes as a reset.
    const std::pair<const char*, Client*> clients[] = {
        {"silent", &silent}, {"partial", &partial}, {"trickling", &trickling}};
    for (const auto& [name, c] : clients) {
        SCOPED_TRACE(name);
        bool closed = false;
        EXPECT_EQ(c->read_to_end(&closed), "");
        EXPECT_TRUE(closed);
    }
    done = true;
    dripper.join();
    EXPECT_TRUE(test::wait_until([&] { return server.client_count() == 0; }));
}

// A client that stops reading while streaming holds its sender only until
// the send time-out, not for ever.
TEST_F(AacHttpServerTest, StreamingClientThatStopsReadingIsLetGo) {
    AacHttpServer server(300);
    const uint16_t port = start(server);
    Client stalled(port, ip("127.0.0.1"), 1024);
    stalled.send("GET /stream.aac HTTP/1.1\r\n\r\n");
    ASSERT_EQ(stalled.read(kAacStreamHead.size()), kAacStreamHead);
    // Fed until its socket is full and the send gives up.
    int64_t frame = 0;
    feed_until_no_client(server, 1000, 0.9, frame);
    EXPECT_EQ(server.client_count(), 0u);
}

// Each client has its own queue: one that stops reading loses its oldest
// chunks, never the newest, and holds up neither the feed nor anyone else.
TEST_F(AacHttpServerTest, ClientThatFallsBehindLosesOnlyItsOwnOldestChunks) {
    AacHttpServer server;
    const uint16_t port = start(server);
    Client reading(port), stalled(port, ip("127.0.0.1"), 1024);
    for (Client* c : {&reading, &stalled}) {
        c->send("GET /stream.aac HTTP/1.1\r\n\r\n");
        ASSERT_EQ(c->read(kAacStreamHead.size()), kAacStreamHead);
    }
    Chunked got_reading;
    std::thread reader([&] {
        std::string body;
        while (!got_reading.ended && !got_reading.malformed) {
            std::string more = reading.read_some();
            if (more.empty()) break;
            body += more;
            got_reading = parse_chunked(body);
        }
    });
    // Far more than the stalled client's socket buffers and queue can hold.
    const std::vector<Bytes> expected = feed_tone(server, 48000, {1000, 1500}, 0.9, 600);
    const size_t newest = ClientQueue::kMaxChunks;
    auto ends_with_the_newest = [&](const Chunked& c) {
        return c.chunks.size() >= newest &&
               std::equal(c.chunks.end() - newest, c.chunks.end(), expected.end() - newest);
    };
    std::string body;
    Chunked got;
    while (!got.malformed && !ends_with_the_newest(got)) {
        std::string more = stalled.read_some();
        if (more.empty()) break;
        body += more;
        got = parse_chunked(body);
    }
    server.stop();
    reader.join();
    EXPECT_FALSE(got_reading.malformed);
    EXPECT_TRUE(got_reading.ended);
    EXPECT_TRUE(got_reading.chunks == expected) << got_reading.chunks.size() << " of " << expected.size() << " chunks";

    // The stalled client: what was already on its way when its socket filled,
    // then the newest chunks. Whatever it lost, what it got is whole chunks of
    // the stream in their order; how much of the start got through depends on
    // when its sender thread ran, so only the order is fixed.
    ASSERT_FALSE(got.malformed);
    EXPECT_TRUE(ends_with_the_newest(got));
    ASSERT_LT(got.chunks.size(), expected.size());
    auto next = expected.begin();
    for (const Bytes& chunk : got.chunks) {
        next = std::find(next, expected.end(), chunk);
        ASSERT_NE(next, expected.end()) << "a chunk out of order or not from the stream";
        ++next;
    }
}

TEST_F(AacHttpServerTest, StopAlsoReleasesAClientStillSendingItsRequest) {
    AacHttpServer server;  // client time-out far beyond the client's own read limit
    const uint16_t port = start(server);
    Client reading(port), streaming(port);
    reading.send("GET /str");
    streaming.send("GET /stream.aac HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streaming.read(kAacStreamHead.size()), kAacStreamHead);
    ASSERT_EQ(server.client_count(), 2u);

    server.stop();
    bool closed = false;
    EXPECT_EQ(reading.read_to_end(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(streaming.read_to_end(&closed), kAacLastChunk);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(test::wait_until([&] { return server.client_count() == 0; }));
    server.stop();  // again: nothing
}

// Client threads are detached; destroying the server while they are still
// busy must neither free what they use nor leave them blocked.
TEST_F(AacHttpServerTest, DestroyedWhileClientsAreBusy) {
    auto server = std::make_unique<AacHttpServer>();
    const uint16_t port = start(*server);
    Client reading(port), streaming(port), stalled(port, ip("127.0.0.1"), 1024);
    reading.send("GET /");
    streaming.send("GET /stream.aac HTTP/1.1\r\n\r\n");
    stalled.send("GET /stream.aac HTTP/1.1\r\n\r\n");  // and never reads
    ASSERT_EQ(streaming.read(kAacStreamHead.size()), kAacStreamHead);
    std::atomic<bool> feeding{true};
    std::thread reader([&] {
        while (feeding.load()) streaming.read_some();
    });
    // Three seconds in one buffer: one chunk larger than all the buffers
    // between the server and the stalled client, so its sender is stuck in
    // the middle of it (and stays so after stop, which lets a blocked send
    // take a little more); then more chunks queued behind it.
    const auto pcm = test::sine_frames(48000, {1000, 1000}, 0.9, 3 * 48000);
    server->push(pcm.data(), 3 * 48000);
    feed_tone(*server, 48000, {1000, 1000}, 0.9, 50);
    // Well within the client time-out, which would free it anyway.
    auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
    EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    destroyed.wait();
    feeding.store(false);
    reader.join();
    for (Client* c : {&reading, &stalled}) {
        bool closed = false;
        c->read_to_end(&closed);
        EXPECT_TRUE(closed);
    }
}

TEST_F(AacHttpServerTest, StartFailuresSayWhyAndLeaveNothingOpen) {
    const uint16_t taken_port = test::unused_tcp_port();
    AacHttpServer holder;
    ASSERT_TRUE(holder.start(taken_port, 48000, 2, "127.0.0.1"));
    struct Row {
        const char* name;
        uint16_t port;
        uint32_t rate;
        uint8_t channels;
        std::string bind;
        std::string message;
    } rows[] = {
        {"host name", 5464, 48000, 2, "localhost", "AAC HTTP invalid bind IP: localhost\n"},
        {"IPv6", 5464, 48000, 2, "::1", "AAC HTTP invalid bind IP: ::1\n"},
        {"trailing space", 5464, 48000, 2, "127.0.0.1 ", "AAC HTTP invalid bind IP: 127.0.0.1 \n"},
        {"escape sequence", 5464, 48000, 2, "127.0.0.1\x1b[2J", "AAC HTTP invalid bind IP: 127.0.0.1?[2J\n"},
        // Stream port 64536: its AAC port wraps to 0, which must not become a
        // port of the system's choosing that the banner would call ":0".
        {"port 0", 0, 48000, 2, "127.0.0.1", "AAC HTTP bind failed on port 0\n"},
        {"port in use", taken_port, 48000, 2, "127.0.0.1",
         "AAC HTTP bind failed on port " + std::to_string(taken_port) + "\n"},
        {"no channels", 5464, 48000, 0, "127.0.0.1",
         "AAC encoder: unsupported channel count 0 (must be 1..6)\nAAC encoder init failed\n"},
        {"rate", 5464, 44000, 2, "127.0.0.1",
         "AAC encoder: unsupported sample rate 44000 Hz (must be one of 7350..96000)\nAAC encoder init failed\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        AacHttpServer server;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(server.start(r.port, r.rate, r.channels, r.bind));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.message);
        EXPECT_EQ(server.client_count(), 0u);
        const std::vector<int16_t> pcm(4096);
        server.push(pcm.data(), 2048);  // not running: ignored
    }
    // Started once only.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(holder.start(test::unused_tcp_port(), 48000, 2, "127.0.0.1"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(test::tcp_exchange(taken_port, "GET / HTTP/1.1\r\n\r\n").reply, kAacNotFound);
}

TEST_F(AacHttpServerTest, BindAddressDecidesWhoCanConnect) {
    TW_REQUIRE_PRIVATE_NETNS();  // binds beyond loopback (10.77.0.1 on lo)
    struct Row {
        const char* bind;
        bool via_loopback;
        bool via_lan;
    } rows[] = {{"127.0.0.1", true, false}, {"0.0.0.0", true, true}, {"", true, true}, {"10.77.0.1", false, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bind);
        AacHttpServer server;
        const uint16_t port = start(server, 48000, 2, r.bind);
        EXPECT_EQ(Client(port, ip("127.0.0.1")).connected(), r.via_loopback);
        EXPECT_EQ(Client(port, ip("10.77.0.1")).connected(), r.via_lan);
    }
}

TEST_F(AacHttpServerTest, FetchedStreamDecodesToTheToneThatWasFed) {
    TW_REQUIRE_PRIVATE_NETNS();  // starts ffprobe and ffmpeg
    struct Row {
        uint32_t rate;
        std::vector<double> freqs;    // per channel
        std::vector<double> peak_db;  // per channel
    } rows[] = {
        {48000, {1000, 1500}, {-6, -12}},
        {44100, {440}, {-3}},
        {32000, {700, 1200}, {-10, -6}},
    };
    test::TempDir dir;
    for (const auto& r : rows) {
        const auto channels = static_cast<uint8_t>(r.freqs.size());
        const std::string name = std::to_string(r.rate) + "-" + std::to_string(channels);
        SCOPED_TRACE(name);
        AacHttpServer server;
        const uint16_t port = start(server, r.rate, channels);
        Client c(port);
        c.send("GET /stream.aac HTTP/1.1\r\nHost: sender\r\n\r\n");
        ASSERT_EQ(c.read(kAacStreamHead.size()), kAacStreamHead);

        // Different levels per channel: a single amplitude scaled per channel.
        AacEncoder reference;
        ASSERT_TRUE(reference.init(r.rate, channels));
        std::vector<Bytes> expected;
        const int n = static_cast<int>(r.rate / 50);
        for (int i = 0; i < 100; ++i) {  // two seconds
            auto pcm = test::sine_frames(static_cast<int>(r.rate), r.freqs, 1.0, n, int64_t(i) * n);
            for (size_t k = 0; k < pcm.size(); ++k)
                pcm[k] = static_cast<int16_t>(pcm[k] * std::pow(10.0, r.peak_db[k % channels] / 20));
            server.push(pcm.data(), n);
            Bytes out = reference.encode(pcm.data(), static_cast<unsigned>(n));
            if (!out.empty()) expected.push_back(std::move(out));
        }
        const Chunked got = read_chunks(c, expected);
        ASSERT_EQ(got.chunks.size(), expected.size());
        server.stop();
        EXPECT_EQ(c.read_to_end(), kAacLastChunk);

        std::string stream;
        for (const auto& chunk : got.chunks) stream.append(chunk.begin(), chunk.end());
        const std::string file = dir.file(name + ".aac");
        test::write_file(file, stream);
        auto probe = test::probe_audio(file);
        EXPECT_EQ(probe["format_name"], "aac");
        EXPECT_EQ(probe["codec_name"], "aac");
        EXPECT_EQ(probe["profile"], "LC");
        EXPECT_EQ(probe["sample_rate"], std::to_string(r.rate));
        EXPECT_EQ(probe["channels"], std::to_string(channels));

        const std::vector<int16_t> pcm = test::decode_to_pcm(file);
        const size_t frames = pcm.size() / channels;
        ASSERT_GT(frames, r.rate * 3 / 2);
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            // Leave out the encoder's start-up and the last frames.
            const auto m = test::measure_tone(pcm, channels, ch, static_cast<int>(r.rate), 4096, frames - 2048);
            EXPECT_NEAR(m.frequency_hz, r.freqs[ch], r.freqs[ch] * 0.002);
            EXPECT_NEAR(m.peak_dbfs, r.peak_db[ch], 0.5);
        }
    }
}

TEST_F(AacHttpServerTest, FfprobeReadsTheLiveStreamOverHttp) {
    TW_REQUIRE_PRIVATE_NETNS();  // starts ffprobe
    AacHttpServer server;
    const uint16_t port = start(server, 44100, 2);
    auto probe = std::async(std::launch::async, [port] {
        return test::probe_audio("http://127.0.0.1:" + std::to_string(port) + "/stream.aac");
    });
    // Fed in 20 ms buffers a little faster than real time until ffprobe has seen enough.
    int64_t frame = 0;
    for (int i = 0; i < 2000 && probe.wait_for(5ms) != std::future_status::ready; ++i)
        feed_tone(server, 44100, {1000, 1000}, 0.5, 1, &frame);
    ASSERT_EQ(probe.wait_for(30s), std::future_status::ready);
    auto p = probe.get();
    EXPECT_EQ(p["format_name"], "aac");
    EXPECT_EQ(p["codec_name"], "aac");
    EXPECT_EQ(p["profile"], "LC");
    EXPECT_EQ(p["sample_rate"], "44100");
    EXPECT_EQ(p["channels"], "2");
}

}  // namespace

struct AacHttpServerTestAccess {
    static uint64_t encoder_calls(const AacHttpServer& s) { return s.encoder_calls; }
};

namespace {

// Nobody listening costs no encoding: buffers go past the encoder until a
// client is there, and again once the last one has left.
TEST_F(AacHttpServerTest, EncodesOnlyWhileAClientIsConnected) {
    AacHttpServer server;
    const uint16_t port = start(server);
    auto calls = [&] { return AacHttpServerTestAccess::encoder_calls(server); };
    int64_t frame = 0;
    feed_tone(server, 48000, {440, 440}, 0.5, 50, &frame);
    EXPECT_EQ(calls(), 0u);
    {
        Client c(port);
        c.send("GET /stream.aac HTTP/1.1\r\n\r\n");
        ASSERT_EQ(c.read(kAacStreamHead.size()), kAacStreamHead);
        feed_tone(server, 48000, {440, 440}, 0.5, 10, &frame);
        EXPECT_EQ(calls(), 10u);
    }
    // Fed until the server notices that the client has gone.
    feed_until_no_client(server, 440, 0.5, frame);
    ASSERT_EQ(server.client_count(), 0u);
    const uint64_t before = calls();
    feed_tone(server, 48000, {440, 440}, 0.5, 50, &frame);
    EXPECT_EQ(calls(), before);
}

// What a listener's decoded stream holds from its first sample on.
struct Opening {
    double first_sound_ms = -1;  // first sample above -40 dBFS
    test::Heard first_50ms;      // from the first sound on
    test::Heard all;
    double largest_step = 0;  // largest change from one sample to the next
    int peak = 0;
};
Opening opening_of(const std::vector<int16_t>& pcm, int channels, int rate, const std::vector<double>& tones) {
    Opening o;
    const size_t frames = pcm.size() / static_cast<size_t>(channels);
    size_t first = frames;
    for (size_t i = 0; i < pcm.size() && first == frames; ++i)
        if (std::abs(int{pcm[i]}) > 328) first = i / static_cast<size_t>(channels);
    if (first == frames) return o;
    o.first_sound_ms = 1000.0 * static_cast<double>(first) / rate;
    const size_t window = static_cast<size_t>(rate) / 20 * static_cast<size_t>(channels);
    const auto from = pcm.begin() + static_cast<long>(first * static_cast<size_t>(channels));
    o.first_50ms = test::hear(
        std::vector<int16_t>(from, from + static_cast<long>(std::min(window, static_cast<size_t>(pcm.end() - from)))),
        channels, rate, tones);
    o.all = test::hear(pcm, channels, rate, tones);
    for (size_t i = 0; i < pcm.size(); ++i) {
        o.peak = std::max(o.peak, std::abs(int{pcm[i]}));
        if (i >= static_cast<size_t>(channels))
            o.largest_step =
                std::max(o.largest_step, std::abs(double(pcm[i]) - pcm[i - static_cast<size_t>(channels)]));
    }
    return o;
}

// A listener who comes after a time with nobody hears nothing of that time:
// 440 Hz went to no one, then 880 Hz (from phase 0) starts as the client
// arrives, and its stream opens with 880 Hz alone, as a first listener's
// does after start-up: no old audio held in the encoder, no click from a
// stream that carries on from audio it never sent.
TEST_F(AacHttpServerTest, LateListenerHearsOnlyWhatCameAfterIt) {
    TW_REQUIRE_PRIVATE_NETNS();  // starts ffmpeg
    test::TempDir dir;
    const double amplitude = 0.5;
    for (bool earlier_listener : {false, true}) {
        SCOPED_TRACE(earlier_listener ? "after an earlier listener left" : "the first listener since start");
        AacHttpServer server;
        const uint16_t port = start(server);
        int64_t frame = 37;  // 440 Hz ends mid-cycle when the 880 Hz starts
        if (earlier_listener) {
            {
                Client early(port);
                early.send("GET /stream.aac HTTP/1.1\r\n\r\n");
                ASSERT_EQ(early.read(kAacStreamHead.size()), kAacStreamHead);
                feed_tone(server, 48000, {440, 440}, amplitude, 50, &frame);
            }
            feed_until_no_client(server, 440, amplitude, frame);
            ASSERT_EQ(server.client_count(), 0u);
        }
        feed_tone(server, 48000, {440, 440}, amplitude, 150, &frame);  // three seconds to nobody

        Client late(port);
        late.send("GET /stream.aac HTTP/1.1\r\n\r\n");
        ASSERT_EQ(late.read(kAacStreamHead.size()), kAacStreamHead);
        int64_t tone_frame = 0;
        feed_tone(server, 48000, {880, 880}, amplitude, 50, &tone_frame);
        // A second of audio is some 46 encoder frames; most of them are enough.
        std::string body;
        Chunked got;
        while (got.chunks.size() < 40 && !got.malformed) {
            std::string more = late.read_some();
            if (more.empty()) break;
            body += more;
            got = parse_chunked(body);
        }
        ASSERT_FALSE(got.malformed);
        ASSERT_GE(got.chunks.size(), 40u);
        std::string stream;
        for (const auto& chunk : got.chunks) stream.append(chunk.begin(), chunk.end());
        const std::string file = dir.file(earlier_listener ? "after.aac" : "first.aac");
        test::write_file(file, stream);

        const Opening o = opening_of(test::decode_to_pcm(file), 2, 48000, {880, 440});
        ASSERT_GE(o.first_sound_ms, 0) << "silence";
        EXPECT_LE(o.first_sound_ms, 50);
        EXPECT_EQ(o.first_50ms.tone, 0) << "880 Hz share " << o.first_50ms.share[0];
        EXPECT_LT(o.first_50ms.share[1], 0.02) << "440 Hz in the first 50 ms";
        EXPECT_EQ(o.all.tone, 0);
        EXPECT_LT(o.all.share[1], 0.005) << "440 Hz in the stream";
        // A sine's own largest step is its amplitude times 2 pi f / rate.
        const double sine_step = amplitude * 32767 * 2 * std::numbers::pi * 880 / 48000;
        EXPECT_LT(o.largest_step, 1.5 * sine_step) << "a click";
        EXPECT_LT(o.peak, 1.2 * amplitude * 32767);
    }
}

// A client who joins while another listens gets the stream that is running,
// from the chunk after it joined: no new encoder for it, and none for the
// first client either.
TEST_F(AacHttpServerTest, SecondClientJoinsTheRunningStream) {
    AacHttpServer server;
    const uint16_t port = start(server);
    Client first(port);
    std::unique_ptr<Client> second;
    first.send("GET /stream.aac HTTP/1.1\r\n\r\n");
    ASSERT_EQ(first.read(kAacStreamHead.size()), kAacStreamHead);
    // One reference encoder fed all along: what the first client hears whole.
    AacEncoder reference;
    ASSERT_TRUE(reference.init(48000, 2));
    std::vector<Bytes> expected;
    size_t before_second = 0;
    const int n = 48000 / 50;
    for (int i = 0; i < 100; ++i) {
        if (i == 50) {
            second = std::make_unique<Client>(port);
            second->send("GET /stream.aac HTTP/1.1\r\n\r\n");
            ASSERT_EQ(second->read(kAacStreamHead.size()), kAacStreamHead);
            before_second = expected.size();
        }
        const auto pcm = test::sine_frames(48000, {1000, 1500}, 0.5, n, int64_t(i) * n);
        server.push(pcm.data(), n);
        Bytes out = reference.encode(pcm.data(), static_cast<unsigned>(n));
        if (!out.empty()) expected.push_back(std::move(out));
    }
    ASSERT_GT(before_second, 40u);
    const Chunked got_first = read_chunks(first, expected);
    EXPECT_FALSE(got_first.malformed);
    EXPECT_TRUE(got_first.chunks == expected) << got_first.chunks.size() << " of " << expected.size() << " chunks";
    const std::vector<Bytes> rest(expected.begin() + static_cast<long>(before_second), expected.end());
    const Chunked got_second = read_chunks(*second, rest);
    EXPECT_FALSE(got_second.malformed);
    EXPECT_TRUE(got_second.chunks == rest) << got_second.chunks.size() << " of " << rest.size() << " chunks";
}

TEST(ClientQueue, FullQueueDropsItsOldestChunk) {
    ClientQueue q;
    for (uint8_t i = 0; i < 130; ++i) q.push_chunk(std::make_shared<const Bytes>(Bytes{i, i}));
    ASSERT_EQ(q.chunks.size(), ClientQueue::kMaxChunks);
    EXPECT_EQ(*q.chunks.front(), (Bytes{2, 2}));
    EXPECT_EQ(*q.chunks.back(), (Bytes{129, 129}));
}

TEST(ClientQueue, WaitEndsOnAChunkOnClosingOrAtTheLimit) {
    ClientQueue q;
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        EXPECT_FALSE(q.wait_for_chunk(lock, 20ms));
    }
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        q.push_chunk(std::make_shared<const Bytes>(Bytes{1}));
    });
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        EXPECT_TRUE(q.wait_for_chunk(lock, 10s));
        EXPECT_EQ(q.chunks.size(), 1u);
        q.chunks.clear();
    }
    producer.join();
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            q.closed = true;
        }
        q.cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        EXPECT_TRUE(q.wait_for_chunk(lock, 10s));
        EXPECT_TRUE(q.closed);
    }
    closer.join();
}

}  // namespace
}  // namespace tw
