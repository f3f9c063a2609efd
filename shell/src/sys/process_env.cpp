#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "sys/env.hpp"
#include "sys/process.hpp"

namespace fenu::sys {
namespace {

// Whether the "NAME=value" entry sets the variable `name`: names compared without regard to letter case on
// Windows, exactly elsewhere. A Windows entry may start with "=" (the per-drive folders).
bool sets_variable(std::string_view entry, std::string_view name) {
  const auto eq = entry.find('=', entry.starts_with('=') ? 1 : 0);
  const std::string_view n = entry.substr(0, eq);
  if (n.size() != name.size()) return false;
#ifdef _WIN32
  return std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
    return (a >= 'a' && a <= 'z' ? a - 32 : a) == (b >= 'a' && b <= 'z' ? b - 32 : b);
  });
#else
  return n == name;
#endif
}

// The values the process received for the variables set_env_for_this_run changed, by name.
struct Received {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> values;
};

Received& received() {
  static Received* r = new Received();
  return *r;
}

}  // namespace

std::expected<void, std::string> set_env_for_this_run(std::string_view name, std::string_view value) {
  auto& r = received();
  std::lock_guard lock(r.mutex);
  r.values.try_emplace(std::string(name), env_os(name));
  return set_env(name, value);
}

std::vector<std::string> environment_as_received() {
  std::vector<std::string> environment = current_environment();
  auto& r = received();
  std::lock_guard lock(r.mutex);
  for (const auto& [name, value] : r.values) {
    if (value) environment = environment_with(std::move(environment), name, *value);
    else std::erase_if(environment, [&](const std::string& e) { return sets_variable(e, name); });
  }
  return environment;
}

std::vector<std::string> environment_with(std::vector<std::string> environment, std::string_view name,
                                          std::string_view value) {
  const std::string entry = std::string(name) + "=" + std::string(value);
  std::vector<std::string> out;
  out.reserve(environment.size() + 1);
  bool replaced = false;
  for (auto& e : environment) {
    if (!sets_variable(e, name)) {
      out.push_back(std::move(e));
    } else if (!replaced) {
      out.push_back(entry);
      replaced = true;
    }
  }
  if (!replaced) out.push_back(entry);
  return out;
}

}  // namespace fenu::sys
