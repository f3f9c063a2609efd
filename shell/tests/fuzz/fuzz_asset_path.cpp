// Request paths on the shell's origin: whatever the path, a served file is one of the embedded table's
// files, with that file's bytes (placeholders aside) and a content type; a page always carries its policy
// and never a placeholder left in it.
#include <algorithm>

#include "fuzz_support.hpp"
#include "host/assets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenu::host;
  static const EmbeddedAssets& assets = embedded_frontend();
  static const AppContext context = [] {
    AppContext c;
    c.assets = &assets;
    c.security.csp = "default-src 'self'; script-src 'self'; style-src 'self'";
    return c;
  }();
  FUZZ_CHECK(assets.files.size() == 5);
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto served = serve_asset(context, path);
  if (!served) return 0;
  FUZZ_CHECK(std::any_of(assets.files.begin(), assets.files.end(),
                         [&](const EmbeddedFile& f) { return f.key == served->key; }));
  FUZZ_CHECK(!served->content_type.empty());
  const auto stored = get(assets, served->key);
  FUZZ_CHECK(stored.has_value());
  if (served->key.ends_with(".html")) {
    FUZZ_CHECK(served->csp.has_value());
    const std::string body(served->body.begin(), served->body.end());
    FUZZ_CHECK(body.find(SCRIPT_NONCE_PLACEHOLDER) == std::string::npos);
    FUZZ_CHECK(body.find(STYLE_NONCE_PLACEHOLDER) == std::string::npos);
  } else {
    FUZZ_CHECK(served->body == *stored);
  }
  return 0;
}
