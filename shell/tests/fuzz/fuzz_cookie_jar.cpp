// The cookie jar's file form and its order of use: whatever text is read, the records kept survive a write
// and a read unchanged, the bounds keep no more than they allow, and the order loses no cookie.
#include <algorithm>
#include <set>

#include "fuzz_support.hpp"
#include "host/cookie_jar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenu::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = jar_lines_from_json(text);
  if (!lines) return 0;
  FUZZ_CHECK(jar_lines_from_json(jar_json_from_lines(*lines)) == *lines);
  const auto keep = within_bounds(*lines);
  FUZZ_CHECK(keep.size() == lines->size());
  FUZZ_CHECK(static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)) <= MAX_COOKIES);
  CookieUse use;
  use.loaded(*lines);
  use.sent("example.com", text.substr(0, 200));
  const auto ordered = use.order(*lines);
  FUZZ_CHECK(std::multiset<std::string>(ordered.begin(), ordered.end()) ==
             std::multiset<std::string>(lines->begin(), lines->end()));
  return 0;
}
