#include "sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace fenu::sys {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

mode_t file_mode(FileMode mode) { return mode == FileMode::owner_only ? 0600 : 0666; }

std::expected<void, std::string> write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Writes the bytes to a file opened with `flags` (besides write-only and create). With `sync` the bytes
// are on disk before the file is closed.
std::expected<void, std::string> write_fd_file(const std::filesystem::path& path, const char* data, size_t size,
                                               FileMode mode, int flags, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, file_mode(mode));
  if (fd < 0) return std::unexpected(os_error(errno));
  if (mode == FileMode::owner_only) ::fchmod(fd, 0600);
  auto written = write_all(fd, data, size);
  if (written && sync && ::fsync(fd) != 0) written = std::unexpected(os_error(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
  return written;
}

std::expected<std::string, std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(os_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A write in place: truncating, and through a link at the path only when links are followed.
int write_flags(Links links) { return O_TRUNC | (links == Links::not_followed ? O_NOFOLLOW : 0); }

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return read_fd(fd);
}

std::expected<std::optional<std::string>, std::string> read_file_if_present(const std::filesystem::path& path,
                                                                            Links links) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::not_followed ? O_NOFOLLOW : 0));
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || (err == ELOOP && links == Links::not_followed && is_link(path))) return std::nullopt;
    return std::unexpected(os_error(err));
  }
  return read_fd(fd);
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::byte> data,
                                            FileMode mode, Links links) {
  return write_fd_file(path, reinterpret_cast<const char*>(data.data()), data.size(), mode, write_flags(links), false);
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view data, FileMode mode,
                                            Links links) {
  return write_fd_file(path, data.data(), data.size(), mode, write_flags(links), false);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                              std::string_view data, FileMode mode) {
  // A new file of its own: nothing that had the name (a link above all) is written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  if (auto w = write_fd_file(tmp, data.data(), data.size(), mode, O_EXCL | O_NOFOLLOW, true); !w) return w;
  if (auto r = rename_file(tmp, path); !r) return r;
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> create_directories(const std::filesystem::path& path, FileMode mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  if (mode == FileMode::owner_only) ::chmod(path.c_str(), 0700);
  return {};
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<bool, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  // A file system without the exclusive rename: a second name, which cannot replace anything, then the
  // first one removed.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(os_error(errno));
  }
  if (::unlink(from.c_str()) != 0) return std::unexpected(os_error(errno));
  return true;
}

}  // namespace fenu::sys
