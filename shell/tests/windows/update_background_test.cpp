/*
 * Tests on Windows that background_set adds and removes the current user's Run value "Fenu",
 * holding the quoted executable path plus --hidden, and that background_get follows it. It also
 * stages an update under a Cyrillic-named folder, checks the returned display path and file, then
 * feeds update_install three spellings of that path: the install starts exactly once for each
 * accepted path and never for a rejected one.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "main/background.hpp"
#include "main/update.hpp"
#include "sys/paths.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// The Run value's data as the registry holds it, or nothing when it is absent.
std::optional<std::wstring> run_value() {
  wchar_t data[4096];
  // RegGetValueW takes a size in bytes, not characters.
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Fenu", RRF_RT_REG_SZ,
                   nullptr, data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

TEST(WindowsBackground, TurnsTheRunValueOnAndOffThroughReg) {
  (void)background_set(false);
  ASSERT_EQ(run_value(), std::nullopt);
  EXPECT_FALSE(background_get());
  EXPECT_EQ(background_set(false), false);

  EXPECT_EQ(background_set(true), true);
  // A second call checks that turning it on twice still succeeds.
  EXPECT_EQ(background_set(true), true);
  const std::wstring expected = L"\"" + sys::executable_path()->wstring() + L"\" --hidden";
  EXPECT_EQ(run_value(), expected);
  EXPECT_TRUE(background_get());

  EXPECT_EQ(background_set(false), false);
  EXPECT_EQ(run_value(), std::nullopt);
}

TEST(WindowsUpdate, StagesUnderAUnicodeFolderAndTakesThePathBackWithEitherSeparator) {
  const fs::path folder = sys::temp_dir() / L"fenu-обновление" / L"update";
  std::error_code ec;
  // The error_code overload keeps a missing folder from throwing.
  fs::remove_all(folder.parent_path(), ec);
  host::RawBody body(4096, 0);
  body[0] = 'M';
  body[1] = 'Z';
  auto staged = update_stage({{"x-version", "1.2.3"}}, host::Payload{body}, [&] { return folder; });
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(*staged, sys::path_display(folder / L"Fenu_1.2.3_x64-setup.exe"));
  EXPECT_TRUE(fs::is_regular_file(folder / L"Fenu_1.2.3_x64-setup.exe"));

  std::string forward = *staged;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  std::string upper = *staged;
  // Turns the trailing "exe" into "EXE"; this case is expected to be refused.
  upper.replace(upper.size() - 3, 3, "EXE");
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {{*staged, true}, {forward, true}, {upper, false}};
  for (const auto& c : cases) {
    // Shared so the copy of the lambda held in hooks counts into this same int.
    auto starts = std::make_shared<int>(0);
    const InstallHooks hooks{
        .start = [starts](const fs::path&, const std::vector<std::string>&,
                          std::uint32_t) -> std::expected<void, std::string> {
          ++*starts;
          return {};
        },
        .exit = [](int) {},
    };
    auto answer = update_install(c.path, [&] { return folder; }, hooks);
    EXPECT_EQ(answer.has_value(), c.accepted) << c.path;
    EXPECT_EQ(*starts, c.accepted ? 1 : 0) << c.path;
  }
  fs::remove_all(folder.parent_path(), ec);
}

}  // namespace
}  // namespace fenu
