/*
 * Turns a request path on the shell's origin into a served file. The path loses its query,
 * fragment and one trailing slash, is percent-decoded and made valid UTF-8, then is tried as a
 * key, with ".html" added, as a folder's index page, and finally as the entry page. The first key
 * found is decompressed afresh. When a policy is configured, an HTML page has its nonce
 * placeholders replaced with fresh random numbers, and its policy's script-src and style-src gain
 * 'self', those nonces and the stored hashes of the matching kind.
 */
#include "host/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "sys/random.hpp"
#include "sys/utf8.hpp"

namespace fenu::host {
namespace {

// The key used for an empty path, and the last candidate for every path, so a path matching no
// file gets the entry page when it exists.
constexpr std::string_view ENTRY_PAGE = "index.html";

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Feeds the whole stream at once and doubles the output buffer while the decoder asks for more
// room; `total` marks the bytes already written, so each round continues after them. A 1000-byte
// stream starts with 4096 bytes (4000 is below the minimum), then 8192.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // Creation returns null when it cannot allocate; that is reported as an allocation failure.
  if (!state) throw std::bad_alloc();
  // Text compresses about four to one; the buffer doubles when that is not enough.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size() * 4, 4096));
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t total = 0;
  while (true) {
    std::size_t avail_out = out.size() - total;
    std::uint8_t* next_out = out.data() + total;
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is the room the decoder left unused, so this is the new end of the written bytes.
    total = out.size() - avail_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
      out.resize(total);
      return out;
    }
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // corrupt or cut short
    out.resize(out.size() * 2);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte XX; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" needs two characters after it: "a%2Fb" becomes "a/b", while "%zz" and a trailing "%4"
    // are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The first suffix that matches wins and the match is case-sensitive, so ".HTML" gets
// application/octet-stream.
std::string content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
  }};
  for (const auto& [ext, type] : types)
    if (key.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

// Folds only ASCII A-Z, so "Script-Src" equals "script-src"; strings of different lengths never
// match.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at ';' and each part at whitespace: the first token is the name and the rest are sources.
// "default-src 'self';; img-src data:" gives two directives, because empty parts are dropped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    std::string_view text = policy.substr(0, semi);
    policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
    Directive d;
    while (!text.empty()) {
      std::size_t start = 0;
      while (start < text.size() && is_space(text[start])) ++start;
      std::size_t end = start;
      while (end < text.size() && !is_space(text[end])) ++end;
      if (end > start) {
        if (d.name.empty()) d.name = std::string(text.substr(start, end - start));
        else d.sources.emplace_back(text.substr(start, end - start));
      }
      // Drops the token just read; when only spaces remain, start and end reach the end and the
      // loop stops.
      text.remove_prefix(end);
    }
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

// Rebuilds the text with "; " and single spaces, so the spacing may differ from the configured
// policy.
std::string join_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += ' ' + s;
  }
  return out;
}

// Replaces every `placeholder` in the page with a fresh random number and returns the nonce sources.
std::expected<std::vector<std::string>, std::string> replace_nonces(std::vector<std::uint8_t>& body,
                                                                   std::string_view placeholder) {
  std::vector<std::string> nonces;
  const std::string_view page(reinterpret_cast<const char*>(body.data()), body.size());
  std::size_t at = page.find(placeholder);
  // A page without the placeholder is left untouched and adds no nonce.
  if (at == std::string_view::npos) return nonces;
  std::vector<std::uint8_t> out;
  out.reserve(body.size());
  std::size_t from = 0;
  // Each occurrence gets its own number, so two inline scripts yield two nonces; the bytes between
  // occurrences are copied as they are.
  for (; at != std::string_view::npos; at = page.find(placeholder, from)) {
    auto number = sys::random_u64();
    // On failure the body is still the original: it is replaced only after every number has been
    // made.
    if (!number) return std::unexpected(number.error());
    const std::string text = std::to_string(*number);
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(from), body.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), text.begin(), text.end());
    nonces.push_back("'nonce-" + text + "'");
    from = at + placeholder.size();
  }
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(from), body.end());
  body = std::move(out);
  return nonces;
}

// Extends every directive whose name matches. A policy without that directive stays as it is, so
// its nonces and hashes are not added.
void extend_directive(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<CspHash>& page_hashes, CspHashKind kind) {
  for (auto& d : directives) {
    if (!equals_ascii_ci(d.name, name)) continue;
    if (std::ranges::none_of(d.sources, [](const std::string& s) { return equals_ascii_ci(s, "'self'"); }))
      d.sources.emplace_back("'self'");
    d.sources.insert(d.sources.end(), nonces.begin(), nonces.end());
    for (const auto& h : page_hashes)
      if (h.kind == kind) d.sources.emplace_back(h.source);
  }
}

// The page's policy for this one response; the page's nonce placeholders are replaced on the way.
std::expected<std::string, std::string> page_policy(const AppContext& context, const std::string& key,
                                                    std::vector<std::uint8_t>& body) {
  // Safe to dereference only because serve_asset calls this just when a policy is set.
  auto directives = parse_policy(*context.security.csp);
  const auto page_hashes = hashes(*context.assets, key);
  if (context.security.add_script_nonces_and_hashes) {
    auto nonces = replace_nonces(body, SCRIPT_NONCE_PLACEHOLDER);
    if (!nonces) return std::unexpected(nonces.error());
    extend_directive(directives, "script-src", *nonces, page_hashes, CspHashKind::script);
  }
  if (context.security.add_style_nonces_and_hashes) {
    auto nonces = replace_nonces(body, STYLE_NONCE_PLACEHOLDER);
    if (!nonces) return std::unexpected(nonces.error());
    extend_directive(directives, "style-src", *nonces, page_hashes, CspHashKind::style);
  }
  return join_policy(directives);
}

}  // namespace

// Linear search for the exact key; the first match is decompressed.
std::optional<std::vector<std::uint8_t>> get(const EmbeddedAssets& assets, std::string_view key) {
  for (const auto& file : assets.files)
    if (file.key == key) return decompress(file.compressed);
  return std::nullopt;
}

std::vector<CspHash> hashes(const EmbeddedAssets& assets, std::string_view page_key) {
  // The global hashes, then those of every page entry with this key, in stored order.
  std::vector<CspHash> out(assets.global_hashes.begin(), assets.global_hashes.end());
  for (const auto& page : assets.page_hashes)
    if (page.page == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::optional<ServedFile> serve_asset(const AppContext& context, std::string_view request_path) {
  if (!context.assets) return std::nullopt;
  // A query or fragment is not part of the file's name.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  // Removes one slash: "/docs/" becomes "/docs", and "/" becomes empty and so the entry page.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = sys::utf8_lossy(percent_decode(request_path));
  if (path.empty()) path = ENTRY_PAGE;
  else if (path.front() == '/') path.erase(0, 1);

  // "/about" tries "/about", "/about.html", "/about/index.html", then "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/" + std::string(ENTRY_PAGE)};
  for (const auto& key : candidates) {
    auto body = get(*context.assets, key);
    if (!body) continue;
    ServedFile file{key, content_type_for(key), std::move(*body), std::nullopt};
    // Only pages get a policy, and only when one is configured; other files keep csp empty.
    if (key.ends_with(".html") && context.security.csp) {
      auto csp = page_policy(context, key, file.body);
      if (!csp) return std::nullopt;  // no nonce can be made: the page is not served with a guessable one
      file.csp = std::move(*csp);
    }
    return file;
  }
  return std::nullopt;
}

}  // namespace fenu::host
