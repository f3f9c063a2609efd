#pragma once
// Small text helpers over UTF-8 for the hardware facts.
#include <string>
#include <string_view>

namespace fenu::perf {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// The text without Unicode white space at either end.
std::string trim_unicode_space(std::string_view text);
// The pieces between runs of Unicode white space, joined by one space.
std::string fold_unicode_space(std::string_view text);

}  // namespace fenu::perf
