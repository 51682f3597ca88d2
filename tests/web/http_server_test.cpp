#include "hub/web/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hub/web/http_message.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

// Echoes what the server parsed, so each case can check the request as seen.
HttpResponse echo(const HttpRequest& r) {
    HttpResponse out;
    out.content_type = "text/plain";
    out.body = r.method + "|" + r.path + "|" + r.body + "|";
    for (const auto& [k, v] : r.headers) out.body += k + "=" + v + ";";
    return out;
}

// The exact bytes of a reply, with the fixed headers in the order the server sends them. `extra`
// goes in after them and before the blank line, so each header in it must bring its own CR LF.
std::string reply(int status, const std::string& type, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\nCache-Control: no-cache, no-store\r\n" + extra + "\r\n" + body;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("/echo", echo);
        // Only the status is set, so the reply shows the defaults: application/json and an empty
        // body.
        server.route("/teapot", [](const HttpRequest&) {
            HttpResponse r;
            r.status = 418;
            return r;
        });
        server.route("/empty", [](const HttpRequest&) {
            HttpResponse r;
            r.status = 204;
            return r;
        });
        // Set out of order; the expected reply has A, Cache-Control, b, the byte order in which
        // capitals come before small letters. This Cache-Control follows the built-in one as a
        // second line.
        server.route("/headers", [](const HttpRequest&) {
            HttpResponse r;
            r.headers["b"] = "2";
            r.headers["A"] = "1";
            r.headers["Cache-Control"] = "no-store";
            return r;
        });
        server.route("/throw", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("oops"); });
        // An int has no what(), so the expected reply carries no detail after "internal error".
        server.route("/throw-int", [](const HttpRequest&) -> HttpResponse { throw 7; });
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
    }
    HttpServer server;
};

TEST_F(HttpServerTest, RequestsAndReplies) {
    struct Row {
        const char* what;
        std::string request;
        std::string expected;
    };
    const std::string big(65536, 'b');
    // A length that does not parse counts as absent, and the body is then what followed the head:
    // 99999999999 does not fit in 32 bits, so "xy" arrives whole. The text -1 does parse, as
    // 4294967295, and so meets the size limit with a 413.
    const Row rows[] = {
        {"query cut, headers folded", "GET /echo?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
         reply(200, "text/plain", "GET|/echo||host=h;")},
        {"request line only", "GET /echo HTTP/1.0\r\n\r\n", reply(200, "text/plain", "GET|/echo||")},
        {"two tokens: no reply", "GET /echo\r\n\r\n", ""},
        {"header names lower-cased, values trimmed, last wins",
         "POST /echo HTTP/1.1\r\nContent-LENGTH:  5 \r\nX-A: 1\r\nx-a: 2\r\nnocolon\r\n\r\nhello",
         reply(200, "text/plain", "POST|/echo|hello|content-length=5;x-a=2;")},
        {"body without length", "PUT /echo HTTP/1.1\r\n\r\nabc", reply(200, "text/plain", "PUT|/echo|abc|")},
        {"body cut to length", "PUT /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789abcde",
         reply(200, "text/plain", "PUT|/echo|0123456789|content-length=10;")},
        {"letters ignored", "PUT /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\nxy",
         reply(200, "text/plain", "PUT|/echo|xy|content-length=abc;")},
        {"eleven nines ignored", "PUT /echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nxy",
         reply(200, "text/plain", "PUT|/echo|xy|content-length=99999999999;")},
        {"minus one too large", "PUT /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         reply(413, "text/plain", "Payload Too Large")},
        {"65537 too large", "PUT /echo HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + big + "x",
         reply(413, "text/plain", "Payload Too Large")},
        {"65536 accepted", "PUT /echo HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + big,
         reply(200, "text/plain", "PUT|/echo|" + big + "|content-length=65536;")},
        {"method as sent", "get /echo HTTP/1.1\r\n\r\n", reply(200, "text/plain", "get|/echo||")},
        {"no route, no fallback", "GET /nothing HTTP/1.1\r\n\r\n", reply(404, "text/plain", "not found")},
        {"trailing slash is another path", "GET /echo/ HTTP/1.1\r\n\r\n", reply(404, "text/plain", "not found")},
        {"unknown status reason OK", "GET /teapot HTTP/1.1\r\n\r\n", reply(418, "application/json", "")},
        {"204 keeps its headers", "GET /empty HTTP/1.1\r\n\r\n", reply(204, "application/json", "")},
        {"extra headers sorted, never replacing", "GET /headers HTTP/1.1\r\n\r\n",
         reply(200, "application/json", "", "A: 1\r\nCache-Control: no-store\r\nb: 2\r\n")},
        {"standard exception", "GET /throw HTTP/1.1\r\n\r\n", reply(500, "text/plain", "internal error: oops")},
        {"other exception", "GET /throw-int HTTP/1.1\r\n\r\n", reply(500, "text/plain", "internal error")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        test::RawExchange ex = test::tcp_exchange(server.bound_port(), r.request);
        ASSERT_TRUE(ex.connected);
        EXPECT_TRUE(ex.closed);
        EXPECT_EQ(ex.reply, r.expected);
    }
}

TEST_F(HttpServerTest, FallbackRouteTakesUnknownPaths) {
    server.route("*", [](const HttpRequest& r) {
        HttpResponse out;
        out.body = "fallback " + r.path;
        return out;
    });
    EXPECT_EQ(test::tcp_exchange(server.bound_port(), "GET /api/stauts HTTP/1.1\r\n\r\n").reply,
              reply(200, "application/json", "fallback /api/stauts"));
}

TEST_F(HttpServerTest, OversizedHeadClosedWithoutReply) {
    // The head never reaches its blank line, so there is no complete request to answer.
    std::string head = "GET /echo HTTP/1.1\r\nX: " + std::string(70000, 'a');
    test::RawExchange ex = test::tcp_exchange(server.bound_port(), head);
    EXPECT_TRUE(ex.connected);
    EXPECT_EQ(ex.reply, "");
}

TEST_F(HttpServerTest, IncompleteBodyTimesOutWithoutReply) {
    // Only 5 of the 10 announced bytes arrive, so the request never becomes complete and must not
    // reach the handler.
    test::RawExchange ex =
        test::tcp_exchange(server.bound_port(), "PUT /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", 8000);
    EXPECT_TRUE(ex.closed);  // the server gave up after its 5 s receive time-out
    EXPECT_EQ(ex.reply, "");
}

TEST(HttpServerLifecycle, StartStopRestartAndBadBind) {
    HttpServer s;
    // A start that fails must leave the object usable, as the same server is started with success
    // just after.
    EXPECT_FALSE(s.start(0, "::1"));
    EXPECT_FALSE(s.start(0, "not-an-ip"));
    ASSERT_TRUE(s.start(0, ""));
    EXPECT_FALSE(s.start(0, ""));
    uint16_t first = s.bound_port();
    HttpServer busy;
    EXPECT_FALSE(busy.start(first, "0.0.0.0"));  // the port is taken
    s.stop();
    // Stopping twice is allowed, and a stopped server can start again.
    s.stop();
    ASSERT_TRUE(s.start(0, "0.0.0.0"));
    s.route("/x", [](const HttpRequest&) { return HttpResponse{}; });
    EXPECT_EQ(test::tcp_exchange(s.bound_port(), "GET /x HTTP/1.1\r\n\r\n").reply, reply(200, "application/json", ""));
}

TEST(HttpServerLifecycle, DestructionWaitsForRunningHandlers) {
    std::atomic<bool> handler_done{false};
    std::thread client;
    {
        HttpServer s;
        s.route("/slow", [&](const HttpRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            handler_done = true;
            return HttpResponse{};
        });
        ASSERT_TRUE(s.start(0, "127.0.0.1"));
        uint16_t port = s.bound_port();
        client = std::thread([port] { test::tcp_exchange(port, "GET /slow HTTP/1.1\r\n\r\n"); });
        ASSERT_TRUE(test::wait_until([&] { return s.open_connection_count() != 0; }));
    }
    EXPECT_TRUE(handler_done);  // the handler's objects were still alive while it ran
    client.join();
}

TEST(HttpServerLifecycle, ClientGoneMidReplyLeavesServerServing) {
    HttpServer s;
    s.route("/big", [](const HttpRequest&) {
        HttpResponse r;
        r.body.assign(8 << 20, 'x');  // far more than the socket buffers hold
        return r;
    });
    s.route("/x", [](const HttpRequest&) { return HttpResponse{}; });
    ASSERT_TRUE(s.start(0, "127.0.0.1"));
    for (int i = 0; i < 3; ++i) test::tcp_exchange(s.bound_port(), "GET /big HTTP/1.1\r\n\r\n", 1);
    ASSERT_TRUE(test::wait_until([&] { return s.open_connection_count() == 0; }));
    // Still alive (no SIGPIPE) and answering.
    EXPECT_EQ(test::tcp_exchange(s.bound_port(), "GET /x HTTP/1.1\r\n\r\n").reply, reply(200, "application/json", ""));
}

// A client that asks for a large reply and then reads nothing while staying
// connected: its tiny receive buffer soon stalls the server's send.
net::Socket connect_never_reading(uint16_t port, const std::string& request) {
    // The checks are EXPECT, since ASSERT needs a function returning void. The caller owns the
    // socket and must close it.
    uint32_t loopback = 0;
    EXPECT_TRUE(net::parse_ipv4("127.0.0.1", loopback));
    net::Socket client = net::open_tcp();
    int small = 4096;
    // Must come before the connect: the receive buffer size shapes the window that TCP offers from
    // the handshake on.
    EXPECT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    EXPECT_TRUE(net::connect_socket(client, net::make_address(loopback, port)));
    EXPECT_TRUE(net::send_all(client, request.data(), request.size()));
    return client;
}

HttpResponse big_reply(const HttpRequest&) {
    HttpResponse r;
    r.body.assign(8 << 20, 'x');  // far more than the socket buffers hold
    return r;
}

// The time-out bounds the whole reply, not each partial send: a client that
// takes a few bytes now and then cannot stretch it.
TEST(HttpServerLifecycle, ClientThatNeverReadsIsLetGo) {
    constexpr int kTimeoutMs = 500;
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "takes a little now and then" : "never reads");
        HttpServer s(kTimeoutMs);
        std::atomic<bool> replying{false};
        s.route("/big", [&](const HttpRequest& r) {
            replying = true;
            return big_reply(r);
        });
        ASSERT_TRUE(s.start(0, "127.0.0.1"));
        net::Socket client = connect_never_reading(s.bound_port(), "GET /big HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(test::wait_until([&] { return replying.load(); }));
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buf[512];
            while (trickle && !done.load()) {
                ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // Let go after its one time-out, never held while it takes a little:
        // a few time-outs cover building the reply on a loaded machine.
        EXPECT_TRUE(test::wait_until([&] { return s.open_connection_count() == 0; }, 4 * kTimeoutMs));
        done = true;
        reader.join();
        net::close_socket(client);
    }
}

TEST(HttpServerLifecycle, DestructionEndsAStalledReply) {
    // Held by pointer so that another thread can run the destructor at a chosen moment.
    auto s = std::make_unique<HttpServer>();
    std::atomic<bool> handled{false};
    s->route("/big", [&](const HttpRequest& r) {
        handled = true;
        return big_reply(r);
    });
    ASSERT_TRUE(s->start(0, "127.0.0.1"));
    net::Socket client = connect_never_reading(s->bound_port(), "GET /big HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(test::wait_until([&] { return handled.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the stalled send
    // The hub's stop must not wait for a client that may never read: its
    // reply is cut off, well before the send would give up by itself.
    std::atomic<bool> destroyed{false};
    // Destroying in a thread of its own lets a destructor that hangs show up as a failed wait
    // rather than a stuck test.
    std::thread stopper([&] {
        s.reset();
        destroyed = true;
    });
    EXPECT_TRUE(test::wait_until([&] { return destroyed.load(); }, 3000));
    // Closed before the join, so that a send still stalled would fail and let the destructor
    // finish.
    net::close_socket(client);
    stopper.join();
}

// A client connection from `from` (a loopback address) that sends `start` at
// once, then drips `drip` one byte every 20 ms while the server keeps it.
class DrippingClient {
public:
    DrippingClient(uint16_t port, std::string start, std::string drip, const char* from = "127.0.0.1")
        : drip_(std::move(drip)) {
        uint32_t loopback = 0, source = 0;
        net::parse_ipv4("127.0.0.1", loopback);
        net::parse_ipv4(from, source);
        s_ = net::open_tcp();
        connected_ =
            net::bind_socket(s_, source, 0, false) && net::connect_socket(s_, net::make_address(loopback, port));
        if (connected_ && !start.empty()) net::send_all(s_, start.data(), start.size());
        net::set_recv_timeout_ms(s_, 3000);
        dripper_ = std::thread([this] {
            for (size_t i = 0; i < drip_.size() && !done_.load(); ++i) {
                if (::send(s_, &drip_[i], 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~DrippingClient() {
        done_ = true;
        dripper_.join();
        net::close_socket(s_);
    }
    bool connected() const { return connected_; }
    net::Socket socket() const { return s_; }
    // Reads until the server ends the connection (true) or 3 s pass quietly.
    bool ended_by_server(std::string& reply) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(s_, buf, sizeof buf, 0);
            if (n > 0) {
                reply.append(buf, static_cast<size_t>(n));
                continue;
            }
            // A reset counts too: the server may close over a byte just dripped.
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
    }

private:
    net::Socket s_ = net::kInvalidSocket;
    bool connected_ = false;
    std::string drip_;
    std::atomic<bool> done_{false};
    std::thread dripper_;
};

TEST(HttpServerLimits, RequestHasOneDeadlineFromAcceptHoweverItTrickles) {
    HttpServer s(300);
    s.route("/echo", echo);
    ASSERT_TRUE(s.start(0, "127.0.0.1"));
    struct Row {
        const char* what;
        std::string start;
        std::string drip;  // far longer than the deadline at 20 ms a byte
    };
    const Row rows[] = {
        {"nothing sent", "", ""},
        {"head drips", "GET /echo HTTP/1.1\r\n", "X-Drip: " + std::string(300, 'x')},
        {"body drips", "PUT /echo HTTP/1.1\r\nContent-Length: 400\r\n\r\n", std::string(300, 'b')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        DrippingClient c(s.bound_port(), r.start, r.drip);
        ASSERT_TRUE(c.connected());
        std::string reply;
        EXPECT_TRUE(c.ended_by_server(reply));
        EXPECT_EQ(reply, "");
    }
    EXPECT_TRUE(test::wait_until([&] { return s.open_connection_count() == 0; }));
}

// At the cap a new connection takes the place of the oldest one that is
// waiting on its client; only when every one is busy is it turned away.
TEST(HttpServerLimits, ConnectionCapClosesTheOldestIdleOneThenRefuses) {
    constexpr size_t kCap = 3;
    HttpServer s(HttpServer::kIoTimeoutMs, kCap);
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    s.route("/echo", echo);
    s.route("/hold", [&](const HttpRequest&) {
        ++holding;
        test::wait_until([&] { return release.load(); }, 10000);
        return HttpResponse{};
    });
    ASSERT_TRUE(s.start(0, "127.0.0.1"));

    std::vector<std::unique_ptr<DrippingClient>> idle;
    for (size_t i = 1; i <= kCap; ++i) {
        idle.push_back(std::make_unique<DrippingClient>(s.bound_port(), "GET /echo HT", ""));
        ASSERT_TRUE(test::wait_until([&] { return s.open_connection_count() == i; }));
    }
    EXPECT_EQ(test::tcp_exchange(s.bound_port(), "GET /echo HTTP/1.1\r\n\r\n").reply,
              reply(200, "text/plain", "GET|/echo||"));
    std::string nothing;
    EXPECT_TRUE(idle[0]->ended_by_server(nothing));  // the oldest made room
    EXPECT_EQ(nothing, "");
    ASSERT_TRUE(test::wait_until([&] { return s.open_connection_count() == kCap - 1; }));
    char byte;
    EXPECT_EQ(::recv(idle[1]->socket(), &byte, 1, MSG_DONTWAIT), -1);  // the others still wait
    EXPECT_EQ(::recv(idle[2]->socket(), &byte, 1, MSG_DONTWAIT), -1);
    idle.clear();
    ASSERT_TRUE(test::wait_until([&] { return s.open_connection_count() == 0; }));

    std::vector<std::thread> busy;
    for (size_t i = 0; i < kCap; ++i)
        busy.emplace_back([&] {
            EXPECT_EQ(test::tcp_exchange(s.bound_port(), "GET /hold HTTP/1.1\r\n\r\n", 10000).reply,
                      reply(200, "application/json", ""));
        });
    ASSERT_TRUE(test::wait_until([&] { return holding.load() == static_cast<int>(kCap); }));
    EXPECT_EQ(test::tcp_exchange(s.bound_port(), "GET /echo HTTP/1.1\r\n\r\n").reply,
              reply(503, "text/plain", "too many connections, try again"));
    release = true;
    for (std::thread& t : busy) t.join();
    EXPECT_EQ(test::tcp_exchange(s.bound_port(), "GET /echo HTTP/1.1\r\n\r\n").reply,
              reply(200, "text/plain", "GET|/echo||"));
}

// One host cannot take every place: beyond its share it is turned away at
// once, while another host is still served.
TEST(HttpServerLimits, OneHostGetsOnlyItsShare) {
    HttpServer s(HttpServer::kIoTimeoutMs, 8, 2);
    s.route("/echo", echo);
    ASSERT_TRUE(s.start(0, "127.0.0.1"));
    DrippingClient first(s.bound_port(), "GET /echo HT", ""), second(s.bound_port(), "GET /echo HT", "");
    ASSERT_TRUE(test::wait_until([&] { return s.open_connection_count() == 2; }));
    struct Row {
        const char* from;
        std::string expected;
    };
    const Row rows[] = {
        {"127.0.0.1", reply(503, "text/plain", "too many connections, try again")},
        {"127.0.0.2", reply(200, "text/plain", "GET|/echo||")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.from);
        DrippingClient c(s.bound_port(), "GET /echo HTTP/1.1\r\n\r\n", "", r.from);
        ASSERT_TRUE(c.connected());
        std::string got;
        EXPECT_TRUE(c.ended_by_server(got));
        EXPECT_EQ(got, r.expected);
    }
    EXPECT_TRUE(test::wait_until([&] { return s.open_connection_count() == 2; }));  // the first two stay
}

TEST(HttpMessage, ContentLengthAsThirtyTwoBitStrtoul) {
    struct Row {
        const char* text;
        std::optional<uint32_t> value;
    };
    const Row rows[] = {{"5", 5u},          {"  42abc", 42u},
                        {"+7", 7u},         {"-1", 4294967295u},
                        {"-0", 0u},         {"4294967295", 4294967295u},
                        {"4294967296", {}}, {"99999999999", {}},
                        {"abc", {}},        {"", {}},
                        {"-", {}},          {"0000000000000000012", 12u}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_content_length(r.text), r.value);
    }
}

TEST(HttpMessage, Trim) {
    // Vertical tab and form feed count as blanks too, and the blank inside the text stays.
    EXPECT_EQ(trim(" \t\r\n\v\fa b\f "), "a b");
    EXPECT_EQ(trim(" \t "), "");
}

}  // namespace
}  // namespace tw
