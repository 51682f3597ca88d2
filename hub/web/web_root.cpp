#include "hub/web/web_root.hpp"

#include "common/platform/files.hpp"
#include "hub/web/http_message.hpp"

namespace tw {
namespace {

bool ends_with(const std::string& s, const char* tail) {
    std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool is_bad_name(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
    // Slashes inside a name stay allowed, so "css/a.css" passes, while two dots in a row are
    // refused anywhere, even in "a..b.css".
    if (name.find("..") != std::string::npos || name.find('\\') != std::string::npos) return true;
    // Control bytes (NUL included) never name a file of ours.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// A regular file that is not empty, open to be sent in pieces.
std::shared_ptr<const files::RegularFile> open_served_file(const std::string& path) {
    auto file = files::RegularFile::open(path);
    return file && file->size() > 0 ? file : nullptr;
}

}  // namespace

HttpResponse serve_index_page(const std::string& web_dir, const HttpRequest&) {
    HttpResponse r;
    r.content_type = "text/html; charset=utf-8";
    r.body_file = open_served_file(web_dir + "index.html");
    if (!r.body_file) r.body = embedded_index_html;
    r.headers["Cache-Control"] = "no-store";
    return r;
}

HttpResponse serve_web_file(const std::string& web_dir, const HttpRequest& request) {
    if (request.path.compare(0, 5, "/web/") != 0) return text_response(404, "not found");
    std::string name = request.path.substr(5);
    if (is_bad_name(name)) return text_response(400, "bad path");
    HttpResponse r;
    r.body_file = open_served_file(web_dir + name);
    if (!r.body_file) return text_response(404, "not found");
    r.content_type = mime_type_for_path(name);
    return r;
}

std::string mime_type_for_path(const std::string& name) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
    };
    // The match is case-sensitive: "a.js" finds its type, "a.JS" falls through to the generic one.
    for (const auto& [ending, type] : table)
        if (ends_with(name, ending)) return type;
    return "application/octet-stream";
}

std::string read_whole_file(const std::string& path) { return files::read_regular_file(path).value_or(""); }

}  // namespace tw
