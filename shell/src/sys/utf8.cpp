/*
 * Validates, repairs, counts and cuts UTF-8 byte strings. sequence_length holds all the decoding
 * rules: it accepts shortest forms only, no surrogates and nothing above U+10FFFF. is_valid_utf8
 * and utf8_lossy walk the text with it. utf8_length and utf8_prefix trust their input and only
 * tell lead bytes from continuation bytes.
 */
#include "sys/utf8.hpp"

namespace fenu::sys {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there do not start one.
// `valid_prefix` receives how many bytes form a maximal valid prefix (for U+FFFD replacement).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  valid_prefix = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // lo and hi bound only the first continuation byte; for example E0 must be followed by A0..BF,
  // so the overlong E0 80 80 is refused.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text fails, and valid_prefix still covers what was
    // checked: E2 82 at the end gives 0 with prefix 2.
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    valid_prefix = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t prefix;
    const std::size_t n = sequence_length(text, i, prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t prefix;
    const std::size_t n = sequence_length(bytes, i, prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // At least one byte is skipped, so the loop always advances; a trailing E2 82 becomes a
      // single U+FFFD.
      i += prefix;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character; each other byte starts one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // For "aé" (61 C3 A9) and count 1, the lead byte C3 is reached with seen 1, so the result is
      // "a".
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace fenu::sys
