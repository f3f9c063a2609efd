/*
 * Builds the app context the host starts from: identity, one hidden main window, the content
 * security policy, build and packaging paths, embedded assets, icon, package info and permissions.
 * The version text must pass parse_semver, or the program ends.
 */
#include "main/context.hpp"

#include <cctype>
#include <charconv>

#include "host/permissions.hpp"
#include "main/icon.hpp"
#include "sys/fatal.hpp"

namespace fenu {
namespace {

// Rejects an empty text, a leading zero before other digits ("07"), trailing characters and
// overflow; "0" alone gives 0.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Splits on dots; each part must be nonempty and hold only letters, digits and hyphens, so "a..b"
// or a trailing dot gives nothing.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const auto part = s.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string content_security_policy() {
  return std::string("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' ") +
         FONT_STYLESHEET_ORIGIN + "; font-src 'self' " + FONT_FILES_ORIGIN +
         "; img-src 'self' blob: data:; media-src 'self' blob: mediastream:; connect-src 'self' ipc: " + IPC_ORIGIN;
}

std::optional<host::SemVer> parse_semver(std::string_view text) {
  host::SemVer v;
  // Build metadata is cut off first, at the first '+', so a '-' inside it is not taken for a
  // pre-release: "1.2.3-rc.1+b-7" gives build {"b-7"} and pre-release {"rc","1"}.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto b = parse_identifiers(text.substr(plus + 1));
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto p = parse_identifiers(text.substr(dash + 1));
    if (!p) return std::nullopt;
    v.pre_release = std::move(*p);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

host::AppContext generate_context(const host::EmbeddedAssets& assets) {
  host::AppContext ctx;
  ctx.identity = {APP_IDENTIFIER, "Fenu", APP_VERSION};

  host::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Fenu";
  main.width = 1280;
  main.height = 820;
  main.min_width = 420;
  main.min_height = 520;
  main.visible = false;
  ctx.windows.push_back(std::move(main));

  ctx.security.csp = content_security_policy();
  ctx.build = {"http://localhost:5173", "../apps/desktop/dist"};
  ctx.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  // The context keeps only the address of assets, so they must outlive it.
  ctx.assets = &assets;
  ctx.default_window_icon = load_default_window_icon();

  auto version = parse_semver(APP_VERSION);
  if (!version) sys::fatal("the program's version is not a semantic version");
  ctx.package_info = {"Fenu", *version, "", "Fenu messenger for desktop", "fenu-desktop"};
  ctx.permissions = host::resolved_permission_set();
  return ctx;
}

}  // namespace fenu
