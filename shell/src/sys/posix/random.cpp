/*
 * Fills a 64-bit value with bytes from getrandom, retrying after interrupted or short calls, and
 * reports the system's error text when a call fails.
 */
#include "sys/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fenu::sys {

std::expected<std::uint64_t, std::string> random_u64() {
  unsigned char bytes[sizeof(std::uint64_t)];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may return fewer bytes than asked for, so the loop resumes at `filled` until all 8
    // bytes are set.
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::system_category().message(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  std::uint64_t value;
  // The bytes are copied in the machine's own byte order.
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace fenu::sys
