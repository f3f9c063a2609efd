#pragma once
// JSON that comes from a page is measured before it is parsed: how deep it nests and about how much memory
// its tree would take. Copying, comparing, writing and destroying a tree walk it recursively, so a deep one
// overflows the stack wherever it is touched; and a text of tiny objects takes dozens of times its size as a
// tree. Both are refused before any tree exists.
#include <cstddef>
#include <string_view>

#include "host/app.hpp"
#include "sys/strict_json.hpp"

namespace fenu::host {

// Arrays and objects nested deeper than this are refused, as in the shell's own files.
inline constexpr std::size_t MAX_JSON_DEPTH = sys::strict_json::MAX_DEPTH;

// A tree may take at most this many times its text's bytes, plus the allowance below. An array of numbers or
// short strings stays well within it; a text made mostly of tiny objects and arrays does not.
inline constexpr std::size_t MAX_JSON_TREE_FACTOR = 16;
inline constexpr std::size_t JSON_TREE_ALLOWANCE = 1u << 20;

enum class JsonBound { fits, too_deep, too_costly };

// One pass over the text, without building anything. The text need not be valid JSON: what the scan cannot
// place is left to the parser.
JsonBound measure_json(std::string_view text);

// The parsed value, or a discarded value when the text is not valid JSON or is past either bound.
Json parse_bounded_json(std::string_view text);

}  // namespace fenu::host
