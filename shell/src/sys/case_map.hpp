#pragma once
// The platform's Unicode letter-case tables, one character at a time (used by utf8_lower).
namespace fenu::sys {

// The character's simple lower-case mapping (itself when it has none).
char32_t simple_lower_case(char32_t c);
// Whether the character has letter case: an upper-case or lower-case form other than itself.
bool has_letter_case(char32_t c);

}  // namespace fenu::sys
