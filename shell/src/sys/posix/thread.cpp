/*
 * Runs a function on a new POSIX thread with a chosen stack size and blocks until it ends, turning
 * the pthread error codes into the system's message text.
 */
#include "sys/thread.hpp"

#include <pthread.h>

#include <system_error>

namespace fenu::sys {

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // pthread_attr_setstacksize returns an error code instead of setting errno; that code is turned
  // into text, and the attribute is freed on this path as well.
  if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(std::system_category().message(rc));
  }
  pthread_t thread;
  // The pointer is only called while the caller waits in pthread_join, so `body` outlives the
  // thread's use of it.
  auto* fn = const_cast<std::function<void()>*>(&body);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      fn);
  // pthread_create has already taken the attributes, so they can be freed whether or not the
  // thread started.
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::system_category().message(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace fenu::sys
