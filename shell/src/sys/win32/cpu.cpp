/*
 * Reports the logical processor count that GetSystemInfo gives.
 */
#include "sys/cpu.hpp"

#include <windows.h>

namespace fenu::sys {

unsigned logical_processor_count() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return static_cast<unsigned>(info.dwNumberOfProcessors);
}

}  // namespace fenu::sys
