#pragma once
// Serving the embedded front end on the shell's own origin: request path to key, the file source, content
// types, and the per-response content security policy with fresh nonces and the stored hashes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/context.hpp"
#include "host/embedded.hpp"

namespace fenu::host {

// Placed by a page in the nonce attribute of its inline scripts and styles; each one is replaced by a fresh
// number when the page is served, and the policy's "script-src" or "style-src" gains the matching nonce.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__FENU_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__FENU_STYLE_NONCE__";

struct ServedFile {
  std::string key;                 // "/index.html"
  std::string content_type;        // "text/html", "text/javascript", "text/css", ...
  std::vector<std::uint8_t> body;  // the decompressed bytes, placeholders replaced for a page
  std::optional<std::string> csp;  // the Content-Security-Policy header, for pages only
};

// The decompressed bytes of the file stored under exactly `key` ("/boot.js"), or nothing. Every call decompresses
// the stored stream again; a stream that fails to decompress counts as missing.
std::optional<std::vector<std::uint8_t>> get(const EmbeddedAssets& assets, std::string_view key);

// The content-security hashes for a page: the page-wide ones, then the page's own.
std::vector<CspHash> hashes(const EmbeddedAssets& assets, std::string_view page_key);

// The file for a request path on the shell's origin, or nothing when no key or fallback exists.
std::optional<ServedFile> serve_asset(const AppContext& context, std::string_view request_path);

}  // namespace fenu::host
