#pragma once
#include <functional>
#include <map>
#include <string>

namespace tw {

struct HttpRequest {
    std::string method;
    std::string path;  // query cut off, nothing decoded
    std::string body;
    std::map<std::string, std::string> headers;  // names trimmed and lower-cased
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;  // extra lines, written in name order
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

}  // namespace tw
