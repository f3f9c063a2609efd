#include "sys/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "sys/env.hpp"
#include "sys/paths.hpp"

namespace fenu::sys {
namespace {

constexpr char ACK = '\x06';

std::string os_error(int err) { return std::system_category().message(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// The socket's address in the folder. A path too long for an address (a deep runtime folder) is taken
// through the folder's descriptor, whose name under /proc/self/fd is short: `folder` then holds it open
// while the address is in use.
struct FolderDescriptor {
  int fd = -1;
  ~FolderDescriptor() { close_fd(fd); }
};
bool fill_socket_address(const std::filesystem::path& dir, const std::string& file, FolderDescriptor& folder,
                         sockaddr_un& addr) {
  if (fill_address(dir / file, addr)) return true;
  folder.fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return folder.fd >= 0 &&
         fill_address(std::filesystem::path("/proc/self/fd") / std::to_string(folder.fd) / file, addr);
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void set_send_timeout(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// True when the process at the other end of a Unix socket runs as this user (for a connecting socket:
// the one that listens).
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// A folder that no other user can change: a folder of this user's own, with none of the `others` mode
// bits set. `follow` lets the path be a link to such a folder.
bool own_folder(const std::filesystem::path& dir, mode_t others, bool follow) {
  struct stat st{};
  if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & others) == 0;
}

enum class Handover { delivered, no_listener, dropped, foreign };

// One attempt to give the launch to the process that listens on the socket.
Handover hand_over(const sockaddr_un& addr, const std::string& message, Clock::time_point deadline) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Handover::no_listener;
  set_send_timeout(fd, remaining_ms(deadline));
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close_fd(fd);
    return Handover::no_listener;
  }
  // The arguments and the working folder go to no one but this user's own running copy.
  if (!peer_is_this_user(fd)) {
    close_fd(fd);
    return Handover::foreign;
  }
  const char* data = message.data();
  std::size_t left = message.size();
  while (left > 0) {
    const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      close_fd(fd);
      return Handover::dropped;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  Handover result = Handover::dropped;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && byte == ACK) result = Handover::delivered;
    break;
  }
  close_fd(fd);
  return result;
}

}  // namespace

std::string encode_launch(const Launch& launch) {
  std::string out = launch.cwd;
  out.push_back('\0');
  for (const auto& a : launch.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::optional<Launch> decode_launch(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\0', start);
    fields.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  Launch launch;
  launch.cwd = std::move(fields.front());
  launch.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return launch;
}

std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier) {
  if (auto runtime = env_os("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    if (own_folder(*runtime, S_IWGRP | S_IWOTH, true)) return std::filesystem::path(*runtime);
  }
  const auto dir = temp_dir() / (std::string(identifier) + "-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("could not create " + dir.string() + ": " + os_error(errno));
  if (!own_folder(dir, 077, false)) return std::unexpected(dir.string() + " is not a private folder of this user");
  return dir;
}

namespace {

// One descriptor kept in reserve while the instance listens, given up for a moment to take a launch when
// every other one is in use, so that a later launch still hands over at the limit.
int spare_fd = -1;
void keep_spare() {
  if (spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

InstanceLock::InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  if (listen_fd_ >= 0) keep_spare();
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
    socket_path_ = std::move(other.socket_path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (listen_fd_ >= 0) {
    close_fd(listen_fd_);
    // The socket is removed while the lock is still held, so it never removes a successor's socket.
    ::unlink(socket_path_.c_str());
  }
  close_fd(lock_fd_);
}

InstanceLock::Accepted InstanceLock::accept_peer() {
  if (listen_fd_ < 0) return {};
  keep_spare();
  int fd;
  do fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  while (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_fd >= 0) {
    close_fd(spare_fd);
    do fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    while (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
    const int e = errno;
    keep_spare();  // taken again at the next turn when the connection has not left one free
    errno = e;
  }
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    // EMFILE, ENFILE, ENOBUFS, ENOMEM: the connection stays queued, and the socket stays readable.
    return {Accepted::Kind::failed, -1};
  }
  if (!peer_is_this_user(fd)) {
    close_fd(fd);
    return {Accepted::Kind::refused, -1};
  }
  return {Accepted::Kind::peer, fd};
}

std::expected<Claim, std::string> claim_instance(const std::filesystem::path& dir, std::string_view name,
                                                 const Launch& launch, std::chrono::milliseconds patience) {
  const auto lock_path = dir / (std::string(name) + ".lock");
  const auto socket_path = dir / (std::string(name) + ".sock");
  FolderDescriptor folder;
  sockaddr_un addr{};
  if (!fill_socket_address(dir, std::string(name) + ".sock", folder, addr))
    return std::unexpected("socket path too long: " + socket_path.string());

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected("could not open " + lock_path.string() + ": " + os_error(errno));

  const std::string message = encode_launch(launch);
  const auto deadline = Clock::now() + patience;
  while (true) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock is ours: a socket file still there was left by a process that ended without releasing.
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        close_fd(lock_fd);
        return std::unexpected("could not remove " + socket_path.string() + ": " + os_error(err));
      }
      int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(listen_fd, 64) != 0) {
        const int err = errno;
        close_fd(listen_fd);
        close_fd(lock_fd);
        return std::unexpected("could not listen on " + socket_path.string() + ": " + os_error(err));
      }
      return Claim(std::in_place_type<InstanceLock>, lock_fd, listen_fd, socket_path);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      close_fd(lock_fd);
      return std::unexpected("could not lock " + lock_path.string() + ": " + os_error(err));
    }
    const Handover handed = hand_over(addr, message, deadline);
    if (handed == Handover::delivered || handed == Handover::foreign) {
      close_fd(lock_fd);
      if (handed == Handover::foreign)
        return std::unexpected("the instance listening on " + socket_path.string() + " runs as another user");
      return Claim(HandedOver{});
    }
    if (Clock::now() >= deadline) {
      close_fd(lock_fd);
      return std::unexpected("the running instance did not answer on " + socket_path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LaunchReader::Status LaunchReader::read_from(int fd) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes_.append(buf, static_cast<std::size_t>(n));
      if (bytes_.size() > MAX_LAUNCH_BYTES) return Status::failed;
      continue;
    }
    if (n == 0) return Status::done;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::more;
    return Status::failed;
  }
}

void acknowledge_and_close(int fd) {
  const char ack = ACK;
  (void)::send(fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace fenu::sys
