#pragma once
// Restarting the program after an account command rewrote the cookie jar: the program's own executable
// starts again without arguments, with the environment as this process received it and a delay before it
// takes the single instance, and this process ends at once with code 0, without exit hooks, so the jar the
// command wrote stays as it is.
#include <functional>
#include <string>
#include <vector>

namespace fenu {

inline constexpr const char* RELAUNCH_DELAY_VALUE = "900";

// The environment entries ("NAME=value") with the relaunch delay set to 900, replacing any value or added.
std::vector<std::string> relaunch_environment(std::vector<std::string> environment);

// Starts the new process; whether it started is not looked at.
void start_relaunched_program();

// Starts the new process, then calls `end_process` (which a test may make return).
void relaunch(const std::function<void()>& end_process);
[[noreturn]] void relaunch();

}  // namespace fenu
