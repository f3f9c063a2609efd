#pragma once
#include <optional>
#include <string_view>

#include "host/context.hpp"

namespace fenu {

inline constexpr const char* APP_IDENTIFIER = "app.fenu.desktop";
inline constexpr const char* APP_VERSION = "0.3.20";
// The public web-font service the entry page links to: its stylesheet host and its font-file host.
inline constexpr const char* FONT_STYLESHEET_ORIGIN = "https://fonts.googleapis.com";
inline constexpr const char* FONT_FILES_ORIGIN = "https://fonts.gstatic.com";
// The shell's IPC origin in its plain-http form.
inline constexpr const char* IPC_ORIGIN = "http://ipc.localhost";

// The content security policy: seven directives joined by "; ".
std::string content_security_policy();

// major.minor.patch, then optionally "-" and a pre-release, then optionally "+" and build metadata.
std::optional<host::SemVer> parse_semver(std::string_view text);

host::AppContext generate_context(const host::EmbeddedAssets& assets);

}  // namespace fenu
