/*
 * Windows checks of the sys layer. They cover environment access, known folders, reading and
 * replacing files, bounded reads of the program's own files, a thread with a chosen stack size,
 * building an environment list, and the window icon. File tests work in their own folders under
 * temp_dir and remove them at the end. Error texts must be non-empty and must not contain "error
 * ".
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "main/icon.hpp"
#include "sys/env.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"
#include "sys/thread.hpp"

namespace fenu {
namespace {

// Non-ASCII UTF-8 survives set_env and env_unicode. env_os then returns "" for a variable set
// empty and nullopt for an unset one.
TEST(WindowsSys, EnvironmentRoundTripsUnicodeAndTellsUnsetFromEmpty) {
  ASSERT_TRUE(sys::set_env("FENU_TEST_VAR", "значение ✓").has_value());
  EXPECT_EQ(sys::env_unicode("FENU_TEST_VAR"), "значение ✓");
  ASSERT_TRUE(sys::set_env("FENU_TEST_VAR", "").has_value());
  EXPECT_EQ(sys::env_os("FENU_TEST_VAR"), "");
  ASSERT_TRUE(sys::unset_env("FENU_TEST_VAR").has_value());
  EXPECT_EQ(sys::env_os("FENU_TEST_VAR"), std::nullopt);
  // An unpaired surrogate is not valid Unicode.
  const wchar_t bad[] = {L'a', 0xD800, L'b', 0};
  // Set through the wide-character call directly. env_unicode then refuses the value, while env_os
  // still returns one.
  ASSERT_TRUE(SetEnvironmentVariableW(L"FENU_TEST_VAR", bad));
  EXPECT_EQ(sys::env_unicode("FENU_TEST_VAR"), std::nullopt);
  EXPECT_TRUE(sys::env_os("FENU_TEST_VAR").has_value());
  sys::unset_env("FENU_TEST_VAR");
}

TEST(WindowsSys, KnownFoldersTempAndExecutable) {
  auto roaming = sys::known_folder(sys::KnownFolder::roaming_app_data);
  auto local = sys::known_folder(sys::KnownFolder::local_app_data);
  ASSERT_TRUE(roaming.has_value());
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(roaming->is_absolute());
  EXPECT_NE(*roaming, *local);
  // temp_dir must be an existing folder, and the executable path must end in ".exe".
  EXPECT_TRUE(std::filesystem::is_directory(sys::temp_dir()));
  auto exe = sys::executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->extension(), ".exe");
}

TEST(WindowsSys, FilesReportTheSystemsTexts) {
  const auto dir = sys::temp_dir() / "fenu-sys-test";
  ASSERT_TRUE(sys::create_directories(dir).has_value());
  const auto file = dir / "a.json";
  // replace_file writes the content under the temporary name and moves it into place, so the
  // temporary file is gone afterwards.
  ASSERT_TRUE(sys::replace_file(file, dir / "a.json.tmp", "{\"x\":1}").has_value());
  EXPECT_EQ(sys::read_file(file).value(), "{\"x\":1}");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
  auto missing = sys::read_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(missing.error().find("error "), std::string::npos) << missing.error();
  std::filesystem::remove_all(dir);
}

TEST(WindowsSys, FilesAreReplacedWholeReadIfPresentAndSetAsideWithoutReplacing) {
  namespace fs = std::filesystem;
  const auto dir = sys::temp_dir() / "fenu-sys-replace-test";
  fs::remove_all(dir);
  ASSERT_TRUE(sys::create_directories(dir).has_value());
  const auto file = dir / "jar", tmp = dir / "jar.tmp";
  const auto read = [](const fs::path& p) { return sys::read_file(p).value_or("(unreadable)"); };
  using Text = std::optional<std::string>;
  const auto present = [](const fs::path& p, sys::Links links = sys::Links::follow) -> Text {
    auto r = sys::read_file_if_present(p, links);
    return r ? *r : Text("(error: " + r.error() + ")");
  };

  // Nothing there, then the bytes.
  EXPECT_EQ(present(file, sys::Links::not_followed), Text());
  // A missing folder on the way reads the same as a missing file: nullopt, not an error.
  EXPECT_EQ(present(dir / "no folder" / "jar"), Text());
  // A stale temporary file is no obstacle; a folder of that name is, and the file stays as it was.
  ASSERT_TRUE(sys::write_file(tmp, std::string_view("stale")).has_value());
  ASSERT_TRUE(sys::replace_file(file, tmp, "one").has_value());
  EXPECT_EQ(present(file, sys::Links::not_followed), Text("one"));
  EXPECT_FALSE(fs::exists(tmp));
  // A folder at the temporary name makes replace_file fail, and the target keeps "one".
  fs::create_directory(tmp);
  EXPECT_FALSE(sys::replace_file(file, tmp, "two").has_value());
  EXPECT_EQ(read(file), "one");
  fs::remove(tmp);

  // Set aside: never over a file that is there.
  ASSERT_TRUE(sys::write_file(dir / "other", std::string_view("other")).has_value());
  // A rename onto an existing file answers false, and both files keep their contents.
  EXPECT_EQ(sys::rename_no_replace(file, dir / "other"), false);
  EXPECT_EQ(read(file), "one");
  EXPECT_EQ(read(dir / "other"), "other");
  EXPECT_EQ(sys::rename_no_replace(file, dir / "aside"), true);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read(dir / "aside"), "one");

  // A link in the file's place reads as no file and is replaced, not written through.
  const auto target = dir / "elsewhere";
  ASSERT_TRUE(sys::write_file(target, std::string_view("theirs")).has_value());
  // The link part runs only if the system lets this process create a symbolic link.
  if (CreateSymbolicLinkW(file.c_str(), target.c_str(), 0)) {
    // With not_followed the link reads as absent. Replacing then puts a file in the link's place,
    // so the link's target keeps "theirs".
    EXPECT_EQ(present(file, sys::Links::not_followed), Text());
    ASSERT_TRUE(sys::replace_file(file, tmp, "mine").has_value());
    EXPECT_EQ(read(file), "mine");
    EXPECT_EQ(read(target), "theirs");
  }
  fs::remove_all(dir);
}

// With a bound of 100, 100 bytes are read and 101 are too large. A missing file gives an empty
// optional, and a folder is reported as unreadable rather than not_a_file.
TEST(WindowsSys, OwnFilesAreReadUpToTheBoundAndFoldersEmptiedOfFilesOnly) {
  namespace fs = std::filesystem;
  const auto dir = sys::temp_dir() / "fenu-sys-own-files-test";
  fs::remove_all(dir);
  ASSERT_TRUE(sys::create_directories(dir / "folder").has_value());
  ASSERT_TRUE(sys::write_file(dir / "exact", std::string(100, 'x')).has_value());
  ASSERT_TRUE(sys::write_file(dir / "over", std::string(101, 'x')).has_value());
  // Maps a result to a short word: the size read, "none" for a missing file, or the failure kind.
  const auto kind = [&](const char* name) -> std::string {
    auto r = sys::read_own_file(dir / name, 100);
    if (r) return *r ? std::to_string((*r)->size()) : "none";
    return r.error().kind == sys::ReadFailure::Kind::too_large    ? "too large"
           : r.error().kind == sys::ReadFailure::Kind::not_a_file ? "not a file"
                                                                   : "unreadable";
  };
  EXPECT_EQ(kind("exact"), "100");
  EXPECT_EQ(kind("over"), "too large");
  EXPECT_EQ(kind("missing"), "none");
  EXPECT_EQ(kind("folder"), "unreadable");

  // The folder loses its files; a sub-folder and what it holds stay.
  ASSERT_TRUE(sys::create_real_directory(dir / "folder").has_value());
  ASSERT_TRUE(sys::write_file(dir / "folder" / "a.txt", std::string_view("a")).has_value());
  ASSERT_TRUE(sys::create_directories(dir / "folder" / "sub").has_value());
  ASSERT_TRUE(sys::write_file(dir / "folder" / "sub" / "b.txt", std::string_view("b")).has_value());
  // Only files directly in the folder are removed.
  sys::remove_files_in(dir / "folder");
  EXPECT_FALSE(fs::exists(dir / "folder" / "a.txt"));
  EXPECT_TRUE(fs::exists(dir / "folder" / "sub" / "b.txt"));
  fs::remove_all(dir);
}

TEST(WindowsSys, ThreadWithALargeStack) {
  int seen = 0;
  // The 4 MB local array needs more than a default stack, so it fits only on the 8 MB one
  // requested. volatile keeps the writes at both ends from being dropped. seen == 1 + 2 == 3 shows
  // the body had run by the time the call returned.
  ASSERT_TRUE(sys::run_on_thread_with_stack(8 * 1024 * 1024, [&] {
                volatile char big[4 * 1024 * 1024];
                big[0] = 1;
                big[sizeof big - 1] = 2;
                seen = big[0] + big[sizeof big - 1];
              }).has_value());
  EXPECT_EQ(seen, 3);
}

TEST(WindowsSys, EnvironmentWithReplacesRegardlessOfCase) {
  // The entry whose name matches regardless of case is replaced in place, with the name as given.
  // When no name matches, the new entry is appended.
  const auto env = sys::environment_with({"A=1", "fenu_relaunch_delay_ms=5", "B=2"}, "FENU_RELAUNCH_DELAY_MS", "900");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "FENU_RELAUNCH_DELAY_MS=900", "B=2"}));
  EXPECT_EQ(sys::environment_with({"A=1"}, "X", "y"), (std::vector<std::string>{"A=1", "X=y"}));
}

TEST(WindowsResources, TheIconLoadsAsRgba) {
  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // The pixels are RGBA, 4 bytes each, so 32 × 32 × 4 = 4096 bytes; at(x, y) indexes (y * 32 + x)
  // * 4.
  ASSERT_EQ(icon->pixels.size(), 32u * 32u * 4u);
  // The centre of the icon is the brand blue behind the letter's gap; red first: 0x2B, 0x7A, 0xE5.
  const auto at = [&](int x, int y) { return &icon->pixels[(y * 32 + x) * 4]; };
  const auto* corner = at(0, 0);
  EXPECT_EQ(corner[3], 0) << "the corner is transparent";
  const auto* blue = at(26, 26);
  EXPECT_EQ(blue[3], 255);
  // Each channel may differ by up to 8 from the expected value.
  EXPECT_NEAR(blue[0], 0x2B, 8);
  EXPECT_NEAR(blue[1], 0x7A, 8);
  EXPECT_NEAR(blue[2], 0xE5, 8);
}

}  // namespace
}  // namespace fenu
