// The process runner against real child programs found on a private search path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "sys/paths.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs sys::run_and_wait, sys::spawn_detached and sys::find_program against a fixture probe
// program, which is linked into a temporary folder that becomes the only PATH entry for each test.
// The probe's first argument picks its mode (args, exit, signal, flood, stdin, linger, touch).
// Each test checks what the runner reports back: captured output, exit status or error text, or
// for detached starts a file the probe writes. PATH and FENU_PROBE are the variables handed to
// test::EnvGuard, and env_.set changes them within a test.
const fs::path kFixtures = FENU_FIXTURE_DIR;

// A private PATH holding the probe under the name "probe".
class ProcessRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the symlink is named probe, so run_and_wait("probe") can only resolve through the
    // private PATH set next, not through a system folder.
    fs::create_symlink(kFixtures / "proc_probe", bin_.path() / "probe");
    env_.set("PATH", bin_.path().string());
  }
  // bin_ is declared before env_, so both exist before SetUp uses them.
  test::TempDir bin_;
  test::EnvGuard env_{{"PATH", "FENU_PROBE"}};
};

// Undoes the "<length>:<bytes>\n" lines of the probe's args mode.
std::vector<std::string> decode_args(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto colon = text.find(':');
    // The length prefix lets an argument contain ':' or a newline. Example: "4:mine\n" gives colon
    // 1, n 4, value "mine", and drops 1+1+4+1 = 7 characters. Empty text, from a call with no
    // arguments, yields an empty vector.
    const auto n = std::stoul(std::string(text.substr(0, colon)));
    out.emplace_back(text.substr(colon + 1, n));
    text.remove_prefix(colon + 1 + n + 1);
  }
  return out;
}

TEST_F(ProcessRunner, ArgumentsArriveUnchanged) {
  // Each list must come back byte for byte, including empty strings, quote and backslash mixes,
  // control characters, shell metacharacters and bytes that are not valid UTF-8, so no quoting or
  // shell layer may alter them.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", "", "x", ""},
      {"with space", "  lead and trail  "},
      {"\"quoted\"", "'single'", "\"unbalanced", "back\\slash\\", "\\\"", "a\\\\\"b"},
      {"tab\there", "line\nbreak", "cr\rlf"},
      {"$HOME", "*", "?", "~", "a;b", "a|b", "a&&b", "$(echo no)", "`echo no`", ">out", "<in", "%PATH%"},
      {"Grüße", "\xE6\x97\xA5\xE6\x9C\xAC", "\xFF\xFE not utf-8"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> call = {"args"};
    // "args" selects the probe's mode and is not echoed back, so the decoded output compares
    // directly to args.
    call.insert(call.end(), args.begin(), args.end());
    auto r = sys::run_and_wait("probe", call, sys::CREATE_NO_WINDOW_FLAG);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(decode_args(r->out), args);
    EXPECT_EQ(r->err, "");
  }
}

TEST_F(ProcessRunner, GivesTheExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int expected;
  } cases[] = {
      {{"exit", "0"}, 0},
      {{"exit", "1"}, 1},
      {{"exit", "42"}, 42},
      {{"exit", "255"}, 255},
      {{"signal", std::to_string(SIGKILL)}, 128 + SIGKILL},
      {{"signal", std::to_string(SIGTERM)}, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    auto r = sys::run_and_wait("probe", c.args, 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, c.expected) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(ProcessRunner, CapturesLargeOutputOnBothStreams) {
  // Far more than a pipe holds, on both streams at once: reading only one of them would block the child.
  constexpr std::size_t out_bytes = 6 * 1024 * 1024 + 17, err_bytes = 3 * 1024 * 1024 + 5;
  auto r = sys::run_and_wait("probe", {"flood", std::to_string(out_bytes), std::to_string(err_bytes)}, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_EQ(r->out.size(), out_bytes);
  ASSERT_EQ(r->err.size(), err_bytes);
  // Samples every 4099th byte of the pattern 'a' + i % 23. For example, i = 4099 gives 4099 % 23 =
  // 5, so 'f'. A lost, doubled or swapped chunk shifts the pattern at some sampled offset.
  for (std::size_t i = 0; i < out_bytes; i += 4099) ASSERT_EQ(r->out[i], static_cast<char>('a' + i % 23)) << i;
  for (std::size_t i = 0; i < err_bytes; i += 4099) ASSERT_EQ(r->err[i], static_cast<char>('A' + i % 23)) << i;
}

TEST_F(ProcessRunner, StandardInputIsEmpty) {
  auto r = sys::run_and_wait("probe", {"stdin"}, 0);
  ASSERT_TRUE(r) << r.error();
  // The expected "0\n" from the probe's stdin mode stands, by the test's name, for a standard
  // input that ends at once with nothing in it.
  EXPECT_EQ(r->out, "0\n");
}

TEST_F(ProcessRunner, AProgramThatCannotBeStartedGivesTheSystemsText) {
  const fs::path not_executable = bin_.path() / "plain";
  test::write(not_executable, "#!/bin/sh\necho no\n");
  ::chmod(not_executable.c_str(), 0644);
  const std::string no_such_file = std::system_category().message(ENOENT);
  // The four programs are a name found nowhere, a file on PATH without execute permission, an
  // absolute path to nothing, and the empty name. All of them must give the ENOENT text, from both
  // start functions.
  for (const std::string& program :
       std::vector<std::string>{"no-such-program-anywhere", "plain", (bin_.path() / "missing").string(), ""}) {
    auto r = sys::run_and_wait(program, {"x"}, 0);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error(), no_such_file) << program;
    auto d = sys::spawn_detached(program, {"x"}, 0);
    ASSERT_FALSE(d) << program;
    EXPECT_EQ(d.error(), no_such_file) << program;
  }
  // A start that the system itself refuses passes its own text on.
  const fs::path garbage = bin_.path() / "garbage";
  // The 16 bytes are executable by permission, so the program is found, and the start itself fails
  // with ENOEXEC.
  test::write(garbage, std::string("\x7f" "ELF not really", 16));
  ::chmod(garbage.c_str(), 0755);
  auto r = sys::run_and_wait("garbage", {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::system_category().message(ENOEXEC));
}

TEST_F(ProcessRunner, AGrandchildHoldingThePipesDoesNotHoldTheWait) {
  for (const std::string grandchild_mode : {"quiet", "write"}) {
    // The call runs on its own thread so the test can bound the wait to 30 seconds.
    auto waiting = std::async(std::launch::async, [&] { return sys::run_and_wait("probe", {"linger", grandchild_mode}, 0); });
    const bool ended = waiting.wait_for(30s) == std::future_status::ready;
    ASSERT_TRUE(ended) << grandchild_mode << ": the wait did not end while a grandchild held the pipes";
    auto r = waiting.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    // In linger mode the probe reports the grandchild's pid on stderr.
    const pid_t grandchild = std::stoi(r->err);
    ASSERT_GT(grandchild, 0);
    if (grandchild_mode == "quiet") {
      // A grandchild that is still alive shows the wait ended on the child's exit, not on the
      // pipes closing.
      EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild should still be running";
    }
    ::kill(grandchild, SIGKILL);
  }
}

TEST_F(ProcessRunner, LooksInTheProgramsOwnFolderBeforeThePath) {
  auto exe = sys::executable_path();
  ASSERT_TRUE(exe) << exe.error();
  const std::string name = "fenu-own-folder-probe-" + std::to_string(::getpid());
  const fs::path own = exe->parent_path() / name;
  // The pid in the name keeps parallel test runs from colliding beside the shared test executable.
  fs::copy_file(kFixtures / "proc_probe", own);
  fs::create_symlink(kFixtures / "fake_reg", bin_.path() / name);  // the same name on PATH: another program
  // "4:mine\n" can only come from the copied probe, which shows the program's own folder wins over
  // PATH.
  auto r = sys::run_and_wait(name, {"args", "mine"}, 0);
  // The copy is removed before any ASSERT can return early, so it is never left beside the
  // executable.
  fs::remove(own);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "4:mine\n");
  // Without the copy beside the program, the one on PATH is taken.
  EXPECT_EQ(sys::find_program(name), (bin_.path() / name).string());
  // An empty PATH entry does not mean the working folder.
  env_.set("PATH", "::");
  std::error_code ec;
  const auto cwd = fs::current_path();
  // The working folder holds a probe via bin_, so finding it would mean an empty entry was read as
  // the working folder. EXPECT keeps going on failure, so the folder is always restored.
  fs::current_path(bin_.path());
  EXPECT_EQ(sys::find_program("probe"), std::nullopt);
  fs::current_path(cwd);
}

TEST_F(ProcessRunner, DetachedStartRunsInItsOwnSessionWithTheGivenEnvironment) {
  struct Case {
    std::optional<std::vector<std::string>> environment;
    std::string expected_value;
  } cases[] = {
      {std::nullopt, "inherited"},
      {std::vector<std::string>{"FENU_PROBE=replaced", "PATH=/nowhere"}, "replaced"},
      {std::vector<std::string>{}, "<unset>"},
  };
  env_.set("FENU_PROBE", "inherited");
  for (const auto& c : cases) {
    test::TempDir out;
    const fs::path file = out.path() / "touched";
    // Detached starts are not waited for, so the file is polled for up to 20 seconds. The replaced
    // environment's PATH=/nowhere shows the program is looked up with the caller's PATH, not the
    // child's.
    ASSERT_TRUE(sys::spawn_detached("probe", {"touch", file.string()}, sys::DETACHED_INSTALLER_FLAGS, c.environment));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(file)) << c.expected_value;
    // The first line is FENU_PROBE as the child saw it: the inherited value, the replaced one, or
    // "<unset>" for an empty environment. "leader" is what the test's name ties to a new session.
    EXPECT_EQ(test::read(file), c.expected_value + "\nleader\n");
  }
}

TEST_F(ProcessRunner, TheObserverSeesEveryStartWithItsFlags) {
  std::vector<sys::ProcessCall> seen;
  sys::set_process_observer([&](const sys::ProcessCall& c) { seen.push_back(c); });
  (void)sys::run_and_wait("probe", {"exit", "0"}, sys::CREATE_NO_WINDOW_FLAG);
  (void)sys::run_and_wait("not-there", {"a", "b"}, 0);
  test::TempDir out;
  (void)sys::spawn_detached("probe", {"touch", (out.path() / "f").string()}, sys::DETACHED_INSTALLER_FLAGS);
  // Cleared before any ASSERT can return, so the lambda never outlives the seen vector it
  // captures.
  sys::set_process_observer(nullptr);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].program, "probe");
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"exit", "0"}));
  EXPECT_EQ(seen[0].flags, sys::CREATE_NO_WINDOW_FLAG);
  EXPECT_FALSE(seen[0].detached);
  // The start that failed is still reported, so the observer is called before or regardless of the
  // start's outcome.
  EXPECT_EQ(seen[1].program, "not-there");
  EXPECT_EQ(seen[2].flags, sys::DETACHED_INSTALLER_FLAGS);
  EXPECT_TRUE(seen[2].detached);
}

}  // namespace
}  // namespace fenu
