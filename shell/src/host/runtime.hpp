#pragma once
// Portable pieces of the application handle: the path service and the built-in restart.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace fenu::host {

// The known folder for `base` joined with the identifier; "unknown path" when the folder cannot be found.
std::expected<std::filesystem::path, std::string> resolve_app_path(std::string_view identifier, PathBase base);

// Starts the program's own executable with `args` (the program path first, which is left out) and this
// process's environment as it was received (sys::environment_as_received): the file that is running, even
// when an update has removed or replaced it. The error is the system's text.
std::expected<void, std::string> start_again(const std::vector<std::string>& args);

// True when the whitespace-separated `flags` hold `token` exactly.
bool has_flag(std::string_view flags, std::string_view token);

}  // namespace fenu::host
