#include "main/relaunch.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "main/startup.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"

namespace fenu {
namespace {

// Whether the entry sets the variable `name`; Windows compares names without regard to letter case.
bool sets_variable(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
#ifdef _WIN32
  return std::equal(name.begin(), name.end(), entry.begin(), [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
#else
  return entry.starts_with(name);
#endif
}

}  // namespace

std::vector<std::string> relaunch_environment(std::vector<std::string> environment) {
  const std::string_view name = RELAUNCH_DELAY_VAR;
  std::erase_if(environment, [&](const std::string& e) { return sets_variable(e, name); });
  environment.push_back(std::string(name) + "=" + RELAUNCH_DELAY_VALUE);
  return environment;
}

void start_relaunched_program() {
  auto exe = sys::executable_path();
  if (!exe) return;
  (void)sys::spawn_detached(exe->string(), {}, 0, relaunch_environment(sys::current_environment()));
}

void relaunch(const std::function<void()>& end_process) {
  start_relaunched_program();
  end_process();
}

void relaunch() {
  start_relaunched_program();
  // The process's own exit: no atexit handler, no static destructor, no service exit hook.
  std::_Exit(0);
}

}  // namespace fenu
