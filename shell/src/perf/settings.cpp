/*
 * Finds the settings folder from the environment, reads shell.json through the strict JSON parser
 * with the defaults as the fallback for any fault, writes it back compactly, and keeps the record
 * applied at start-up once per process for clone_cfg, which gives nothing before it is filled.
 */
#include "perf/settings.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "sys/env.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/strict_json.hpp"

namespace fenu::perf {
namespace sj = sys::strict_json;

std::string default_renderer() { return "auto"; }

Cfg default_cfg() { return Cfg{default_renderer(), "", false}; }

// The first of APPDATA, XDG_DATA_HOME and HOME that is set wins, else the temporary folder; e.g.
// with only HOME=/home/u set this gives /home/u/.local/share/app.fenu.desktop.
std::filesystem::path shell_data_dir() {
  std::filesystem::path base;
  // The variables' bytes are UTF-8 on Windows: taken as they are, a non-ASCII folder would be misread.
  if (auto appdata = sys::env_os("APPDATA")) base = sys::path_from_utf8(*appdata);
  else if (auto xdg = sys::env_os("XDG_DATA_HOME")) base = sys::path_from_utf8(*xdg);
  else if (auto home = sys::env_os("HOME")) base = sys::path_from_utf8(*home) / ".local" / "share";
  else base = sys::temp_dir();
  return base / APP_IDENTIFIER;
}

std::filesystem::path shell_config_path() { return shell_data_dir() / "shell.json"; }

std::optional<Cfg> parse_shell_settings(std::string_view text) {
  auto root = sj::parse(text);
  if (!root) return std::nullopt;
  Cfg cfg = default_cfg();
  // Stores field 0 (renderer), 1 (gpu) or any other (discrete) and gives false on a wrong JSON
  // type; the object and array forms share these indexes.
  const auto take = [&](int field, const sj::Value& v) {
    switch (field) {
      case 0:
        if (!v.is_string()) return false;
        cfg.renderer = v.string;
        return true;
      case 1:
        if (!v.is_string()) return false;
        cfg.gpu = v.string;
        return true;
      default:
        if (!v.is_bool()) return false;
        cfg.discrete = v.boolean;
        return true;
    }
  };
  if (root->is_object()) {
    static constexpr std::string_view keys[] = {"renderer", "gpu", "discrete"};
    bool seen[3] = {};
    // Unknown keys are skipped; a known key that is repeated or has the wrong type rejects the
    // whole text.
    for (const auto& [key, value] : root->members) {
      for (int f = 0; f < 3; ++f) {
        if (key != keys[f]) continue;
        if (seen[f] || !take(f, value)) return std::nullopt;
        seen[f] = true;
      }
    }
  } else if (root->is_array()) {
    // Positional form, with missing trailing items left at the defaults: ["cpu"] gives cpu, "",
    // false.
    if (root->items.size() > 3) return std::nullopt;
    for (std::size_t i = 0; i < root->items.size(); ++i)
      if (!take(static_cast<int>(i), root->items[i])) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // An unknown renderer name is not rejected: only that field falls back to auto.
  if (cfg.renderer != "gpu" && cfg.renderer != "cpu" && cfg.renderer != "auto") cfg.renderer = default_renderer();
  return cfg;
}

// The file as written is under 100 bytes (three short fields); 4 MiB is far beyond any hand-edited one.
constexpr std::size_t MAX_SHELL_SETTINGS_BYTES = 4 << 20;

Cfg load_shell_settings() {
  auto text = sys::read_own_file(shell_config_path(), MAX_SHELL_SETTINGS_BYTES);
  if (!text || !*text) return default_cfg();
  return parse_shell_settings(**text).value_or(default_cfg());
}

std::string serialize_shell_settings(const Cfg& cfg) {
  nlohmann::ordered_json j;
  j["renderer"] = cfg.renderer;
  j["gpu"] = cfg.gpu;
  j["discrete"] = cfg.discrete;
  // Keys stay in insertion order, and bytes that are not valid UTF-8 are replaced instead of
  // throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void save_shell_settings(const Cfg& cfg) {
  (void)sys::create_directories(shell_data_dir());
  (void)sys::write_file(shell_config_path(), serialize_shell_settings(cfg));
}

namespace {
std::once_flag applied_once;
std::optional<Cfg> applied;
}  // namespace

void fill_applied_cfg(const Cfg& cfg) {
  std::call_once(applied_once, [&] { applied = cfg; });
}

std::optional<Cfg> clone_cfg() {
  // Filled on the main thread before any reader thread exists; after that it is only read.
  return applied;
}

}  // namespace fenu::perf
