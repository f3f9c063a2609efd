/*
 * Answers letter-case questions through the C library's wide-character functions in a fixed UTF-8
 * locale, whatever the process's own locale is.
 */
#include "sys/case_map.hpp"

#include <locale.h>
#include <wctype.h>

namespace fenu::sys {
namespace {

// The C library's Unicode tables, whatever locale the process runs in.
locale_t unicode_ctype() {
  // Built once on first use; the plain C locale is used when C.UTF-8 cannot be created.
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

}  // namespace

char32_t simple_lower_case(char32_t c) {
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), unicode_ctype()));
}

// True when either mapping moves the character or the library classes it as upper or lower case.
bool has_letter_case(char32_t c) {
  const auto w = static_cast<wint_t>(c);
  return ::towlower_l(w, unicode_ctype()) != w || ::towupper_l(w, unicode_ctype()) != w ||
         ::iswupper_l(w, unicode_ctype()) || ::iswlower_l(w, unicode_ctype());
}

}  // namespace fenu::sys
