#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace fenu::sys {

bool is_valid_utf8(std::string_view text);
// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);
// The first `count` scalar values of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace fenu::sys
