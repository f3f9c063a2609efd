#pragma once
// Random numbers from the operating system's cryptographic generator.
#include <cstdint>
#include <expected>
#include <string>

namespace fenu::sys {

std::expected<std::uint64_t, std::string> random_u64();

}  // namespace fenu::sys
