#include <algorithm>

#include "sys/process.hpp"

namespace fenu::sys {

std::vector<std::string> environment_with(std::vector<std::string> environment, std::string_view name,
                                          std::string_view value) {
  const auto same_name = [&](const std::string& entry) {
    const auto eq = entry.find('=', entry.starts_with('=') ? 1 : 0);
    const std::string_view n = std::string_view(entry).substr(0, eq);
    if (n.size() != name.size()) return false;
#ifdef _WIN32
    return std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
      return (a >= 'a' && a <= 'z' ? a - 32 : a) == (b >= 'a' && b <= 'z' ? b - 32 : b);
    });
#else
    return n == name;
#endif
  };
  const std::string entry = std::string(name) + "=" + std::string(value);
  bool replaced = false;
  for (auto& e : environment) {
    if (same_name(e)) {
      if (!replaced) e = entry;
      else e.clear();
      replaced = true;
    }
  }
  std::erase(environment, std::string());
  if (!replaced) environment.push_back(entry);
  return environment;
}

}  // namespace fenu::sys
