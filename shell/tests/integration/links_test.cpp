#include <gtest/gtest.h>

#include "fixture_programs.hpp"
#include "main/links.hpp"
#include "sys/process.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// Carries quotes, semicolons, variable and command substitution, backquotes, a pipe, a redirect
// and &&, so any pass through a shell would split or change it and the recorded argument would
// differ.
const std::string kTrickyLink = "https://example.org/a?q=\"x\"&y='z';rm${IFS}-rf${IFS}~;$(id)`id`|cat>out&&echo";

// Points record_argv at a fresh log in its own temporary folder and clears FENU_ARGV_EXIT. One is
// made per run, so each log holds that run's records only.
struct ArgvLog {
  test::TempDir dir;
  test::EnvGuard env{{"FENU_ARGV_LOG", "FENU_ARGV_EXIT"}};
  fs::path file = dir.path() / "argv.log";
  ArgvLog() {
    env.set("FENU_ARGV_LOG", file.string());
    env.set("FENU_ARGV_EXIT", std::nullopt);
  }
};

TEST(OpenUrlStart, HandsTheLinkToRundll32AsOneArgument) {
  test::PrivatePath path;
  path.add_fixture("rundll32", "record_argv");
  ArgvLog log;
  const std::string link = "https://example.org/path?a=1&b=\"2\";c";
  ASSERT_TRUE(open_url(link).has_value());
  auto records = test::wait_for_records(log.file, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], test::argv_of({"rundll32", "url.dll,FileProtocolHandler", link}));
}

TEST(Rundll32StandIn, PassesTheLinkUnchangedToTheDesktopOpener) {
  test::PrivatePath path;
  path.add_fixture("xdg-open", "record_argv");
  const std::string links[] = {
      "https://example.org/",
      kTrickyLink,
      "https://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/\xc2\xa0",
      "https://example.org/ spaces and\ttabs are not this program's business",
  };
  for (const auto& link : links) {
    ArgvLog log;
    auto run = sys::run_and_wait(std::string(FENU_COMPAT_DIR) + "/rundll32", {"url.dll,FileProtocolHandler", link}, 0);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << link << "\n" << run->err;
    EXPECT_EQ(test::read_records(log.file), (std::vector<nlohmann::json>{test::argv_of({"xdg-open", link})})) << link;
  }
}

TEST(Rundll32StandIn, RefusesEverythingElse) {
  test::PrivatePath path;
  path.add_fixture("xdg-open", "record_argv");
  // Each list differs from the one accepted form in one way: too few or too many arguments,
  // another entry point, other letter case, or both arguments joined into one. Each must end with
  // a non-zero status and leave no log, so xdg-open never started.
  const std::vector<std::string> calls[] = {
      {},
      {"url.dll,FileProtocolHandler"},
      {"url.dll,FileProtocolHandler", "https://a.org/", "https://b.org/"},
      {"url.dll,OpenURL", "https://a.org/"},
      {"URL.DLL,FileProtocolHandler", "https://a.org/"},
      {"url.dll,FileProtocolHandler https://a.org/"},
      {"shell32.dll,Control_RunDLL", "https://a.org/"},
  };
  for (const auto& args : calls) {
    ArgvLog log;
    auto run = sys::run_and_wait(std::string(FENU_COMPAT_DIR) + "/rundll32", args, 0);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_NE(run->exit_code, 0) << nlohmann::json(args).dump();
    EXPECT_FALSE(fs::exists(log.file)) << nlohmann::json(args).dump();
  }
}

// An empty entry of PATH would mean the working folder, where anyone may have put an xdg-open.
TEST(Rundll32StandIn, NeverTakesTheOpenerFromTheWorkingFolder) {
  test::PrivatePath path;
  path.add_fixture("xdg-open", "record_argv");
  test::TempDir cwd;
  const fs::path planted_ran = cwd.path() / "planted-ran";
  test::write(cwd.path() / "xdg-open", "#!/bin/sh\necho ran >> '" + planted_ran.string() + "'\n");
  fs::permissions(cwd.path() / "xdg-open", fs::perms::owner_all);
  // Restores the working folder when the test leaves, also when an ASSERT returns early, so later
  // tests don't run inside the temporary folder.
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } restore;
  fs::current_path(cwd.path());
  const std::string dir = path.dir().string();
  test::EnvGuard env({"PATH"});
  // A leading, a trailing and a middle empty entry. planted_ran is removed first, so each form is
  // judged on its own.
  for (const std::string& search : {":" + dir, dir + ":", "/nonexistent::" + dir}) {
    env.set("PATH", search);
    fs::remove(planted_ran);
    ArgvLog log;
    auto run = sys::run_and_wait(std::string(FENU_COMPAT_DIR) + "/rundll32", {"url.dll,FileProtocolHandler", "https://a.org/"}, 0);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << search << "\n" << run->err;
    EXPECT_EQ(test::read_records(log.file), (std::vector<nlohmann::json>{test::argv_of({"xdg-open", "https://a.org/"})}))
        << search;
    EXPECT_FALSE(fs::exists(planted_ran)) << search;
  }
}

TEST(Rundll32StandIn, ReportsAMissingOpener) {
  test::PrivatePath empty;
  auto run = sys::run_and_wait(std::string(FENU_COMPAT_DIR) + "/rundll32", {"url.dll,FileProtocolHandler", "https://a.org/"}, 0);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_NE(run->exit_code, 0);
}

TEST(OpenUrlStart, ALinkGoesThroughTheStandInToTheOpener) {
  test::PrivatePath path;
  path.add_compat("rundll32");
  path.add_fixture("xdg-open", "record_argv");
  ArgvLog log;
  ASSERT_TRUE(open_url(kTrickyLink).has_value());
  auto records = test::wait_for_records(log.file, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], test::argv_of({"xdg-open", kTrickyLink}));
}

}  // namespace
}  // namespace fenu
