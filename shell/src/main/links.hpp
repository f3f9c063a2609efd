#pragma once
// Opening a secure web link in the desktop's handler for it, outside the program.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace fenu {

inline constexpr std::size_t MIN_LINK_BYTES = 8;
inline constexpr std::size_t MAX_LINK_BYTES = 2048;
inline constexpr const char* LINK_OPENER = "rundll32";
inline constexpr const char* LINK_OPENER_ENTRY = "url.dll,FileProtocolHandler";

// True for 8 to 2048 bytes of UTF-8 that start with "https://" and hold no code point below 33 or from
// 127 to 159.
bool link_allowed(std::string_view url);

// Checks the link and hands it to the URL protocol handler without waiting for it.
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace fenu
