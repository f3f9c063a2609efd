#pragma once
// Helpers of the tests under Wine: the build's folders as Windows paths, bounded waits on files.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fenu::test {

// A folder of the build machine as Wine shows it: the root of the Linux tree is drive Z:.
inline std::filesystem::path from_unix(std::string unix_path) {
  std::replace(unix_path.begin(), unix_path.end(), '/', '\\');
  return std::filesystem::path("Z:" + unix_path);
}

inline std::filesystem::path fixture(const char* name) {
  return from_unix(std::string(FENU_FIXTURE_DIR) + "/" + name + ".exe");
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until the file holds `needle`, for at most `limit`; gives what the file held last.
inline std::string wait_for_text(const std::filesystem::path& file, const std::string& needle,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (true) {
    text = read_text(file);
    if (text.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= end) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Sets or removes a variable of this process for the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) saved_ = std::wstring(buffer, n);
    // Removed first, so the name is stored with the letter case given here.
    SetEnvironmentVariableW(name, nullptr);
    if (value) SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnv() {
    SetEnvironmentVariableW(name_.c_str(), nullptr);
    if (saved_) SetEnvironmentVariableW(name_.c_str(), saved_->c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> saved_;
};

}  // namespace fenu::test
