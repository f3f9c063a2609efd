#include "main/relaunch.hpp"

#include <cstdlib>

#include "main/startup.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"

namespace fenu {

std::vector<std::string> relaunch_environment(std::vector<std::string> environment) {
  return sys::environment_with(std::move(environment), RELAUNCH_DELAY_VAR, RELAUNCH_DELAY_VALUE);
}

void start_relaunched_program() {
  auto exe = sys::executable_path();
  if (!exe) return;
  (void)sys::spawn_detached(exe->string(), {}, 0, relaunch_environment(sys::environment_as_received()));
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
