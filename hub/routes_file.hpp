#pragma once
// The routes file: validation of a routes document (from the file or from the
// web console), reading the file at start, writing it through a temporary file.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/route.hpp"

namespace tw {

// True when `document` is a routes document; then `out` is replaced by its
// routes. On failure `out` is untouched and `err` (when given) gets the first
// reason.
bool parse_routes(const nlohmann::json& document, std::vector<Route>& out, std::string* err);

// The file's text for a routes document: two-space indent, keys sorted,
// UTF-8 as it is, no line feed at the end.
std::string routes_file_text(const nlohmann::json& document);

// Where a bad routes file is moved: path + ".broken-" + seconds since 1970.
std::string quarantine_name(const std::string& path, int64_t unix_seconds);

// Reads the routes file at `path` into `out`. A missing, unreadable or empty
// file gives no routes silently; one that does not parse or validate gives no
// routes, is moved to its quarantine name (never over an existing file) and
// is reported on stderr.
void load_routes_file(const std::string& path, std::vector<Route>& out, int64_t unix_seconds);

// Replaces the file at `path` by exactly `text`: written to path + ".tmp",
// synced, renamed over the old file, folder synced. On failure the old file
// is unchanged and no ".tmp" is left.
bool write_file_replacing(const std::string& path, const std::string& text);

}  // namespace tw
