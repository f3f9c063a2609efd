/*
 * Tests the relaunch helpers. relaunch_environment rewrites an environment list so that it carries
 * exactly one FENU_RELAUNCH_DELAY_MS=900 entry. A fixture probe run through sys::run_and_wait
 * performs the relaunch, and the relaunched program reports what it received in a file named by
 * FENU_PROBE_REPORT. The test waits for that file with wait_for, because the report can appear
 * after the probe has already exited. A probe whose copy is gone once it has run must still end
 * with exit code zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "main/relaunch.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// An empty list gets the entry appended. An existing entry is replaced in place, keeping its
// neighbours' order. Duplicates, even one with an empty value, collapse into a single entry. Names
// that only share a prefix or suffix are left alone, and the entry is added after them.
TEST(Relaunch, EnvironmentSetsTheDelayOnce) {
  using Env = std::vector<std::string>;
  struct Case {
    Env in, out;
  } cases[] = {
      {{}, {"FENU_RELAUNCH_DELAY_MS=900"}},
      {{"A=1", "FENU_RELAUNCH_DELAY_MS=5", "B=2"}, {"A=1", "FENU_RELAUNCH_DELAY_MS=900", "B=2"}},
      {{"FENU_RELAUNCH_DELAY_MS=", "FENU_RELAUNCH_DELAY_MS=7"}, {"FENU_RELAUNCH_DELAY_MS=900"}},
      {{"FENU_RELAUNCH_DELAY_MSX=1", "XFENU_RELAUNCH_DELAY_MS=2", "FENU_RELAUNCH_DELAY_M=3"},
       {"FENU_RELAUNCH_DELAY_MSX=1", "XFENU_RELAUNCH_DELAY_MS=2", "FENU_RELAUNCH_DELAY_M=3", "FENU_RELAUNCH_DELAY_MS=900"}},
  };
  for (const auto& c : cases) EXPECT_EQ(relaunch_environment(c.in), c.out);
}

// Polls every 20 ms and answers true as soon as the path exists, even on the first check. It
// answers false only once the limit has passed with the path still missing.
bool wait_for(const fs::path& p, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Each of the three starting states (unset, empty, a flag) gets its own temporary folder and
// restored environment, so no report or variable carries over between iterations.
TEST(Relaunch, StartsTheSameProgramBareThenEndsWithZero) {
  // The browser-arguments variable as this process received it (nothing: unset).
  const std::optional<std::string> received[] = {std::nullopt, "", "--user-flag"};
  const std::string probe = std::string(FENU_FIXTURE_DIR) + "/relaunch_probe";
  for (const auto& before : received) {
    test::TempDir dir;
    test::EnvGuard env({"FENU_PROBE_REPORT", "FENU_RELAUNCH_DELAY_MS", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"});
    const fs::path report = dir.path() / "report";
    // The path is resolved so that the expected text matches a working folder reported without
    // links in the temporary path.
    const fs::path cwd = fs::canonical(dir.path());
    env.set("FENU_PROBE_REPORT", report.string());
    // The probe is started with a delay of 5; the report must show 900, so the relaunch rewrites
    // this value rather than handing it on.
    env.set("FENU_RELAUNCH_DELAY_MS", "5");
    env.set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", before);

    auto r = sys::run_and_wait(probe, {"relaunch", cwd.string()}, 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    // For the empty starting value, the expected report is "1\n900\n\n" followed by the folder and
    // a newline. The unset case shows the probe's "(unset)" marker on the third line.
    ASSERT_TRUE(wait_for(report, std::chrono::seconds(10)));
    // No arguments, the delay replaced by 900, the browser flags as the relaunching process received them
    // (its own start-up's flags are not handed on), the working folder inherited.
    EXPECT_EQ(test::read(report), "1\n900\n" + before.value_or("(unset)") + "\n" + cwd.string() + "\n")
        << before.value_or("(unset)");
  }
}

// The probe is run from a private copy in the temporary folder, so the copy's removal during the
// run leaves the shared fixture untouched.
TEST(Relaunch, AFailedStartStillEndsWithZero) {
  test::TempDir dir;
  const fs::path copy = dir.path() / "probe";
  fs::copy_file(std::string(FENU_FIXTURE_DIR) + "/relaunch_probe", copy);
  auto r = sys::run_and_wait(copy.string(), {"relaunch-deleted"}, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  // The exit code of zero holds even though the program file the relaunch would start no longer
  // exists.
  EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
}  // namespace fenu
