#include "hub/web/request_checks.hpp"

#include <string_view>

#include "common/platform/net.hpp"
#include "hub/web/http_message.hpp"

namespace tw {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "host[:port]" or "[v6]:port", split; the host lower-cased, the port "80"
// when none is given. Empty host when the text is no authority.
struct Authority {
    std::string host;
    std::string port = "80";
    bool operator==(const Authority&) const = default;
};

Authority parse_authority(std::string_view text) {
    Authority a;
    size_t host_end = text.size();
    if (!text.empty() && text[0] == '[') {
        host_end = text.find(']');
        if (host_end == std::string_view::npos) return {};
        ++host_end;
    } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host_end = colon;
    }
    std::string_view rest = text.substr(host_end);
    if (!rest.empty()) {
        if (rest[0] != ':' || rest.size() == 1) return {};
        rest.remove_prefix(1);
        for (char c : rest)
            if (c < '0' || c > '9') return {};
        a.port = std::string(rest);
    }
    a.host = lower(text.substr(0, host_end));
    return a;
}

bool is_ip_address(const std::string& host) {
    uint32_t ip_be = 0;
    if (net::parse_ipv4(host, ip_be)) return true;
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return false;
    return true;
}

std::string first_label(const std::string& name) { return lower(name.substr(0, name.find('.'))); }

bool is_own_host(const std::string& host, const std::string& host_label) {
    if (host.empty()) return false;
    if (is_ip_address(host) || host == "localhost" || host == "localhost.") return true;
    const std::string own = first_label(host_label);
    return !own.empty() && first_label(host) == own;
}

bool is_json(const std::string& content_type) {
    return lower(trim(std::string_view(content_type).substr(0, content_type.find(';')))) == "application/json";
}

const std::string* header(const HttpRequest& r, const char* name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<HttpResponse> refuse_foreign_request(const HttpRequest& request, const std::string& host_label) {
    const std::string* host = header(request, "host");
    if (host && !is_own_host(parse_authority(*host).host, host_label)) {
        const std::string own = first_label(host_label);
        return text_response(403, "refused: the Host header must be an IP address, localhost or this hub's name (" +
                                      own + ", " + own + ".local, " + own + ".lan)");
    }
    if (const std::string* origin = header(request, "origin")) {
        const std::string_view scheme = "http://";
        const bool own = host && lower(*origin).compare(0, scheme.size(), scheme) == 0 &&
                         parse_authority(std::string_view(*origin).substr(scheme.size())) == parse_authority(*host);
        if (!own) return text_response(403, "refused: the Origin header names another site than this hub");
    }
    if (request.method == "POST" || request.method == "PUT") {
        const std::string* type = header(request, "content-type");
        if (!type || !is_json(*type))
            return text_response(415, "refused: " + request.method + " needs Content-Type: application/json");
    }
    return std::nullopt;
}

}  // namespace tw
