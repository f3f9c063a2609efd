#pragma once
#include <source_location>
#include <string_view>

namespace fenu::sys {

// Writes the message with its source position to standard error and ends the process at once:
// nothing unwinds and no exit hook runs (abort() on POSIX, the fail-fast request on Windows).
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace fenu::sys
