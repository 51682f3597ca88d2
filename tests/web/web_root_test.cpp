#include "hub/web/web_root.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hub/web/http_server.hpp"
#include "tests/support/tcp_client.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The body as the client gets it, from memory or from the file it names.
std::string body_of(const HttpResponse& r) {
    if (!r.body_file) return r.body;
    std::string out(r.body_file->size(), '\0');
    EXPECT_EQ(r.body_file->read_at(0, out.data(), out.size()), static_cast<long>(out.size()));
    return out;
}

class WebRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              (std::string("tw_web_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The directory name is fixed per test, so a run that died before TearDown may have left
        // files here; without this, a stale index.html would break the embedded page check.
        fs::remove_all(dir);
        fs::create_directories(dir / "css");
        fs::create_directories(dir / "sub.dir");
        write("css/site.css", "body{}");
        write("a.json", "{}");
        write("logo.PNG", "png");
        write("empty.txt", "");
        web_dir = dir.string() + "/";
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& content) {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the next request. Opening truncates, so a second write to the same name replaces
        // the first.
        std::ofstream(dir / name, std::ios::binary) << content;
    }
    HttpResponse get(const std::string& path) {
        HttpRequest r;
        r.method = "GET";
        r.path = path;
        // Only the exact path "/" reaches the index handler; even "/api/stauts" goes to the file
        // handler, which must answer 404.
        return path == "/" ? serve_index_page(web_dir, r) : serve_web_file(web_dir, r);
    }
    fs::path dir;
    std::string web_dir;
};

TEST_F(WebRootTest, FilesAndRefusals) {
    struct Row {
        std::string path;
        int status;
        std::string type;
        std::string body;
    };
    const Row rows[] = {
        {"/web/css/site.css", 200, "text/css; charset=utf-8", "body{}"},
        {"/web/a.json", 200, "application/json; charset=utf-8", "{}"},
        {"/web/logo.PNG", 200, "application/octet-stream", "png"},
        {"/web/", 400, "text/plain", "bad path"},
        {"/web", 404, "text/plain", "not found"},
        {"/web//etc/passwd", 400, "text/plain", "bad path"},
        {"/web/../secret", 400, "text/plain", "bad path"},
        {"/web/a..json", 400, "text/plain", "bad path"},
        {"/web/a\\b", 400, "text/plain", "bad path"},
        {std::string("/web/a.json\0x", 13), 400, "text/plain", "bad path"},
        {"/web/a\x01.json", 400, "text/plain", "bad path"},
        {"/web/empty.txt", 404, "text/plain", "not found"},
        {"/web/missing.js", 404, "text/plain", "not found"},
        {"/web/sub.dir", 404, "text/plain", "not found"},
        {"/web/css", 404, "text/plain", "not found"},
        {"/api/stauts", 404, "text/plain", "not found"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        HttpResponse resp = get(r.path);
        EXPECT_EQ(resp.status, r.status);
        EXPECT_EQ(resp.content_type, r.type);
        EXPECT_EQ(body_of(resp), r.body);
        EXPECT_TRUE(resp.headers.empty());
        // Files are sent from the file in pieces, never held whole.
        EXPECT_EQ(resp.body_file != nullptr, r.status == 200);
        if (resp.body_file) {
            EXPECT_EQ(resp.body, "");
        }
    }
}

TEST_F(WebRootTest, IndexPageFromDirectoryOrEmbedded) {
    HttpResponse page = get("/");
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(body_of(page), std::string(embedded_index_html));
    EXPECT_EQ(page.headers.at("Cache-Control"), "no-store");

    write("index.html", "");
    EXPECT_EQ(body_of(get("/")), std::string(embedded_index_html));
    write("index.html", "<p>mine</p>");
    EXPECT_EQ(body_of(get("/")), "<p>mine</p>");
    write("index.html", "<p>changed</p>");  // read anew every time
    EXPECT_EQ(body_of(get("/")), "<p>changed</p>");

    HttpRequest post;
    post.method = "POST";
    post.path = "/";
    EXPECT_EQ(body_of(serve_index_page(web_dir, post)), "<p>changed</p>");
    EXPECT_EQ(body_of(serve_index_page(dir.string() + "/nowhere/", post)), std::string(embedded_index_html));
}

// Through the server: a file far larger than one piece arrives whole and
// exact, with its own length announced.
TEST_F(WebRootTest, LargeFileArrivesWholeThroughTheServer) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    write("big.png", big);
    HttpServer server;
    const std::string root = web_dir;
    server.route("*", [&root](const HttpRequest& r) { return serve_web_file(root, r); });
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    const test::RawExchange ex = test::tcp_exchange(server.bound_port(), "GET /web/big.png HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(ex.closed);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(big.size()) +
        "\r\nConnection: close\r\nCache-Control: no-cache, no-store\r\n\r\n";
    ASSERT_EQ(ex.reply.size(), head.size() + big.size());
    EXPECT_EQ(ex.reply.substr(0, head.size()), head);
    EXPECT_TRUE(ex.reply.compare(head.size(), std::string::npos, big) == 0);
}

TEST(MimeTypes, Endings) {
    // Endings match by exact case, so "a.PNG" gets the same fallback type as a name with no
    // ending.
    const std::pair<const char*, const char*> rows[] = {
        {"a.html", "text/html; charset=utf-8"},
        {"a.htm", "text/html; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.js", "application/javascript; charset=utf-8"},
        {"a.json", "application/json; charset=utf-8"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.svg", "image/svg+xml"},
        {"a.ico", "image/x-icon"},
        {"a.PNG", "application/octet-stream"},
        {"README", "application/octet-stream"},
    };
    for (const auto& [name, type] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mime_type_for_path(name), type);
    }
}

}  // namespace
}  // namespace tw
