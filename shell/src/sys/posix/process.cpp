#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <vector>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "sys/paths.hpp"

extern char** environ;

namespace fenu::sys {
namespace {

std::mutex observer_mutex;
std::function<void(const ProcessCall&)> observer;

void notify(std::string_view program, const std::vector<std::string>& args, std::uint32_t flags, bool detached) {
  std::lock_guard lock(observer_mutex);
  if (observer) observer(ProcessCall{std::string(program), args, flags, detached});
}

std::string os_error(int err) { return std::system_category().message(err); }

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Resolves the program or gives ENOENT's text. A path is started as it is, so that the start itself
// reports why it cannot run (not executable, not a program of this system).
std::expected<std::string, std::string> resolve(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  if (auto found = find_program(program)) return *found;
  return std::unexpected(os_error(ENOENT));
}

// The argument vector: the name as the caller wrote it, then the arguments.
std::vector<std::string> argv_of(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A child starts with no blocked signals and the default disposition for the signals a parent commonly
// changes, whatever the calling thread had set.
struct SpawnAttr {
  posix_spawnattr_t attr;
  explicit SpawnAttr(short extra_flags) {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One read from a descriptor that poll found ready; closes it at end of file or on an error.
void read_ready(int& fd, std::string& sink) {
  char buf[65536];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n > 0) sink.append(buf, static_cast<size_t>(n));
  else if (n == 0 || errno != EAGAIN) close_fd(fd);
}

// Reads what lies in the pipe now and no more, then closes it: once the child has ended, that is all it
// wrote, while a descendant still holding the pipe could go on writing without end.
void read_remaining(int& fd, std::string& sink) {
  if (fd < 0) return;
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
    const std::size_t start = sink.size();
    sink.resize(start + static_cast<std::size_t>(pending));
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(pending)) {
      const ssize_t n = ::read(fd, sink.data() + start + got, static_cast<std::size_t>(pending) - got);
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else break;
    }
    sink.resize(start + got);
  }
  close_fd(fd);
}

}  // namespace

void set_process_observer(std::function<void(const ProcessCall&)> fn) {
  std::lock_guard lock(observer_mutex);
  observer = std::move(fn);
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return is_executable_file(p) ? std::optional(p) : std::nullopt;
  }
  if (auto exe = executable_path()) {
    std::string candidate = (exe->parent_path() / std::string(name)).string();
    if (is_executable_file(candidate)) return candidate;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry would mean the working folder; like an unset one, it is not searched.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {

// Detached children are reaped when they end, so none lingers as a zombie while this process runs: by one
// thread that waits for them all in turn, started with the first. While no thread can be made, the children
// wait in the list and are reaped by a later start.
// Never destroyed: the reaper may still wait on them while the process exits.
struct Reaper {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<pid_t> pids;
  bool running = false;
};
Reaper& reaper() {
  static Reaper* r = new Reaper();
  return *r;
}

void reap_loop() {
  Reaper& r = reaper();
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.ready.wait(lock, [&r] { return !r.pids.empty(); });
    // Whichever of the children ends first is reaped first; the others stay in the list.
    lock.unlock();
    int status = 0;
    pid_t done = -1;
    for (;;) {
      {
        std::lock_guard look(r.mutex);
        for (std::size_t i = 0; i < r.pids.size(); ++i)
          if (::waitpid(r.pids[i], &status, WNOHANG) != 0) {
            done = r.pids[i];
            r.pids.erase(r.pids.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          }
        if (r.pids.empty() || done >= 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    lock.lock();
  }
}

void reap_when_done(pid_t pid) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  r.pids.push_back(pid);
  if (!r.running) {
    try {
      std::thread(reap_loop).detach();
      r.running = true;
    } catch (const std::system_error&) {
      // Reaped by a later start that can make the thread; until then the children that ended wait as zombies.
    }
  }
  r.ready.notify_one();
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::expected<ProcessResult, std::string> run_and_wait(std::string_view program, const std::vector<std::string>& args,
                                                       std::uint32_t flags) {
  notify(program, args, flags, false);
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());

  // Two pipes, both close-on-exec so that no other child started meanwhile inherits them: the child's
  // standard output and error.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  const auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe}) close_fd(p[0]), close_fd(p[1]);
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return std::unexpected(os_error(e));
  }
  // Only our read ends are non-blocking; the write ends that the child gets stay as they are.
  ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  SpawnAttr attr(0);
  const auto argv_s = argv_of(program, args);
  auto argv = c_strings(argv_s);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(os_error(rc));
  }

  // The child's end shows on a process descriptor, so no thread waits for it; where none can be had (an
  // older kernel, or no descriptor left), its status is looked at between short polls.
  int status = 0;
  bool reaped = false;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  ProcessResult result;
  // Read both streams while the child runs, so that neither pipe fills up and blocks it.
  bool exited = false;
  while (!exited && (out_pipe[0] >= 0 || err_pipe[0] >= 0)) {
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (::poll(fds, 3, pidfd >= 0 ? -1 : 20) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) read_ready(out_pipe[0], result.out);
    if (fds[1].revents) read_ready(err_pipe[0], result.err);
    if (fds[2].revents) exited = true;
    if (pidfd < 0 && ::waitpid(pid, &status, WNOHANG) == pid) exited = reaped = true;
  }
  close_fd(pidfd);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Everything the child itself wrote is in the pipes by now. A descendant that still holds a pipe open
  // does not keep us waiting: what is there is taken, and the pipes are closed.
  read_remaining(out_pipe[0], result.out);
  read_remaining(err_pipe[0], result.err);
  close_all();

  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

namespace {

// Starts the file at `path` with the argument vector `argv_s` without waiting for it (spawn_detached).
std::expected<void, std::string> start_detached(const std::string& path, const std::vector<std::string>& argv_s,
                                                const std::optional<std::vector<std::string>>& environment) {
  auto argv = c_strings(argv_s);
  std::vector<char*> envp;
  if (environment) envp = c_strings(*environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A new session, so the child outlives this process and its terminal.
  SpawnAttr attr(POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), &actions, &attr.attr, argv.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error(rc));
  reap_when_done(pid);
  return {};
}

}  // namespace

std::expected<void, std::string> spawn_detached(std::string_view program, const std::vector<std::string>& args,
                                                std::uint32_t flags,
                                                const std::optional<std::vector<std::string>>& environment) {
  notify(program, args, flags, true);
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());
  return start_detached(*path, argv_of(program, args), environment);
}

std::expected<void, std::string> spawn_self_detached(const std::vector<std::string>& args,
                                                     const std::optional<std::vector<std::string>>& environment) {
  // The link names the running file, while its path may name another file by now, or none.
  constexpr const char* self = "/proc/self/exe";
  const auto exe = executable_path();
  const std::string name = exe ? exe->string() : std::string(self);
  notify(name, args, 0, true);
  return start_detached(self, argv_of(name, args), environment);
}

}  // namespace fenu::sys
