#pragma once
// Serving the embedded front end on the shell's own origin: request path to key, the file source, content
// types, and the per-response content security policy with fresh nonces and the stored hashes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/context.hpp"

namespace fenu::host {

struct ServedFile {
  std::string key;                 // "/index.html"
  std::string content_type;        // "text/html", "text/javascript", "text/css", ...
  std::vector<std::uint8_t> body;  // the decompressed bytes, placeholders replaced for a page
  std::optional<std::string> csp;  // the Content-Security-Policy header, for pages only
};

// The file for a request path on the shell's origin, or nothing when no key or fallback exists.
std::optional<ServedFile> serve_asset(const AppContext& context, std::string_view request_path);

}  // namespace fenu::host
