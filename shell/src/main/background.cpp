/*
 * Builds reg argument lists for the Run value and runs reg without a window. background_set writes
 * or deletes the value, then reports whether it is present by querying it again.
 */
#include "main/background.hpp"

#include "sys/paths.hpp"
#include "sys/process.hpp"

namespace fenu {

std::vector<std::string> run_value_test_args() { return {"query", RUN_KEY, "/v", RUN_VALUE}; }

std::vector<std::string> run_value_write_args(const std::string& data) {
  return {"add", RUN_KEY, "/v", RUN_VALUE, "/t", "REG_SZ", "/d", data, "/f"};
}

std::vector<std::string> run_value_remove_args() { return {"delete", RUN_KEY, "/v", RUN_VALUE, "/f"}; }

std::optional<std::string> run_value_data(const std::filesystem::path& executable) {
  const std::string path = sys::path_display(executable);
  if (path.find('"') != std::string::npos) return std::nullopt;
  return "\"" + path + "\" --hidden";
}

std::expected<bool, std::string> run_reg(const std::vector<std::string>& args) {
  auto result = sys::run_and_wait(REG_PROGRAM, args, sys::CREATE_NO_WINDOW_FLAG);
  if (!result) return std::unexpected(result.error());
  // A nonzero exit is a false result, not an error; only a failure to start reg is one.
  return result->exit_code == 0;
}

// Any failure to run reg counts as no entry.
bool background_get() { return run_reg(run_value_test_args()).value_or(false); }

std::expected<bool, std::string> background_set(bool enabled) {
  if (enabled) {
    auto exe = sys::executable_path();
    if (!exe) return std::unexpected(exe.error());
    const auto data = run_value_data(*exe);
    if (!data) return std::unexpected(std::string(START_UP_ENTRY_FAILED));
    auto written = run_reg(run_value_write_args(*data));
    if (!written) return std::unexpected(written.error());
    if (!*written) return std::unexpected(std::string(START_UP_ENTRY_FAILED));
  } else {
    (void)run_reg(run_value_remove_args());
  }
  return background_get();
}

}  // namespace fenu
