/*
 * Checks that a link is a bounded https URL without control characters, then hands it to the
 * system's URL handler.
 */
#include "main/links.hpp"

#include "sys/process.hpp"
#include "sys/utf8.hpp"

namespace fenu {

bool link_allowed(std::string_view url) {
  if (url.size() < MIN_LINK_BYTES || url.size() > MAX_LINK_BYTES) return false;
  if (!url.starts_with("https://")) return false;
  if (!sys::is_valid_utf8(url)) return false;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // Rejects ASCII controls, space and DEL.
    if (c < 33 || c == 127) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2) {
      const auto next = static_cast<unsigned char>(url[i + 1]);
      if (next <= 0x9F) return false;
    }
  }
  return true;
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (!link_allowed(url)) return std::unexpected(std::string("only https links can be opened"));
  return sys::spawn_detached(LINK_OPENER, {LINK_OPENER_ENTRY, std::string(url)}, sys::CREATE_NO_WINDOW_FLAG);
}

}  // namespace fenu
