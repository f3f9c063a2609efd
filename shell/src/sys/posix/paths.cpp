#include "sys/paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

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

namespace {

namespace fs = std::filesystem;

std::string failure(const fs::path& what, std::error_code ec) { return what.string() + ": " + ec.message(); }

std::expected<void, std::string> sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(failure(path, {errno, std::system_category()}));
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) return std::unexpected(failure(path, {error, std::system_category()}));
  return {};
}

// Copies the regular file `from` to the new file `to`, with its permissions, and flushes it to disk.
std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to, fs::perms perms) {
  const auto os = [](const fs::path& p) { return std::unexpected(failure(p, {errno, std::system_category()})); };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return os(from);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         static_cast<mode_t>(perms) & 07777);
  if (out < 0) {
    auto error = os(to);
    ::close(in);
    return error;
  }
  std::expected<void, std::string> done;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) done = os(from);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n && done;) {
      const ssize_t w = ::write(out, buffer.data() + at, static_cast<std::size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) done = os(to);
      else at += w;
    }
    if (!done) break;
  }
  if (done && ::fchmod(out, static_cast<mode_t>(perms) & 07777) != 0) done = os(to);
  if (done && ::fsync(out) != 0) done = os(to);
  ::close(in);
  if (::close(out) != 0 && done) done = os(to);
  return done;
}

// Copies the folder `from` to the new folder `to`: folders and files with their permissions, each file
// flushed to disk, and each folder once its entries are in; links as links. What is none of these (a socket,
// a pipe) holds no data and is left out.
std::expected<void, std::string> copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto perms = fs::symlink_status(from, ec).permissions();
  if (ec || !fs::create_directory(to, ec)) return std::unexpected(failure(to, ec ? ec : std::make_error_code(std::errc::file_exists)));
  fs::permissions(to, perms, ec);
  if (ec) return std::unexpected(failure(to, ec));
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(failure(source, ec));
    if (fs::is_directory(status)) {
      if (auto copied = copy_folder(source, target); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      if (auto copied = copy_file(source, target, status.permissions()); !copied) return copied;
    } else if (fs::is_symlink(status)) {
      fs::copy_symlink(source, target, ec);
      if (ec) return std::unexpected(failure(source, ec));
    }
  }
  if (ec) return std::unexpected(failure(from, ec));
  return sync_path(to);
}

}  // namespace

std::expected<void, std::string> move_in_earlier_local_folder(const std::filesystem::path& folder) {
  const auto cache = xdg_folder("XDG_CACHE_HOME", ".cache");
  if (!cache) return {};
  const auto earlier = *cache / folder.filename();
  struct stat st {};
  if (earlier == folder || ::lstat(earlier.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return {};
  if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return {};
  const std::string not_moved = "the local folder " + earlier.string() + " stays where it is, not moved to " +
                                folder.string() + ": ";
  // A base folder made here is the user's alone, as the base folders are meant to be.
  const auto base = folder.parent_path();
  std::error_code ec;
  const bool had_base = std::filesystem::exists(base, ec);
  if (!had_base && (!std::filesystem::create_directories(base, ec) || ::chmod(base.c_str(), 0700) != 0))
    return std::unexpected(not_moved + failure(base, ec ? ec : std::error_code(errno, std::system_category())));
  if (::renameat2(AT_FDCWD, earlier.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return {};
  if (errno != EXDEV) return std::unexpected(not_moved + failure(earlier, {errno, std::system_category()}));

  // Another file system: a copy under a name of its own, which takes the folder's name only when complete.
  // One left by a copy that was cut short goes first.
  const auto copy = base / ("." + folder.filename().string() + ".moving");
  std::filesystem::remove_all(copy, ec);
  auto copied = copy_folder(earlier, copy);
  if (copied && ::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0)
    copied = std::unexpected(failure(folder, {errno, std::system_category()}));
  if (!copied) {
    std::filesystem::remove_all(copy, ec);
    return std::unexpected(not_moved + copied.error());
  }
  // The new name on disk before the earlier folder goes.
  if (auto synced = sync_path(base); !synced)
    return std::unexpected("the local folder was copied to " + folder.string() + ", and the earlier one " +
                           earlier.string() + " is kept: " + synced.error());
  std::filesystem::remove_all(earlier, ec);
  if (ec) return std::unexpected("the local folder was copied to " + folder.string() + ", but the earlier one " +
                                 earlier.string() + " could not be removed: " + ec.message());
  return {};
}

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace fenu::sys
