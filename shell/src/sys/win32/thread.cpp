/*
 * Runs a function on a new thread with a chosen stack reservation and blocks until that thread
 * ends, so the caller's body reference stays valid for the whole run.
 */
#include "sys/thread.hpp"

#include <windows.h>

#include "sys/win32/wide.hpp"

namespace fenu::sys {

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  auto* fn = const_cast<std::function<void()>*>(&body);
  HANDLE thread = CreateThread(
      nullptr, stack_bytes,
      [](void* arg) -> DWORD {
        (*static_cast<std::function<void()>*>(arg))();
        return 0;
      },
      fn, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return std::unexpected(win32::error_text(GetLastError()));
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace fenu::sys
