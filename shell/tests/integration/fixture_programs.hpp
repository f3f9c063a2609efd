#pragma once
// A private search path that holds fixture programs under the names the shell starts, and the JSON-line
// records those programs leave.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace fenu::test {

class PrivatePath {
 public:
  PrivatePath() { env_.set("PATH", dir_.path().string()); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Puts build/fixtures/<fixture> on the path as `name`.
  void add_fixture(const std::string& name, const std::string& fixture) {
    std::filesystem::create_symlink(std::filesystem::path(FENU_FIXTURE_DIR) / fixture, dir_.path() / name);
  }
  // Puts build/compat/<name> on the path.
  void add_compat(const std::string& name) {
    std::filesystem::create_symlink(std::filesystem::path(FENU_COMPAT_DIR) / name, dir_.path() / name);
  }

 private:
  TempDir dir_;
  EnvGuard env_{{"PATH"}};
};

// Every complete line of the file, parsed.
inline std::vector<nlohmann::json> read_records(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read(file));
  std::string line;
  while (std::getline(in, line))
    if (!in.eof()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Waits up to ten seconds for at least `count` records.
inline std::vector<nlohmann::json> wait_for_records(const std::filesystem::path& file, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    auto records = std::filesystem::exists(file) ? read_records(file) : std::vector<nlohmann::json>{};
    if (records.size() >= count || std::chrono::steady_clock::now() > deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline nlohmann::json argv_of(std::vector<std::string> items) { return nlohmann::json(std::move(items)); }

}  // namespace fenu::test
