/*
 * TempDir makes a randomly named folder under the system temp directory and removes it with
 * everything in it on destruction. EnvGuard records the earlier values of environment variables
 * and puts them back when destroyed. write and read move whole files as raw bytes.
 */
#pragma once
// Small fixtures shared by the tests: a temporary folder, environment variables restored on exit.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fenu::test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("fenu-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner full rights first so remove_all can enter and delete a folder a test made
    // read-only. Errors go into ec, so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Saves the named variables and puts them back when it goes out of scope.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~EnvGuard() {
    // Restores through set: a variable that was absent is unset, any other is written back with
    // its saved value.
    for (auto& [n, v] : saved_) set(n, v);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // A variable not named at construction is saved on its first set so the destructor restores it
    // too. Later sets keep that first saved value.
    if (!saved_.contains(name)) {
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace fenu::test
