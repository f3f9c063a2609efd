#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <mutex>

#include "main/links.hpp"
#include "sys/env.hpp"
#include "sys/process.hpp"
#include "windows/wine_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// The link goes through the system's URL protocol handler (rundll32 url.dll) to the desktop's opener,
// which the recording stand-in in stubs/ replaces: the test's command puts its folder first on the Linux
// search path, which Wine hands on to the Linux programs it starts (winebrowser tries xdg-open first).
TEST(WindowsOpenUrl, HandsTheLinkToTheDesktopsOpenerThroughTheProtocolHandler) {
  // The stand-in's record file, named by a variable the test's command sets on the Linux side: Wine
  // passes on the Linux environment it was started with, not what this process sets.
  const auto record_unix = sys::env_os("FENU_LINK_RECORD");
  ASSERT_TRUE(record_unix.has_value()) << "FENU_LINK_RECORD is not set";
  const fs::path record = test::from_unix(*record_unix);
  std::error_code ec;
  fs::remove(record, ec);

  auto calls = std::make_shared<std::pair<std::mutex, std::vector<sys::ProcessCall>>>();
  sys::set_process_observer([calls](const sys::ProcessCall& call) {
    std::lock_guard lock(calls->first);
    calls->second.push_back(call);
  });
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"http://example.org/plain", false},
      {"https://example.org/a b", false},
      {"https://example.org/path?q=a&r=%20b#frag", true},
  };
  for (const auto& c : cases) EXPECT_EQ(open_url(c.url).has_value(), c.opened) << c.url;
  sys::set_process_observer({});

  ASSERT_EQ(calls->second.size(), 1u);
  const auto& call = calls->second[0];
  EXPECT_EQ(call.program, "rundll32");
  EXPECT_EQ(call.args, (std::vector<std::string>{"url.dll,FileProtocolHandler", cases[2].url}));
  EXPECT_EQ(call.flags, sys::CREATE_NO_WINDOW_FLAG);
  EXPECT_TRUE(call.detached);

  const std::string line = cases[2].url + "\n";
  EXPECT_NE(test::wait_for_text(record, line, std::chrono::seconds(60)).find(line), std::string::npos)
      << "the link did not reach the opener";
  fs::remove(record, ec);
}

}  // namespace
}  // namespace fenu
