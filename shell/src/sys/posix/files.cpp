#include "sys/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// The text for something in a file's place that is not a regular file.
std::string not_a_file_text(mode_t mode) { return S_ISDIR(mode) ? os_error(EISDIR) : "Not a regular file"; }

// Writes the bytes to a file opened with `flags` (besides write-only and create; O_TRUNC truncates only
// once the file is known to be a regular one). With `sync` the bytes are on disk before the file is closed.
// A pipe or a device in the file's place is not opened when it is seen first, and never written to: the
// open does not wait for a pipe's reader, and whatever it opened is looked at before anything is written.
std::expected<void, std::string> write_fd_file(const std::filesystem::path& path, const char* data, size_t size,
                                               FileMode mode, int flags, bool sync) {
  struct stat st {};
  if (((flags & O_NOFOLLOW) ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode))
    return std::unexpected(not_a_file_text(st.st_mode));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (flags & ~O_TRUNC),
                        file_mode(mode));
  if (fd < 0) return std::unexpected(os_error(errno));
  std::expected<void, std::string> ready;
  if (::fstat(fd, &st) != 0) ready = std::unexpected(os_error(errno));
  else if (!S_ISREG(st.st_mode)) ready = std::unexpected(not_a_file_text(st.st_mode));
  else if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) ready = std::unexpected(os_error(errno));
  if (!ready) {
    ::close(fd);
    return ready;
  }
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

// Reads at most `max_bytes` and one byte more, which tells that the file is longer.
std::expected<std::string, ReadFailure> read_bounded(int fd, std::size_t max_bytes, std::size_t expected_size) {
  std::string out;
  out.reserve(std::min(expected_size, max_bytes) + 1);
  char buf[65536];
  while (out.size() <= max_bytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{ReadFailure::Kind::unreadable, os_error(errno)});
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::unexpected(ReadFailure{ReadFailure::Kind::too_large, os_error(EFBIG)});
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

std::expected<std::optional<std::string>, ReadFailure> read_own_file(const std::filesystem::path& path,
                                                                     std::size_t max_bytes, Links links) {
  const auto failure = [](ReadFailure::Kind kind, std::string text) {
    return std::unexpected(ReadFailure{kind, std::move(text)});
  };
  // Looked at before it is opened: opening a device may do something of its own.
  struct stat st {};
  if ((links == Links::not_followed ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return failure(ReadFailure::Kind::unreadable, os_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  const auto kind_of = [&](const struct stat& s) {
    if (S_ISREG(s.st_mode)) return std::optional<ReadFailure>();
    if (S_ISDIR(s.st_mode)) return std::optional(ReadFailure{ReadFailure::Kind::unreadable, os_error(EISDIR)});
    return std::optional(ReadFailure{ReadFailure::Kind::not_a_file, not_a_file_text(s.st_mode)});
  };
  if (auto wrong = kind_of(st)) return std::unexpected(*wrong);
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return failure(ReadFailure::Kind::too_large, os_error(EFBIG));
  // Whatever stands there now: the open does not wait for a pipe's writer, and the descriptor is what is
  // looked at again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                          (links == Links::not_followed ? O_NOFOLLOW : 0));
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || (err == ELOOP && links == Links::not_followed && is_link(path))) return std::nullopt;
    return failure(ReadFailure::Kind::unreadable, os_error(err));
  }
  std::expected<std::optional<std::string>, ReadFailure> result = std::nullopt;
  if (::fstat(fd, &st) != 0) {
    result = failure(ReadFailure::Kind::unreadable, os_error(errno));
  } else if (auto wrong = kind_of(st)) {
    result = std::unexpected(*wrong);
  } else if (auto text = read_bounded(fd, max_bytes, static_cast<std::size_t>(st.st_size)); text) {
    result = std::move(*text);
  } else {
    result = std::unexpected(text.error());
  }
  ::close(fd);
  return result;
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

std::expected<void, std::string> create_real_directory(const std::filesystem::path& path, FileMode mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(os_error(errno));
  return create_directories(path, mode);
}

void remove_files_in(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  // Names are removed relative to the folder that was opened; a sub-folder refuses (EISDIR) and stays.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    (void)::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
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
