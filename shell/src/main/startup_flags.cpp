/*
 * Builds the browser-arguments value for the chosen renderer and reads the relaunch delay from its
 * variable's text. apply_browser_args feeds the value the process received through
 * extend_browser_args and sets the result for this run.
 */
#include <algorithm>
#include <charconv>

#include "main/startup.hpp"
#include "sys/env.hpp"
#include "sys/fatal.hpp"

namespace fenu {

std::string extend_browser_args(std::optional<std::string> old_value, std::string_view renderer) {
  std::string value = old_value.value_or(std::string());
  const char* const cpu_flags[] = {"--disable-gpu", "--disable-gpu-compositing"};
  const char* const gpu_flags[] = {"--ignore-gpu-blocklist", "--enable-gpu-rasterization"};
  // Any renderer other than exactly "cpu" gets the GPU flags; for example, "--foo" with "cpu"
  // becomes "--foo --disable-gpu --disable-gpu-compositing".
  for (const char* flag : renderer == "cpu" ? cpu_flags : gpu_flags) {
    if (!value.empty()) value += ' ';
    value += flag;
  }
  return value;
}

void apply_browser_args(std::string_view renderer) {
  const std::string args = extend_browser_args(sys::env_unicode(BROWSER_ARGS_VAR), renderer);
  if (auto set = sys::set_env_for_this_run(BROWSER_ARGS_VAR, args); !set)
    sys::fatal(std::string("could not set ") + BROWSER_ARGS_VAR + " to \"" + args + "\": " + set.error());
}

std::optional<std::chrono::milliseconds> relaunch_delay(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars takes no plus sign, so it is dropped first; "+" alone then fails the empty check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  // A value above the unsigned 64-bit range makes from_chars report an error, so it gives nothing
  // rather than the 3000 ms cap.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::chrono::milliseconds(std::min<std::uint64_t>(n, RELAUNCH_DELAY_CAP_MS));
}

}  // namespace fenu
