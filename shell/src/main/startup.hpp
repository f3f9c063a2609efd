#pragma once
// Process start-up: the pure steps (renderer flags, the relaunch delay) and `run`, the program's main function.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenu {

inline constexpr const char* BROWSER_ARGS_VAR = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr const char* RELAUNCH_DELAY_VAR = "FENU_RELAUNCH_DELAY_MS";
inline constexpr std::uint64_t RELAUNCH_DELAY_CAP_MS = 3000;
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// The new value of the browser-arguments variable: the old value (absent or not Unicode: empty) with the
// renderer's two flags appended, each after one space when the value so far is not empty.
std::string extend_browser_args(std::optional<std::string> old_value, std::string_view renderer);

// Start-up's renderer step: sets the browser-arguments variable, for this run, to the value the process
// received extended by the renderer's two flags. The system refusing the value is fatal.
void apply_browser_args(std::string_view renderer);

// The delay asked by the variable's text (absent or not Unicode: nothing), capped at 3000 ms. Only an
// optional plus sign and ASCII digits, within the unsigned 64-bit range, parse.
std::optional<std::chrono::milliseconds> relaunch_delay(const std::optional<std::string>& text);

[[noreturn]] void run(int argc, char** argv);

}  // namespace fenu
