/*
 * Portable helpers of the application handle, with no window system involved: the folder for an
 * identifier, a relaunch of the program, and a test for one flag in a whitespace-separated list.
 */
#include "host/runtime.hpp"

#include "sys/paths.hpp"
#include "sys/process.hpp"

namespace fenu::host {

std::expected<std::filesystem::path, std::string> resolve_app_path(std::string_view identifier, PathBase base) {
  // Only PathBase::app_data maps to the roaming folder; every other base uses the local one.
  auto folder = sys::known_folder(base == PathBase::app_data ? sys::KnownFolder::roaming_app_data
                                                             : sys::KnownFolder::local_app_data);
  if (!folder) return std::unexpected(std::string("unknown path"));
  return *folder / std::filesystem::path(std::string(identifier));
}

std::expected<void, std::string> start_again(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  // The first argument is the program path and is dropped; with one argument or none, the copy
  // starts without arguments.
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  return sys::spawn_self_detached(rest, sys::environment_as_received());
}

// Tokens are compared whole; for example, "--a\t--b" holds "--b" but not "--" or "--bx".
bool has_flag(std::string_view flags, std::string_view token) {
  constexpr std::string_view space = " \t\r\n\f\v";
  std::size_t pos = 0;
  while (pos < flags.size()) {
    pos = flags.find_first_not_of(space, pos);
    if (pos == std::string_view::npos) break;
    const std::size_t end = std::min(flags.find_first_of(space, pos), flags.size());
    if (flags.substr(pos, end - pos) == token) return true;
    pos = end;
  }
  return false;
}

}  // namespace fenu::host
