/*
 * Tests update_install. It accepts only an installer path that names a real .exe file lying
 * directly in the folder returned by the resolver, starts it with "/P /R /UPDATE", and later
 * requests the orderly exit through InstallHooks::exit. The tests stage installers with
 * update_stage and either replace the start hook with a recorder or leave it empty, so the real
 * detached start runs and is seen through sys::set_process_observer. Exit requests arrive on
 * threads that can outlive a test case. Every hook therefore captures its state through a
 * shared_ptr instead of the stack. A start that fails answers the system's error text and requests
 * no exit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "fixture_programs.hpp"
#include "main/startup.hpp"
#include "main/update.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A 4096-byte body of zeros whose first two bytes are 'M' and 'Z'; update_stage accepts it in
// every case here.
host::RawBody installer_bytes() {
  host::RawBody body(4096, 0);
  body[0] = 'M';
  body[1] = 'Z';
  return body;
}

// Counts the starts and exit requests; shared with the exit threads, which may outlive a test case.
struct Recorder {
  // Guards starts and flags, which the start hook appends to in pairs, so index i of both
  // describes the same call.
  std::mutex m;
  std::vector<std::pair<fs::path, std::vector<std::string>>> starts;
  std::vector<std::uint32_t> flags;
  // Atomic rather than under m, because the exit hook only counts.
  std::atomic<int> exits{0};
};

// The start hook records the path, arguments and flags under the lock and reports success without
// running anything. The exit hook only counts, so no real exit can happen from these tests.
InstallHooks recording_hooks(const std::shared_ptr<Recorder>& rec) {
  return InstallHooks{
      .start =
          [rec](const fs::path& p, const std::vector<std::string>& args, std::uint32_t flags)
          -> std::expected<void, std::string> {
        std::lock_guard lock(rec->m);
        rec->starts.emplace_back(p, args);
        rec->flags.push_back(flags);
        return {};
      },
      .exit = [rec](int) { ++rec->exits; },
  };
}

// Builds, around one staged installer, a set of near misses: copies outside the folder, in a
// sub-folder, with other extensions or a bare ".exe" name, a folder named like an installer, and
// links.
TEST(UpdateInstall, StartsOnlyAnExeFileThatLiesDirectlyInTheUpdateFolder) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "local" / "update";
  auto staged = update_stage({{"x-version", "1.2.3"}}, host::Payload{installer_bytes()}, [&] { return folder; });
  ASSERT_TRUE(staged.has_value()) << staged.error();
  const std::string name = "Fenu_1.2.3_x64-setup.exe";
  fs::create_directories(folder / "sub");
  fs::copy_file(*staged, folder / "sub" / name);
  fs::copy_file(*staged, dir.path() / "local" / name);
  fs::copy_file(*staged, folder / "Fenu_1.2.3_x64-setup.EXE");
  fs::copy_file(*staged, folder / "Fenu_1.2.3_x64-setup.part");
  fs::copy_file(*staged, folder / ".exe");
  fs::create_directory(folder / "folder.exe");
  fs::create_symlink("/bin/sh", folder / "x.exe");
  fs::create_symlink(*staged, folder / "link.exe");
  // Relative paths are taken from the temporary folder, where this one names the staged file.
  struct Cwd {
    // Restores the working folder on scope exit, so a failed assertion cannot leave later tests
    // running from the temporary folder.
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } cwd;
  fs::current_path(dir.path());
  const fs::path relative = fs::path("local") / "update" / name;
  ASSERT_TRUE(fs::is_regular_file(relative));

  // Accepted spellings differ from the staged path only by repeated separators or "." parts. Any
  // "..", relative form, trailing separator or link is refused, even when it reaches the same
  // file.
  struct Case {
    std::string name;
    std::string path;
    bool accepted;
  } cases[] = {
      {"the staged path", *staged, true},
      {"repeated separators", dir.path().string() + "//local///update//" + name, true},
      {"single-dot components", dir.path().string() + "/./local/update/./" + name, true},
      {"outside the folder", (dir.path() / "local" / name).string(), false},
      {"relative", relative.string(), false},
      {"relative from the folder", "./" + name, false},
      {"the folder itself", folder.string(), false},
      {"the folder with a trailing separator", folder.string() + "/", false},
      {"in a sub-folder", (folder / "sub" / name).string(), false},
      {"two dots inside", (folder / ".." / "update" / name).string(), false},
      {"capital EXE", (folder / "Fenu_1.2.3_x64-setup.EXE").string(), false},
      {"the part extension", (folder / "Fenu_1.2.3_x64-setup.part").string(), false},
      {"a dot file", (folder / ".exe").string(), false},
      {"a folder named like an installer", (folder / "folder.exe").string(), false},
      {"a link to a program elsewhere", (folder / "x.exe").string(), false},
      {"a link to the staged installer", (folder / "link.exe").string(), false},
      {"a file that is gone", (folder / "Fenu_9.9_x64-setup.exe").string(), false},
      {"a trailing separator after the file", *staged + "/", false},
      {"empty", "", false},
  };
  // A fresh Recorder per case keeps one case's starts out of the next case's count.
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto answer = update_install(c.path, [&] { return folder; }, recording_hooks(rec));
    if (c.accepted) {
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
      ASSERT_EQ(rec->starts.size(), 1u) << c.name;
      // The start receives the path exactly as given: for "repeated separators" that is the
      // spelling with the extra slashes, not a normalized one.
      EXPECT_EQ(rec->starts[0].first, fs::path(c.path)) << c.name;
      EXPECT_EQ(rec->starts[0].second, (std::vector<std::string>{"/P", "/R", "/UPDATE"})) << c.name;
      EXPECT_EQ(rec->flags[0], 0x208u) << c.name;
    } else {
      // Every refusal, whatever its cause, answers this one text and starts nothing.
      EXPECT_EQ(answer, std::unexpected(std::string("this file was not prepared by the app"))) << c.name;
      EXPECT_TRUE(rec->starts.empty()) << c.name;
    }
  }
}

// The resolver's error text is passed through unchanged, before any check of the path.
TEST(UpdateInstall, AnswersTheFolderResolversErrorAndStartsNothing) {
  test::TempDir dir;
  auto staged = update_stage({{"x-version", "1"}}, host::Payload{installer_bytes()}, [&] { return dir.path(); });
  ASSERT_TRUE(staged.has_value());
  auto rec = std::make_shared<Recorder>();
  auto answer = update_install(
      *staged, []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("unknown path")); },
      recording_hooks(rec));
  EXPECT_EQ(answer, std::unexpected(std::string("unknown path")));
  EXPECT_TRUE(rec->starts.empty());
}

// Leaves the start hook empty, so the real detached start runs; the record_argv fixture, copied in
// as the installer, logs the arguments it receives.
TEST(UpdateInstall, StartsTheInstallerDetachedAndAsksForTheOrderlyExit600msLater) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "update";
  fs::create_directories(folder);
  const fs::path installer = folder / "Fenu_2.0_x64-setup.exe";
  fs::copy_file(fs::path(FENU_FIXTURE_DIR) / "record_argv", installer);
  const fs::path log = dir.path() / "argv.log";
  test::EnvGuard env({"FENU_ARGV_LOG"});
  env.set("FENU_ARGV_LOG", log.string());

  std::vector<sys::ProcessCall> calls;
  // The observer sees each process call. It is cleared right after update_install so later tests
  // are not recorded into this stack vector.
  sys::set_process_observer([&](const sys::ProcessCall& c) { calls.push_back(c); });
  // Shared because the exit request comes from a thread that may run after this test returns. The
  // promise can be set only once, so a second exit request would throw.
  auto exited = std::make_shared<std::promise<std::pair<int, Clock::time_point>>>();
  const InstallHooks hooks{.start = {}, .exit = [exited](int code) { exited->set_value({code, Clock::now()}); }};
  auto exit_request = exited->get_future();

  // Taking the time before and after the call brackets it, so the delay check at the end counts
  // from before the start.
  const auto asked = Clock::now();
  auto answer = update_install(installer.string(), [&] { return folder; }, hooks);
  const auto answered = Clock::now();
  sys::set_process_observer({});
  ASSERT_TRUE(answer.has_value()) << answer.error();

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, installer.string());
  EXPECT_EQ(calls[0].flags, sys::DETACHED_INSTALLER_FLAGS);
  EXPECT_TRUE(calls[0].detached);
  // The detached installer writes its log on its own schedule, so the test waits for the record
  // instead of reading right away.
  auto records = test::wait_for_records(log, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], test::argv_of({installer.string(), "/P", "/R", "/UPDATE"}));

  // The exit comes after the answer and no sooner than the delay after the call: both lower bounds, which
  // a busy machine can only widen. The deadline is one only a hang reaches.
  ASSERT_EQ(exit_request.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto [code, when] = exit_request.get();
  EXPECT_EQ(code, 0);
  // Measured from before the call, the gap can only exceed the true delay, so a slow machine
  // cannot make this fail.
  EXPECT_GE(when - asked, EXIT_AFTER_INSTALL_DELAY);
  EXPECT_GE(when - answered, std::chrono::milliseconds(0));
}

// The installer starts the program again once it is done ("/R"): like any restart, it must hand on the
// browser flags as this process received them, not as start-up extended them, or the new process would
// apply its renderer flags on top of these.
TEST(UpdateInstall, TheInstallerGetsTheBrowserFlagsAsTheProgramReceivedThem) {
  // Uses a shell script as the installer; it writes the browser-arguments variable, or "unset", to
  // the log.
  test::TempDir dir;
  const fs::path folder = dir.path() / "update";
  fs::create_directories(folder);
  const fs::path installer = folder / "Fenu_2.0_x64-setup.exe";
  const fs::path log = dir.path() / "flags.log";
  // The script writes to a ".tmp" file and renames it, so the log appears only with its whole
  // content and the polling loop never reads a partial write.
  test::write(installer, "#!/bin/sh\nprintf '%s' \"${" + std::string(BROWSER_ARGS_VAR) + "-unset}\" >'" +
                                  log.string() + ".tmp' && mv '" + log.string() + ".tmp' '" + log.string() + "'\n");
  fs::permissions(installer, fs::perms::owner_all);
  test::EnvGuard env({BROWSER_ARGS_VAR});
  env.set(BROWSER_ARGS_VAR, "--user-flag");
  // After start-up has extended the variable for the "cpu" case, the installer must still see only
  // "--user-flag".
  apply_browser_args("cpu");  // what start-up does

  auto exits = std::make_shared<std::atomic<int>>(0);  // the exit thread may outlive the test
  const InstallHooks hooks{.start = {}, .exit = [exits](int) { ++*exits; }};
  ASSERT_TRUE(update_install(installer.string(), [&] { return folder; }, hooks).has_value());
  // One deadline covers both waits: first for the log, then for the exit request.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!fs::exists(log) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(test::read(log), "--user-flag");
  while (*exits == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A staged installer left at owner read and write fails to start with EACCES. Once marked
// executable, it fails with ENOEXEC, because its bytes are not a program this system can run.
TEST(UpdateInstall, AWindowsInstallerThatCannotRunHereAnswersTheStartErrorAndNothingExits) {
  struct Case {
    std::string name;
    fs::perms perms;
    int err;
  } cases[] = {
      {"staged as it is (not executable)", fs::perms::owner_read | fs::perms::owner_write, EACCES},
      {"marked executable, not a program of this system", fs::perms::owner_all, ENOEXEC},
  };
  // Every exit request is logged in the order it comes: the failed starts' and, last, a started one's.
  struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> exits;
    // Appends under the lock and wakes every waiter, so the final wait sees each name as it
    // arrives.
    void add(std::string who) {
      std::lock_guard lock(m);
      exits.push_back(std::move(who));
      cv.notify_all();
    }
  };
  auto log = std::make_shared<Log>();  // the exit threads may outlive the test
  for (const auto& c : cases) {
    test::TempDir dir;
    auto staged = update_stage({{"x-version", "3.1"}}, host::Payload{installer_bytes()}, [&] { return dir.path(); });
    ASSERT_TRUE(staged.has_value()) << staged.error();
    fs::permissions(*staged, c.perms);
    // The case name is copied into the hook, because the exit thread may run after c has gone out
    // of scope.
    const InstallHooks hooks{.start = {}, .exit = [log, name = c.name](int) { log->add(name); }};
    auto answer = update_install(*staged, [&] { return dir.path(); }, hooks);
    // The answer is the system's message for the errno, not a text of update_install's own.
    EXPECT_EQ(answer, std::unexpected(std::system_category().message(c.err))) << c.name;
  }
  // A start that succeeds after them asks for its exit after the same delay, so an exit of theirs would
  // have come before this one.
  test::TempDir dir;
  auto staged = update_stage({{"x-version", "3.2"}}, host::Payload{installer_bytes()}, [&] { return dir.path(); });
  ASSERT_TRUE(staged.has_value()) << staged.error();
  auto rec = std::make_shared<Recorder>();
  InstallHooks started = recording_hooks(rec);
  // The start is still faked through the recorder, but this exit hook writes to the shared log
  // like the failed cases.
  started.exit = [log](int) { log->add("started"); };
  ASSERT_TRUE(update_install(*staged, [&] { return dir.path(); }, started).has_value());
  std::unique_lock lock(log->m);
  // Waits only until "started" arrives, up to a deadline only a hang reaches.
  ASSERT_TRUE(log->cv.wait_for(lock, std::chrono::seconds(120), [&] { return std::ranges::count(log->exits, std::string("started")) > 0; }));
  // Since "started" is the only entry, neither failed start requested an exit: one at the same
  // delay would have been logged first.
  EXPECT_EQ(log->exits, std::vector<std::string>{"started"});
}

}  // namespace
}  // namespace fenu
