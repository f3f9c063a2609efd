// The instance lock and the launch handover between real processes (the claimer fixture).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys/instance.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string CLAIMER = std::string(FENU_FIXTURE_DIR) + "/instance_claimer";

// A fixture process with its standard input and output on pipes.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& cwd = fs::current_path()) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (::chdir(cwd.c_str()) != 0) ::_exit(70);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(71);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // The next line of output, or nothing when none comes within the time.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char tmp[4096];
      const ssize_t n = ::read(stdout_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, size_t(n));
    }
  }

  pid_t pid() const { return pid_; }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  // The exit status (as waitpid reports it), or nothing when the process is still running after the time.
  std::optional<int> wait(std::chrono::milliseconds timeout = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
      else if (std::chrono::steady_clock::now() >= deadline) break;
      else std::this_thread::sleep_for(5ms);
    }
    return status_;
  }
  std::optional<int> exit_code(std::chrono::milliseconds timeout = 120s) {
    auto st = wait(timeout);
    if (!st || !WIFEXITED(*st)) return std::nullopt;
    return WEXITSTATUS(*st);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

// True while process `pid` sleeps (between two tries of the claim) with `file` open.
bool between_tries(pid_t pid, const fs::path& file) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  bool open = false;
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) open = open || fs::read_symlink(fd.path(), ec) == file;
  if (!open) return false;
  std::string wchan = test::read(proc / "wchan"), call = test::read(proc / "syscall");
  call = call.substr(0, call.find(' '));
  return wchan.find("nanosleep") != std::string::npos || call == "35" || call == "230";  // x86-64
}

std::string launch_line(const fs::path& cwd, const std::vector<std::string>& args) {
  std::string l = "launch\t" + cwd.string();
  for (auto& a : args) l += "\t" + a;
  return l;
}

class SingleInstance : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir = tmp.path() / "run";
  void SetUp() override { fs::create_directory(dir); fs::permissions(dir, fs::perms::owner_all); }
  std::vector<std::string> claimer(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{CLAIMER, dir.string(), "app.test"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST_F(SingleInstance, ALaterLaunchHandsItsArgumentsAndFolderToTheFirst) {
  Child first(claimer());
  ASSERT_EQ(first.line(), "first");
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const std::vector<std::vector<std::string>> launches = {
      {"--hidden"},
      {"", "a b", "--x=1"},
      {"\xff\xfe not utf-8", "Открыть"},
      {},
  };
  for (const auto& extra : launches) {
    Child later(claimer(extra), elsewhere);
    EXPECT_EQ(later.line(), "handed-over");
    EXPECT_EQ(later.exit_code(), 0);
    EXPECT_EQ(first.line(), launch_line(elsewhere, claimer(extra)));
  }
  EXPECT_TRUE(fs::exists(dir / "app.test.sock"));
  first.close_stdin();
  EXPECT_EQ(first.line(), "released");
  EXPECT_EQ(first.exit_code(), 0);
  EXPECT_FALSE(fs::exists(dir / "app.test.sock"));
  // The instance is free again: the next launch is the first.
  Child next(claimer());
  EXPECT_EQ(next.line(), "first");
}

TEST_F(SingleInstance, AKilledFirstInstanceLeavesNoObstacle) {
  {
    Child first(claimer());
    ASSERT_EQ(first.line(), "first");
    first.kill9();
  }
  ASSERT_TRUE(fs::exists(dir / "app.test.sock")) << "the killed process leaves its socket behind";
  Child next(claimer());
  ASSERT_EQ(next.line(), "first");
  Child later(claimer({"x"}));
  EXPECT_EQ(later.line(), "handed-over");
  EXPECT_EQ(next.line(), launch_line(fs::current_path(), claimer({"x"})));
}

TEST_F(SingleInstance, TenLaunchesAtOnceLeaveOneFirstInstance) {
  std::vector<std::unique_ptr<Child>> all;
  for (int i = 0; i < 10; ++i) all.push_back(std::make_unique<Child>(claimer({std::to_string(i)})));
  int firsts = 0, handed = 0;
  Child* first = nullptr;
  for (auto& c : all) {
    auto l = c->line();
    if (l == "first") {
      ++firsts;
      first = c.get();
    } else if (l == "handed-over") {
      ++handed;
      EXPECT_EQ(c->exit_code(), 0);
    } else {
      ADD_FAILURE() << l.value_or("<no line>");
    }
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(handed, 9);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(first->line()->starts_with("launch\t")) << i;
}

TEST_F(SingleInstance, WaitsForAFirstInstanceThatDoesNotListenYet) {
  // The lock is held but nobody listens: a later launch keeps trying, then gives up with an error rather
  // than starting a second copy.
  const int fd = ::open((dir / "app.test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  test::EnvGuard env({"CLAIM_PATIENCE_MS"});
  env.set("CLAIM_PATIENCE_MS", "300");
  Child later(claimer());
  auto l = later.line();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->starts_with("error the running instance did not answer")) << *l;
  EXPECT_EQ(later.exit_code(), 2);
  // Once the holder lets go, the waiting launch becomes the first.
  env.set("CLAIM_PATIENCE_MS", "120000");
  Child waiting(claimer());
  // It has tried and is waiting: between two tries it sleeps, the lock file open.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!between_tries(waiting.pid(), dir / "app.test.lock") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(between_tries(waiting.pid(), dir / "app.test.lock"));
  ::close(fd);
  EXPECT_EQ(waiting.line(), "first");
}

TEST_F(SingleInstance, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(dir, fs::perms::all);  // reachable by the other user for this test only
  Child first(claimer());
  ASSERT_EQ(first.line(), "first");
  const fs::path sock = dir / "app.test.sock";
  fs::permissions(sock, fs::perms::all);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    const std::string msg = sys::encode_launch({{"intruder"}, "/"});
    (void)::send(s, msg.data(), msg.size(), MSG_NOSIGNAL);
    ::shutdown(s, SHUT_WR);
    char c;
    const ssize_t n = ::recv(s, &c, 1, 0);
    ::_exit(n == 0 || n < 0 ? 0 : 12);  // closed without an acknowledgement
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(first.line(), "refused");
  Child later(claimer({"ok"}));
  EXPECT_EQ(later.line(), "handed-over");
  EXPECT_EQ(first.line(), launch_line(fs::current_path(), claimer({"ok"})));
}

TEST(InstanceDir, RuntimeFolderElsePrivateFallback) {
  test::TempDir tmp;
  test::EnvGuard env({"XDG_RUNTIME_DIR", "TMPDIR"});
  env.set("TMPDIR", tmp.path().string());
  const fs::path runtime = tmp.path() / "runtime";
  fs::create_directory(runtime);
  const fs::path fallback = tmp.path() / ("app.test-" + std::to_string(::geteuid()));

  // Runtime folders that others may change.
  const fs::path shared = tmp.path() / "shared", group = tmp.path() / "group", foreign = tmp.path() / "foreign";
  for (const auto& [dir, mode] : {std::pair{shared, 01777}, {group, 0770}, {foreign, 0700}}) {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), mode);
  }
  // A folder of another user that others cannot change: made so as root; otherwise the root folder, which
  // is root's (and has no write bits for others) on any system where this user is not root.
  const bool as_root = ::geteuid() == 0;
  fs::path others = foreign;
  if (as_root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    others = "/";
    struct stat root{};
    ASSERT_EQ(::stat("/", &root), 0);
    if (root.st_uid == ::geteuid() || (root.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      GTEST_SKIP() << "no folder of another user that others cannot change: / is this user's or writable";
  }

  struct Case {
    std::optional<std::string> runtime_var;
    fs::path expected;
  } cases[] = {
      {runtime.string(), runtime},
      {std::nullopt, fallback},
      {"", fallback},
      {"relative/run", fallback},
      {(tmp.path() / "missing").string(), fallback},
      {shared.string(), fallback},
      {group.string(), fallback},
      {others.string(), fallback},
  };
  for (const auto& c : cases) {
    env.set("XDG_RUNTIME_DIR", c.runtime_var);
    auto got = sys::instance_dir("app.test");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected) << c.runtime_var.value_or("<unset>");
  }
  struct stat st{};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A fallback folder that others can reach, or a link in its place, is refused.
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  ::chmod(fallback.c_str(), 0755);
  EXPECT_FALSE(sys::instance_dir("app.test"));
  fs::remove(fallback);
  fs::create_directory_symlink(runtime, fallback);
  EXPECT_FALSE(sys::instance_dir("app.test"));
}

// A listener run as another user (nobody): it takes the lock and listens on the socket in `dir`, then gives
// whatever reaches it through a pipe once told to stop.
class ForeignListener {
 public:
  ForeignListener(const fs::path& dir, const std::string& name) {
    int control[2], report[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const fs::path lock = dir / (name + ".lock"), sock = dir / (name + ".sock");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(report[0]);
      const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
      if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) ::_exit(10);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
      if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
      ::chmod(sock.c_str(), 0777);
      // The peer's credentials are those of the process that listens.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(s, 8) != 0) ::_exit(12);
      (void)::write(report[1], "L", 1);
      std::string got;
      while (true) {
        pollfd p[2] = {{s, POLLIN, 0}, {control[0], POLLIN, 0}};
        if (::poll(p, 2, 20000) <= 0 || p[1].revents) break;
        const int c = ::accept(s, nullptr, nullptr);
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        (void)::write(c, "\x06", 1);
        ::close(c);
      }
      (void)::write(report[1], got.data(), got.size());
      ::_exit(0);
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = report[0];
    char ready = 0;
    if (::read(report_, &ready, 1) != 1) throw std::runtime_error("the listener did not start");
  }
  ~ForeignListener() {
    if (control_ >= 0) received();
  }
  // Stops the listener; gives the bytes it received.
  std::string received() {
    ::close(control_);
    control_ = -1;
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(report_, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
    return got;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1, report_ = -1;
};

TEST(InstanceOfAnotherUser, GetsNoLaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  // (how the runtime folder is left, whether this launch becomes the first instance elsewhere)
  struct Case {
    mode_t mode;
    bool first;
  } cases[] = {
      {01777, true},  // shared: not used, so the launch runs in the private fallback folder
      {0700, false},  // this user's own, yet someone else listens there: refused, not handed over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    test::TempDir tmp;
    test::EnvGuard env({"XDG_RUNTIME_DIR", "TMPDIR"});
    env.set("TMPDIR", tmp.path().string());
    const fs::path runtime = tmp.path() / "runtime";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), c.mode);
    env.set("XDG_RUNTIME_DIR", runtime.string());
    ForeignListener listener(runtime, "app.test");
    auto dir = sys::instance_dir("app.test");
    ASSERT_TRUE(dir) << dir.error();
    auto claim = sys::claim_instance(*dir, "app.test", {{"fenu", "--secret"}, "/home/me"}, 2s);
    if (c.first) {
      ASSERT_TRUE(claim) << claim.error();
      EXPECT_TRUE(std::holds_alternative<sys::InstanceLock>(*claim));
      EXPECT_NE(*dir, runtime);
    } else {
      ASSERT_FALSE(claim) << "handed over";
      EXPECT_NE(claim.error().find("another user"), std::string::npos) << claim.error();
    }
    EXPECT_EQ(listener.received(), "");
  }
}

TEST(LaunchWire, RoundTripsAndRejectsMalformedBytes) {
  const sys::Launch launches[] = {
      {{}, ""},
      {{"/usr/bin/fenu"}, "/home/u"},
      {{"/usr/bin/fenu", "", "--hidden", "\xff\xfe"}, "/tmp/a b"},
  };
  for (const auto& l : launches) EXPECT_EQ(sys::decode_launch(sys::encode_launch(l)), l);
  for (std::string_view bad : {std::string_view(""), std::string_view("no-terminator"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(sys::decode_launch(bad)) << bad;
}

}  // namespace
}  // namespace fenu
