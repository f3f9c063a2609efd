// Hostile files and folders under Wine: a small main-thread stack against deeply nested JSON, file errors
// whose code is not a Windows one, and programs planted in the working folder under the names of the
// system's own.
#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "main/accounts.hpp"
#include "main/background.hpp"
#include "main/update.hpp"
#include "perf/settings.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"
#include "windows/wine_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary one, removed again at the end.
class Scratch {
 public:
  explicit Scratch(const wchar_t* name) : path_(sys::temp_dir() / name) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

PathService both_folders(const fs::path& folder) {
  return [folder](host::PathBase) -> PathResult { return folder; };
}

// Half a million levels (1.2 MB) under a key the readers skip; about 200 KB already ran out the stack here.
TEST(WindowsStrictJson, DeepNestingReadsAsAnInvalidFileOnTheMainThread) {
  Scratch dir(L"fenu-deep-json");
  const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
  ASSERT_TRUE(sys::create_directories(dir.path() / L"app.fenu.desktop"));
  ASSERT_TRUE(sys::write_file(dir.path() / L"app.fenu.desktop" / L"shell.json", R"({"renderer":"cpu","x":)" + deep + "}"));
  ASSERT_TRUE(sys::write_file(dir.path() / L"accounts.json", R"({"current":"a","accounts":[["a","ann"]],"x":)" + deep + "}"));
  test::ScopedEnv appdata(L"APPDATA", dir.path().c_str());

  EXPECT_EQ(perf::load_shell_settings(), perf::default_cfg());
  EXPECT_EQ(accounts_list(both_folders(dir.path())), nlohmann::ordered_json::array());
}

// Folder creation reports codes of the C library's kind; a failed save starts with it.
TEST(WindowsFiles, ErrorsCarryTheTextOfTheirOwnKind) {
  Scratch dir(L"fenu-file-errors");
  const fs::path file = dir.path() / L"plain-file";
  ASSERT_TRUE(sys::write_file(file, std::string_view("x")));
  const std::string not_a_directory = std::generic_category().message(ENOTDIR);

  EXPECT_EQ(sys::create_directories(file / L"sub").error(), not_a_directory);
  EXPECT_EQ(save_store(both_folders(file / L"app.fenu.desktop"), Store{}).error(), not_a_directory);
  host::RawBody body(4096, 0);
  body[0] = 'M';
  body[1] = 'Z';
  EXPECT_EQ(update_stage({{"x-version", "1.0"}}, host::Payload{body}, [&] { return file / L"update"; }).error(),
            not_a_directory);
  // Codes of the system's own kind keep the system's text.
  auto missing = sys::read_file(dir.path() / L"missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error(), std::generic_category().message(ENOENT));
  EXPECT_EQ(missing.error().find("error "), std::string::npos) << missing.error();
}

// The working folder holds programs named like the system's own; the runner must start the system's.
TEST(WindowsSystemPrograms, StartFromTheSystemFolderNotTheWorkingFolder) {
  Scratch dir(L"fenu-planted");
  const fs::path record = dir.path() / L"planted-ran.txt";
  for (const wchar_t* name : {L"reg.exe", L"rundll32.exe", L"powershell.exe"})
    fs::copy_file(test::fixture("record_launch"), dir.path() / name);
  test::ScopedEnv record_env(L"FENU_RECORD_FILE", record.c_str());
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());

  // The system's reg finds no such value (status 1); the planted program would end with 0.
  EXPECT_EQ(run_reg({"query", "HKCU\\Software\\Fenu-No-Such-Key", "/v", "x"}), false);
  EXPECT_FALSE(background_get());
  for (const char* program : {"rundll32", "powershell"}) {
    auto run = sys::run_and_wait(program, {}, sys::CREATE_NO_WINDOW_FLAG);
    EXPECT_TRUE(run.has_value()) << program << ": " << run.error();
  }
  EXPECT_TRUE(sys::spawn_detached("rundll32", {}, sys::CREATE_NO_WINDOW_FLAG).has_value());
  fs::current_path(before);

  // A planted program writes its record at once; give a detached one a moment.
  const std::string ran = test::wait_for_text(record, "end", std::chrono::seconds(3));
  EXPECT_EQ(ran, "") << "a program of the working folder ran";
}

}  // namespace
}  // namespace fenu
