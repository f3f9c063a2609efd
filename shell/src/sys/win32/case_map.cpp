/*
 * Answers per-character case questions on Windows by asking LCMapStringEx for the invariant
 * locale's mapping of one code point at a time, passed as UTF-16.
 */
#include "sys/case_map.hpp"

#include <windows.h>

#include <string>

namespace fenu::sys {
namespace {

std::wstring utf16(char32_t c) {
  if (c < 0x10000) return std::wstring(1, static_cast<wchar_t>(c));
  // U+1F600 minus 0x10000 is 0xF600, which splits into D83D and DE00.
  c -= 0x10000;
  return {static_cast<wchar_t>(0xD800 + (c >> 10)), static_cast<wchar_t>(0xDC00 + (c & 0x3FF))};
}

// The invariant locale's mapping of one character; the character itself when the mapping is not one
// character.
char32_t mapped(char32_t c, DWORD flag) {
  const std::wstring in = utf16(c);
  wchar_t out[4] = {};
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flag, in.data(), static_cast<int>(in.size()), out, 4, nullptr,
                              nullptr, 0);
  if (n == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  // A failed call (n is 0), a result of several characters or a lone surrogate all leave the
  // character unchanged.
  return c;
}

}  // namespace

char32_t simple_lower_case(char32_t c) { return mapped(c, LCMAP_LOWERCASE); }

// A character has letter case when either mapping changes it.
bool has_letter_case(char32_t c) { return mapped(c, LCMAP_LOWERCASE) != c || mapped(c, LCMAP_UPPERCASE) != c; }

}  // namespace fenu::sys
