#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/platform/files.hpp"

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
    // When set, the body is this file, sent in pieces as it is read (and
    // `body` is not used), so that no file is ever held whole per request.
    std::shared_ptr<const files::RegularFile> body_file;

    uint64_t body_size() const { return body_file ? body_file->size() : body.size(); }
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

}  // namespace tw
