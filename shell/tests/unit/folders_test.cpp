/*
 * Tests of where data files are placed. The folder helpers join fixed names onto whatever a
 * PathService answers for a base, and sys::known_folder derives the roaming and local folders from
 * the XDG and HOME variables.
 */
#include <gtest/gtest.h>

#include "main/folders.hpp"
#include "sys/paths.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

TEST(DataFolders, EntriesLieInTheirFolders) {
  const PathService paths = [](host::PathBase base) -> PathResult {
    // app_data gets the roaming folder and every other base gets the local one, so each expected
    // path shows which base its helper asks for.
    return base == host::PathBase::app_data ? "/roam/app.fenu.desktop" : "/local/app.fenu.desktop";
  };
  EXPECT_EQ(accounts_path(paths), std::filesystem::path("/roam/app.fenu.desktop/accounts.json"));
  EXPECT_EQ(cookie_jar_path(paths), std::filesystem::path("/local/app.fenu.desktop/.cookies"));
  EXPECT_EQ(update_dir(paths), std::filesystem::path("/local/app.fenu.desktop/update"));

  int calls = 0;
  const PathService unknown = [&](host::PathBase) -> PathResult {
    ++calls;
    return std::unexpected(std::string("unknown path"));
  };
  using PathFn = PathResult (*)(const PathService&);
  // Each helper passes the service's error text through unchanged instead of falling back to
  // another folder.
  for (PathFn f : {PathFn(accounts_path), PathFn(cookie_jar_path), PathFn(update_dir)}) {
    const auto r = f(unknown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown path");
  }
  EXPECT_EQ(calls, 3);  // asked afresh every time
}

TEST(DataFolders, KnownFoldersFollowTheXdgVariables) {
  test::EnvGuard env({"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "HOME", "APPDATA"});
  env.set("APPDATA", "/elsewhere");  // only the renderer settings' folder follows it
  // The local folder holds the cookie jar, so it is the state folder, never the cache that cleaners empty.
  struct Case {
    std::optional<std::string> data, state, cache, home;
    std::string roaming, local;  // "" : unknown path
  } cases[] = {
      {"/d", "/s", "/c", "/h", "/d", "/s"},
      {std::nullopt, std::nullopt, "/c", "/h", "/h/.local/share", "/h/.local/state"},
      {"", "", "", "/h", "/h/.local/share", "/h/.local/state"},
      {"rel/d", "rel/s", "/c", "/h", "/h/.local/share", "/h/.local/state"},
      {"/d", std::nullopt, "/c", std::nullopt, "/d", ""},
      {std::nullopt, "/s", std::nullopt, "", "", "/s"},
  };
  // Per the rows, an XDG variable counts only when it is set, non-empty and absolute. Otherwise
  // the folder is HOME plus .local/share or .local/state, and with HOME unset or empty it is
  // unknown. XDG_CACHE_HOME never changes either answer.
  for (const auto& c : cases) {
    env.set("XDG_DATA_HOME", c.data);
    env.set("XDG_STATE_HOME", c.state);
    env.set("XDG_CACHE_HOME", c.cache);
    env.set("HOME", c.home);
    const auto check = [](sys::KnownFolder which, const std::string& expected) {
      const auto r = sys::known_folder(which);
      if (expected.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "unknown path");
      } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->string(), expected);
      }
    };
    check(sys::KnownFolder::roaming_app_data, c.roaming);
    check(sys::KnownFolder::local_app_data, c.local);
  }
}

}  // namespace
}  // namespace fenu
