/*
 * Splits UTF-8 text into byte ranges between runs of Unicode white space, decoding one character
 * at a time, then trims or rejoins the original bytes by those ranges, so every byte that is not
 * white space passes through unchanged.
 */
#include "perf/text.hpp"

#include <vector>

namespace fenu::perf {
namespace {

// Decodes the code point at `i` and advances past it. A byte that does not start a well-formed sequence
// stands for itself (it is never white space).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  // The lead byte gives the length; a stray continuation byte (0x80 to 0xBF) gives 0, and it, like
  // a sequence cut off by the end, becomes U+FFFD with one byte consumed.
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // E.g. C2 A0: 0xC2 & 0x1F = 2, then (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += n;
  return cp;
}

struct Piece {
  std::size_t begin, end;
};

std::vector<Piece> pieces(std::string_view text) {
  std::vector<Piece> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const std::size_t at = i;
    const bool space = is_unicode_space(next_code_point(text, i));
    if (space && in_word) out.push_back({start, at});
    if (!space && !in_word) start = at;
    in_word = !space;
  }
  if (in_word) out.push_back({start, text.size()});
  return out;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode_space(std::string_view text) {
  const auto p = pieces(text);
  if (p.empty()) return {};
  return std::string(text.substr(p.front().begin, p.back().end - p.front().begin));
}

// E.g. "  a \t b " gives "a b".
std::string fold_unicode_space(std::string_view text) {
  std::string out;
  for (const auto& p : pieces(text)) {
    if (!out.empty()) out += ' ';
    out += text.substr(p.begin, p.end - p.begin);
  }
  return out;
}

}  // namespace fenu::perf
