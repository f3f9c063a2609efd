#include "sys/fatal.hpp"

#include <windows.h>

#include <string>

#ifndef FAST_FAIL_FATAL_APP_EXIT
#define FAST_FAIL_FATAL_APP_EXIT 7
#endif

namespace fenu::sys {

void fatal(std::string_view message, std::source_location where) {
  const std::string line =
      std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": " + std::string(message) + "\n";
  if (HANDLE err = GetStdHandle(STD_ERROR_HANDLE); err && err != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  // The fail-fast request: interrupt 0x29 with the code in ecx ends the process at once.
  __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
  __builtin_unreachable();
}

}  // namespace fenu::sys
