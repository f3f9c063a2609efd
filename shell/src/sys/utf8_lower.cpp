/*
 * Lower-cases UTF-8 text one code point at a time: decode turns the text into code points, each
 * one is mapped, and encode writes it back. ASCII is handled inline. U+0130 becomes two
 * characters. A capital sigma looks at its neighbours to choose its final or ordinary small form.
 * Every other code point takes the one-character mapping from simple_lower_case.
 */
#include <vector>

#include "sys/case_map.hpp"
#include "sys/utf8.hpp"

namespace fenu::sys {
namespace {

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone and nothing is validated, so the input must
    // already be valid UTF-8.
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    // The `i + k < s.size()` test stops a truncated last sequence from reading past the end.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_cased(char32_t cp) {
  // Setting bit 5 folds capitals onto small letters: 'A' (0x41) becomes 0x61, 'a'. Only letters
  // then fall in a..z.
  if (cp < 0x80) return (cp | 32) >= 'a' && (cp | 32) <= 'z';
  return has_letter_case(cp);
}

// Characters that letter case passes over: apostrophes, dots, colons, modifier letters, combining marks and
// the like.
bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF: case 0xB4:
    case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0x200B: case 0x200C:
    case 0x200D:
      return true;
    default:
      return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x02B0 && cp <= 0x02FF) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
             (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
             (cp >= 0xFE20 && cp <= 0xFE2F);
  }
}

// A capital sigma that ends a word: a cased letter before it and none after it, case-ignorable characters
// between them passed over.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  // This walks back over case-ignorable characters to the nearest other character; at the start of
  // the text, `before` stays false.
  std::size_t k = i;
  bool before = false;
  while (k > 0) {
    const char32_t c = cps[--k];
    if (is_case_ignorable(c)) continue;
    before = is_cased(c);
    break;
  }
  if (!before) return false;
  for (std::size_t j = i + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    // The first character after the sigma that is not case-ignorable decides: a cased letter means
    // the sigma is inside a word. The end of the text counts as the end of a word.
    return !is_cased(cps[j]);
  }
  return true;
}

}  // namespace

std::string utf8_lower(std::string_view text) {
  const auto cps = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: i and COMBINING DOT ABOVE
      out += "i\xCC\x87";
    } else if (cp == 0x03A3) {
      // In "ΟΔΟΣ" the last Σ has a cased letter before it and nothing after it, so it becomes ς
      // (U+03C2). A lone "Σ" becomes σ (U+03C3).
      encode(is_final_sigma(cps, i) ? 0x03C2 : 0x03C3, out);
    } else {
      encode(simple_lower_case(cp), out);
    }
  }
  return out;
}

}  // namespace fenu::sys
