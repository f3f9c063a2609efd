#pragma once
// One running copy per user: the first process takes a lock file and listens on a Unix socket beside it;
// a later one finds the lock taken, sends its launch (arguments and working folder) over the socket and
// waits for the running copy's acknowledgement. Both files are named after the application's identifier.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fenu::sys {

struct Launch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
  friend bool operator==(const Launch&, const Launch&) = default;
};

// A launch on the wire: the working folder and then each argument, each followed by one NUL byte.
// Arguments are bytes as the system gave them, so none holds a NUL.
std::string encode_launch(const Launch& launch);
// Nothing when the bytes are not in that form.
std::optional<Launch> decode_launch(std::string_view bytes);
inline constexpr std::size_t MAX_LAUNCH_BYTES = 1 << 20;

// The folder of the socket and the lock: $XDG_RUNTIME_DIR when it names a folder of this user's own that no
// one else may write to, else a folder "<identifier>-<uid>" in the temporary folder, created readable by
// the owner only. A fallback folder that is not a real folder of this user with no access for others is
// refused.
std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier);

// The running copy's hold: the lock and the listening socket. Released on destruction.
class InstanceLock {
 public:
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Non-blocking; readable when a later launch connects.
  int listen_fd() const { return listen_fd_; }

  struct Accepted {
    // none: nobody waits; failed: a connection waits but cannot be taken now (the process is out of
    // descriptors or memory), so the caller frees some or waits a while before it tries again.
    enum class Kind { none, refused, peer, failed } kind = Kind::none;
    int fd = -1;  // for a peer: a non-blocking connection the caller owns
  };
  // Takes one waiting connection. A peer that runs as another user is refused and its connection closed.
  Accepted accept_peer();

  // Stops listening, removes the socket file, then gives up the lock, so that the next launch starts as
  // the first instance. Safe to call twice.
  void release();

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

struct HandedOver {};
using Claim = std::variant<InstanceLock, HandedOver>;

// Becomes the first instance (the lock taken, a stale socket of a killed process replaced, the socket
// listening), or hands `launch` to the running one and returns HandedOver once it has acknowledged it.
// A listener that runs as another user gets nothing: that is an error.
// While the lock is held but its holder does not listen yet, or drops the connection while it exits,
// this keeps trying both for up to `patience`; the error then says the running copy did not answer.
std::expected<Claim, std::string> claim_instance(const std::filesystem::path& dir, std::string_view name,
                                                 const Launch& launch, std::chrono::milliseconds patience);

// Gathers a launch from a non-blocking connection as its bytes arrive.
class LaunchReader {
 public:
  enum class Status { more, done, failed };
  // Reads what is there without blocking: done at the end of the stream, failed on a read error or when
  // the bytes exceed MAX_LAUNCH_BYTES.
  Status read_from(int fd);
  std::optional<Launch> launch() const { return decode_launch(bytes_); }

 private:
  std::string bytes_;
};

// Tells the later launch that its launch arrived, then closes the connection.
void acknowledge_and_close(int fd);

}  // namespace fenu::sys
