#pragma once
// Starting child programs by name. An argument list is passed as it is (each element one argument), never
// through a shell. The Windows process creation flags have meaning on Windows only; elsewhere they are kept
// so tests can see them through the observer.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenu::sys {

inline constexpr std::uint32_t CREATE_NO_WINDOW_FLAG = 0x08000000;
inline constexpr std::uint32_t DETACHED_INSTALLER_FLAGS = 0x208;  // CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS

struct ProcessResult {
  int exit_code = 0;     // the child's exit status (128 + signal when a signal ended it)
  std::string out;       // standard output, captured
  std::string err;       // standard error, captured
};

struct ProcessCall {
  std::string program;
  std::vector<std::string> args;
  std::uint32_t flags = 0;
  bool detached = false;
};

// Where a program named without a folder is looked for: the program's own folder first (as Windows does),
// then each folder of PATH, empty entries skipped. On Windows the only such names are the system's own
// programs (reg, rundll32, powershell), which come from their places in the system folder. A name holding
// a separator is used as it is.
std::optional<std::string> find_program(std::string_view name);

// Starts the program with standard input empty, captures its standard output and error and waits for it to
// end. What a descendant writes after the program has ended is not waited for. The error is the operating
// system's text when it could not be started (a program that cannot be found gives the text of "no such
// file").
std::expected<ProcessResult, std::string> run_and_wait(std::string_view program, const std::vector<std::string>& args,
                                                       std::uint32_t flags);

// Starts the program without waiting for it, in a session of its own, with standard input empty and the
// standard output and error of this process. `environment` ("NAME=value" entries) replaces this process's
// environment when given. The child is not reaped by the caller.
std::expected<void, std::string> spawn_detached(std::string_view program, const std::vector<std::string>& args,
                                                std::uint32_t flags,
                                                const std::optional<std::vector<std::string>>& environment = {});

// Starts the running program's own executable again, as spawn_detached does, with `args` after its path.
// It is the file that runs now, even where its path was removed or replaced since (on Linux it is reached
// through /proc/self/exe); the observer sees the program's path.
std::expected<void, std::string> spawn_self_detached(const std::vector<std::string>& args,
                                                     const std::optional<std::vector<std::string>>& environment = {});

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// This process's environment with every variable that set_env_for_this_run changed put back as the process
// received it (left out when it had none): what a new start of the program itself is given.
std::vector<std::string> environment_as_received();
// `environment` with the variable set to `value`: an entry of that name is replaced (names compared without
// regard to letter case on Windows, exactly elsewhere), else one is appended.
std::vector<std::string> environment_with(std::vector<std::string> environment, std::string_view name,
                                          std::string_view value);

// Tests may watch every start; nothing watches by default.
void set_process_observer(std::function<void(const ProcessCall&)> observer);

}  // namespace fenu::sys
