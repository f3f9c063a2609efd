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
// Full Unicode lower-casing of valid UTF-8 text: every character's lower-case mapping, the ones that
// lower-case to two characters (U+0130) and the final form of the Greek sigma at the end of a word included.
std::string utf8_lower(std::string_view text);

}  // namespace fenu::sys
