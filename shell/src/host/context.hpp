#pragma once
// The application context: the one record that tells the shell what this application is. The program
// builds it (main/context.cpp) and hands it to the builder; the shell owns it from then on.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/embedded.hpp"

namespace fenu::host {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct AppInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Pixels are width*height*4 bytes, red, green, blue, alpha; rows top to bottom.
struct IconImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const IconImage&, const IconImage&) = default;
};

struct WindowConfig {
  std::string label;
  std::string url;  // page on the shell's own origin, e.g. "index.html"
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool visible = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool transparent = false, fullscreen = false, maximized = false;
  bool focus = true, focusable = true;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false, skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool use_https_scheme = false;
  bool create = true;
};

struct Identity {
  std::string identifier;  // "app.fenu.desktop"
  std::string product_name;
  std::string version;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  bool freeze_prototype = false;
  bool add_script_nonces_and_hashes = true;
  bool add_style_nonces_and_hashes = true;
};

struct BuildConfig {
  std::string dev_url;       // the development server address (unused while running)
  std::string frontend_dist;  // the front-end folder
};

struct PackagingConfig {
  std::vector<std::string> icons;
};

struct ResolvedPermissions;  // host/permissions.hpp

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  PackagingConfig packaging;
  const EmbeddedAssets* assets = nullptr;
  std::optional<IconImage> default_window_icon;
  std::optional<IconImage> tray_icon;  // absent: the tray uses the default window icon
  AppInfo package_info;
  std::shared_ptr<const ResolvedPermissions> permissions;
  // Injected into every web view, in this order, before the page's own scripts.
  std::vector<std::string> global_api_scripts;
};

}  // namespace fenu::host
