#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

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

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]), ::close(out_pipe[1]);
    return std::unexpected(os_error(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.emplace_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto argv = c_strings(argv_s);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]), ::close(err_pipe[0]);
    return std::unexpected(os_error(rc));
  }

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int status = 0;
  bool exited = false;
  int open_fds = 2;
  char buf[65536];
  // Read until both pipes close; once the child has ended, a descendant that keeps a pipe open
  // cannot hold us longer than a short grace period.
  int idle_after_exit = 0;
  while (open_fds > 0) {
    const int ready = ::poll(fds, 2, exited ? 50 : 100);
    if (ready < 0 && errno != EINTR) break;
    bool progressed = false;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
        progressed = true;
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      }
    }
    if (!exited) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    } else if (!progressed && ++idle_after_exit > 10) {
      break;
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

std::expected<void, std::string> spawn_detached(std::string_view program, const std::vector<std::string>& args,
                                                std::uint32_t flags,
                                                const std::optional<std::vector<std::string>>& environment) {
  notify(program, args, flags, true);
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> argv_s;
  argv_s.emplace_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto argv = c_strings(argv_s);
  std::vector<char*> envp;
  if (environment) envp = c_strings(*environment);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session, so the child outlives this process and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path->c_str(), nullptr, &attr, argv.data(), environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));
  // Reap the child when it ends so it does not linger as a zombie while this process runs.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace fenu::sys
