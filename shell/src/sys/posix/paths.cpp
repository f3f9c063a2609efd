#include "sys/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "sys/env.hpp"
#include "sys/files.hpp"
#include "sys/utf8.hpp"

namespace fenu::sys {

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::filesystem::path temp_dir() {
  if (auto t = env_os("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

namespace {

// A base folder of the user's: the variable when it holds an absolute path, else that place in the home
// folder; nothing without either.
std::optional<std::filesystem::path> xdg_folder(const char* var, const std::filesystem::path& in_home) {
  if (auto v = env_os(var); v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
  auto home = env_os("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / in_home;
}

}  // namespace

std::expected<std::filesystem::path, std::string> known_folder(KnownFolder which) {
  // Local data (the cookie jar, the staged installer, the web view's storage) must outlive restarts and
  // cleaners, so it is the state folder; the cache folder may be emptied at any time.
  auto folder = which == KnownFolder::roaming_app_data ? xdg_folder("XDG_DATA_HOME", ".local/share")
                                                       : xdg_folder("XDG_STATE_HOME", ".local/state");
  if (!folder) return std::unexpected(std::string("unknown path"));
  return *folder;
}

void move_in_earlier_local_folder(const std::filesystem::path& folder) {
  const auto cache = xdg_folder("XDG_CACHE_HOME", ".cache");
  if (!cache) return;
  const auto earlier = *cache / folder.filename();
  struct stat st {};
  if (earlier == folder || ::lstat(earlier.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return;
  if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return;
  // A base folder made here is the user's alone, as the base folders are meant to be.
  const auto base = folder.parent_path();
  std::error_code ec;
  const bool had_base = std::filesystem::exists(base, ec);
  if (!had_base && (!std::filesystem::create_directories(base, ec) || ::chmod(base.c_str(), 0700) != 0)) return;
  (void)rename_no_replace(earlier, folder);
}

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace fenu::sys
