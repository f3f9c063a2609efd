#include "sys/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fenu::sys {

void fatal(std::string_view message, std::source_location where) {
  std::string line = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": " +
                     std::string(message) + "\n";
  // One write so the line is not torn; nothing buffered is flushed and nothing unwinds.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace fenu::sys
