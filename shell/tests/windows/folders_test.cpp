/*
 * Windows checks of where the program keeps its files. accounts_path, cookie_jar_path and
 * update_dir each ask a PathService for a base folder and join their own names onto it. The shell
 * settings folder is chosen from environment variables in a fixed order. known_folders builds the
 * PathService from the system's known folders. env_path reads the expected values straight from
 * the environment to compare against.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "main/folders.hpp"
#include "perf/settings.hpp"
#include "sys/paths.hpp"
#include "windows/wine_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// Reads a variable through the wide-character call into a 32768-character buffer. An unset
// variable (return 0) gives an empty path. So does a return of 32768 or more, which means the
// value did not fit.
fs::path env_path(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return fs::path(std::wstring(buffer, n < 32768 ? n : 0));
}

// The path service the program's host gives on this system: the known folders joined with the identifier.
PathService known_folders() {
  // app_data maps to the roaming known folder and every other base to the local one. A lookup
  // failure's text is passed on unchanged.
  return [](host::PathBase base) -> PathResult {
    auto folder = sys::known_folder(base == host::PathBase::app_data ? sys::KnownFolder::roaming_app_data
                                                                     : sys::KnownFolder::local_app_data);
    if (!folder) return std::unexpected(folder.error());
    return *folder / perf::APP_IDENTIFIER;
  };
}

// Accounts land under the roaming folder, while the cookie jar and the update folder land under
// the local one. A service that fails makes accounts_path return its error text unchanged.
TEST(WindowsFolders, AccountsRoamAndTheCookieJarAndUpdatesStayLocal) {
  const fs::path roaming = env_path(L"APPDATA");
  const fs::path local = env_path(L"LOCALAPPDATA");
  ASSERT_FALSE(roaming.empty());
  ASSERT_FALSE(local.empty());
  const auto paths = known_folders();
  EXPECT_EQ(accounts_path(paths).value(), roaming / L"app.fenu.desktop" / L"accounts.json");
  EXPECT_EQ(cookie_jar_path(paths).value(), local / L"app.fenu.desktop" / L".cookies");
  EXPECT_EQ(update_dir(paths).value(), local / L"app.fenu.desktop" / L"update");
  const PathService missing = [](host::PathBase) -> PathResult { return std::unexpected(std::string("unknown path")); };
  EXPECT_EQ(accounts_path(missing).error(), "unknown path");
}

TEST(WindowsFolders, ShellSettingsFollowAppDataThenXdgThenHomeThenTheTemporaryFolder) {
  // The buffer is one character larger than the length passed. temp_dir must equal the system's
  // answer exactly, trailing separator included.
  wchar_t temp[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  const fs::path system_temp(std::wstring(temp, n));
  ASSERT_EQ(sys::temp_dir(), system_temp);

  const wchar_t* unicode_roaming = L"C:\\users\\Ярослав\\AppData\\Roaming";
  // Each case unsets (nullptr) the variables that come before its source. The order is APPDATA as
  // is, then XDG_DATA_HOME as is, then HOME plus .local/share, else the temporary folder, each
  // followed by the identifier folder. The non-ASCII paths check the wide-character handling.
  struct Case {
    const wchar_t *appdata, *xdg, *home;
    fs::path expected;
  } cases[] = {
      {unicode_roaming, L"Z:\\xdg", L"Z:\\home", fs::path(unicode_roaming) / L"app.fenu.desktop"},
      {nullptr, L"Z:\\xdg\\данные", L"Z:\\home", fs::path(L"Z:\\xdg\\данные") / L"app.fenu.desktop"},
      {nullptr, nullptr, L"Z:\\home\\me", fs::path(L"Z:\\home\\me") / L".local" / L"share" / L"app.fenu.desktop"},
      {nullptr, nullptr, nullptr, system_temp / L"app.fenu.desktop"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv appdata(L"APPDATA", c.appdata);
    test::ScopedEnv xdg(L"XDG_DATA_HOME", c.xdg);
    test::ScopedEnv home(L"HOME", c.home);
    EXPECT_EQ(perf::shell_data_dir(), c.expected) << sys::path_display(c.expected);
    // The settings file is shell.json inside that same folder.
    EXPECT_EQ(perf::shell_config_path(), c.expected / L"shell.json");
  }
}

}  // namespace
}  // namespace fenu
