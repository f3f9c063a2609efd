#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace fenu::sys {

// Runs `body` on a new thread with the given stack size and waits for it to end. The error is the
// system's text when the thread cannot be started.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace fenu::sys
