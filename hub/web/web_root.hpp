#pragma once
// The page at "/" and the files of the web directory under "/web/".
#include <string>

#include "hub/web/http_types.hpp"

namespace tw {

// The console page compiled into the hub (generated from hub/web/index.html).
extern const char* const embedded_index_html;

// The web directory's "index.html" when it exists and is not empty, else the
// compiled-in page. Every method gets it. Files are answered as a body file,
// sent in pieces, never read whole into memory.
HttpResponse serve_index_page(const std::string& web_dir, const HttpRequest& request);
// "/web/<name>" from the web directory; everything else "not found".
HttpResponse serve_web_file(const std::string& web_dir, const HttpRequest& request);

std::string mime_type_for_path(const std::string& name);
// The whole file as bytes; empty when it cannot be opened or is not a regular file.
std::string read_whole_file(const std::string& path);

}  // namespace tw
