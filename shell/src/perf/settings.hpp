#pragma once
// The renderer settings record and its file, shell.json in the shell data folder.
#include <filesystem>
#include <optional>
#include <string>

namespace fenu::perf {

inline constexpr const char* APP_IDENTIFIER = "app.fenu.desktop";  // equal to the context's identifier

struct Cfg {
  std::string renderer;  // "gpu", "cpu" or "auto" after loading
  std::string gpu;       // "vvvv:dddd" or ""
  bool discrete = false;
  friend bool operator==(const Cfg&, const Cfg&) = default;
};

std::string default_renderer();
Cfg default_cfg();

std::filesystem::path shell_data_dir();
std::filesystem::path shell_config_path();

// Reads shell.json by the strict rules; any breach gives the defaults. Never fails, never writes.
Cfg load_shell_settings();
// The strict reading of a text, for tests and fuzzing: nothing when the text is invalid.
std::optional<Cfg> parse_shell_settings(std::string_view text);
// The compact written form.
std::string serialize_shell_settings(const Cfg& cfg);
// Creates the folder and writes shell.json in place; failures are ignored.
void save_shell_settings(const Cfg& cfg);

// The once-set record applied at start-up. Filling it a second time does nothing.
void fill_applied_cfg(const Cfg& cfg);
std::optional<Cfg> clone_cfg();

}  // namespace fenu::perf
