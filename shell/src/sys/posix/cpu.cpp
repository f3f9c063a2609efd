/*
 * Counts the online processors, falling back to the standard library's hint, which may itself be
 * 0.
 */
#include "sys/cpu.hpp"

#include <unistd.h>

#include <thread>

namespace fenu::sys {

unsigned logical_processor_count() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<unsigned>(online);
  return std::thread::hardware_concurrency();
}

}  // namespace fenu::sys
