#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fenu::sys {

// The variable's bytes as the operating system holds them (UTF-8 on Windows), or nothing when it is unset.
// A set but empty variable gives an empty string.
std::optional<std::string> env_os(std::string_view name);
// The variable as Unicode text: nothing when it is unset or its value is not valid Unicode.
std::optional<std::string> env_unicode(std::string_view name);
// Sets the variable in this process's environment; the OS error text on failure.
std::expected<void, std::string> set_env(std::string_view name, std::string_view value);
std::expected<void, std::string> unset_env(std::string_view name);

// Sets the variable for the rest of this run: this process and the children that inherit its environment
// (the web view's processes) see `value`, while `environment_as_received` (sys/process.hpp) keeps the value
// the process was started with, so that a program this one starts again applies its own start-up once.
std::expected<void, std::string> set_env_for_this_run(std::string_view name, std::string_view value);

}  // namespace fenu::sys
