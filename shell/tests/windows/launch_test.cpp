/*
 * Windows checks of starting other processes: installing a staged update, relaunching the program,
 * a fatal stop, and the GPU preference written through reg. Observing installs a process observer
 * for its lifetime, so a test can inspect the program, arguments, flags and detached state of each
 * start. A recording fixture program runs in place of the real one. It writes its arguments and
 * selected environment variables to the file named by FENU_RECORD_FILE, and the tests wait for
 * that file.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

#include "main/device_label.hpp"
#include "main/update.hpp"
#include "perf/commands.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"
#include "windows/wine_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every start made while it lives.
struct Observed {
  // Guards `calls` between appends from the observer and copies taken through calls().
  std::mutex m;
  std::vector<sys::ProcessCall> calls;
};

class Observing {
 public:
  // The observer captures the shared state, not `this`. Any copy of the observer that sys still
  // holds therefore keeps the state alive.
  Observing() : seen_(std::make_shared<Observed>()) {
    sys::set_process_observer([seen = seen_](const sys::ProcessCall& call) {
      std::lock_guard lock(seen->m);
      seen->calls.push_back(call);
    });
  }
  // Clearing the observer here stops later tests from being recorded.
  ~Observing() { sys::set_process_observer({}); }
  std::vector<sys::ProcessCall> calls() {
    std::lock_guard lock(seen_->m);
    return seen_->calls;
  }

 private:
  std::shared_ptr<Observed> seen_;
};

// The staged file is the recording fixture itself, so installing actually runs it. Exactly one
// detached start with three switches is expected. After that the exit hook gets code 0, and not at
// once: at least 590 ms after the install was asked for.
TEST(WindowsUpdateInstall, StartsTheStagedInstallerDetachedAndAsksForTheExitAfterTheDelay) {
  // The non-ASCII folder name checks that the path reaches the process start intact.
  const fs::path root = sys::temp_dir() / L"fenu-установка";
  const fs::path folder = root / L"update";
  const fs::path record = root / L"installer-record.txt";
  std::error_code ec;
  fs::remove_all(root, ec);
  auto bytes = sys::read_file(test::fixture("record_launch"));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  const host::RawBody body(bytes->begin(), bytes->end());
  const FolderResolver resolver = [&] { return folder; };
  auto staged = update_stage({{"x-version", "2.0.1"}}, host::Payload{body}, resolver);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  test::ScopedEnv record_env(L"FENU_RECORD_FILE", record.c_str());
  test::ScopedEnv no_delay(L"FENU_RELAUNCH_DELAY_MS", nullptr);

  // The promise lives in shared state that the hook's copy also owns, so setting it stays valid
  // whenever the hook fires. The test waits on its future for up to 10 seconds.
  struct Exit {
    std::promise<std::pair<int, Clock::time_point>> done;
  };
  auto exit = std::make_shared<Exit>();
  Observing observing;
  const auto asked = Clock::now();
  auto installed = update_install(*staged, resolver,
                                  InstallHooks{.start = {}, .exit = [exit](int code) {
                                                 exit->done.set_value({code, Clock::now()});
                                               }});
  ASSERT_TRUE(installed.has_value()) << installed.error();

  const auto calls = observing.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, *staged);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/P", "/R", "/UPDATE"}));
  EXPECT_EQ(calls[0].flags, 0x208u);
  EXPECT_TRUE(calls[0].detached);

  auto exited = exit->done.get_future();
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "no exit was asked for";
  const auto [code, when] = exited.get();
  EXPECT_EQ(code, 0);
  // 590 ms is the lower bound the test accepts for the delay before the exit request.
  EXPECT_GE(when - asked, std::chrono::milliseconds(590));

  // The installer ran with the switches, each one argument.
  const std::string text = test::wait_for_text(record, "end\n");
  // The fixture writes the argument count, then each argument on its own line, then "end". Three
  // separate lines show that each switch arrived as its own argument.
  EXPECT_EQ(text, "args 3\n/P\n/R\n/UPDATE\nend\n");
  fs::remove_all(root, ec);
}

// Run with "relaunch", the fixture relaunches itself. The new process must get
// FENU_RELAUNCH_DELAY_MS=900 as its only delay variable, whatever was set before and in either
// letter case. It also gets the browser-arguments variable exactly as the relaunching process
// received it.
TEST(WindowsRelaunch, TheNewProcessGetsTheDelayAndThisOneEndsWithoutExitHooks) {
  struct Case {
    const wchar_t* name;  // a delay variable already set, in this letter case
    const wchar_t* value;
    const wchar_t* browser_args;  // the browser-arguments variable the relaunching program received
  } cases[] = {
      {nullptr, nullptr, nullptr},
      {L"fenu_relaunch_delay_ms", L"5", L"--user-flag"},
      {L"FENU_RELAUNCH_DELAY_MS", L"30000", L""},
  };
  const fs::path record = sys::temp_dir() / L"fenu-relaunch-record.txt";
  test::ScopedEnv record_env(L"FENU_RECORD_FILE", record.c_str());
  for (const auto& c : cases) {
    const std::string label = c.name ? sys::path_display(c.name) : "unset";
    std::error_code ec;
    fs::remove(record, ec);
    // The upper-case name is cleared first, so a lower-case variable set by the case is the only
    // delay variable present before the run.
    test::ScopedEnv upper(L"FENU_RELAUNCH_DELAY_MS", nullptr);
    std::optional<test::ScopedEnv> prior;
    if (c.name) prior.emplace(c.name, c.value);
    test::ScopedEnv browser_args(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", c.browser_args);

    auto run = sys::run_and_wait(sys::path_display(test::fixture("record_launch")), {"relaunch"}, 0);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << label;
    // The first line is the relaunching process's; no exit hook of it ran; the new process started
    // without arguments, with exactly one delay variable and with the browser arguments as the relaunching
    // process received them, not with the flags its start-up added.
    std::string expected = "parent\nargs 0\nFENU_RELAUNCH_DELAY_MS=900\n";
    if (c.browser_args) expected += "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=" + sys::path_display(c.browser_args) + "\n";
    EXPECT_EQ(test::wait_for_text(record, "end\n"), expected + "end\n") << label;
  }
  std::error_code ec;
  fs::remove(record, ec);
}

// fatal_probe gets a marker path that only an exit hook would create, so the marker's absence
// shows the process ended without running them. Standard error must hold the source file name with
// a colon, then the message. The nonzero exit status is printed as eight hex digits for the log.
TEST(WindowsFatal, EndsTheProcessAtOnceWithTheMessageAndItsPosition) {
  const fs::path marker = sys::temp_dir() / L"fenu-fatal-atexit";
  std::error_code ec;
  fs::remove(marker, ec);
  auto run = sys::run_and_wait(sys::path_display(test::fixture("fatal_probe")), {sys::path_display(marker)}, 0);
  ASSERT_TRUE(run.has_value()) << run.error();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(run->exit_code));
  EXPECT_NE(run->exit_code, 0) << code;
  EXPECT_NE(run->err.find("fatal_probe.cpp:"), std::string::npos) << run->err;
  EXPECT_NE(run->err.find(": the probe stops here\n"), std::string::npos) << run->err;
  EXPECT_FALSE(fs::exists(marker)) << "an exit hook ran";
  std::cout << "fatal exit status as Wine reports it: " << code << "\n";
}

// The value is named after this program's own path, and the cases run in order on shared state. A
// discrete adapter stores "GpuPreference=2;" and an integrated one "GpuPreference=1;". nullopt
// deletes the value; the second delete shows that deleting an absent value leaves nothing behind.
// An adapter with no id is stored by its discrete flag alone.
TEST(WindowsGpuPreference, WritesAndDeletesTheValueNamedAfterTheProgramThroughReg) {
  const std::string key = "HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences";
  const std::string name = sys::path_display(sys::executable_path().value());
  const auto reg = system_reg_runner();
  struct Case {
    std::optional<perf::GpuInfo> adapter;
    std::optional<std::string> stored;
  } cases[] = {
      {perf::GpuInfo{.discrete = true, .id = "10de:2206"}, "GpuPreference=2;"},
      {perf::GpuInfo{.discrete = false, .id = "8086:9bc4"}, "GpuPreference=1;"},
      {std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt},  // deleting what is not there
      {perf::GpuInfo{.discrete = true}, "GpuPreference=2;"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    perf::set_gpu_preference(c.adapter);
    EXPECT_EQ(reg_query_value(reg, key, name), c.stored) << (c.adapter ? c.adapter->id : "none");
  }
}

}  // namespace
}  // namespace fenu
