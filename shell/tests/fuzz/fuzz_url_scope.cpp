// The HTTP client's URL scopes and the page's origin classification: the same answer every time; the
// program's own scopes let nothing through but http and https addresses (never file: or data:); a scope
// made of one pattern agrees with that pattern's own match; only the shell's origin is local.
#include <algorithm>
#include <cctype>

#include "fuzz_support.hpp"
#include "host/permissions.hpp"

namespace {

// The address as a URL parser sees its scheme: tabs and line breaks dropped, surrounding controls and
// blanks cut, lower case.
std::string normalized(std::string_view url) {
  std::string s;
  for (const char c : url)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const auto keep = s.find_first_not_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12"
                                                         "\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ", 31));
  return keep == std::string::npos ? std::string() : s.substr(keep);
}

bool starts_with_any(const std::string& s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenu::host;
  fenu::fuzz::Parts parts(data, size);
  const std::string pattern = parts.next();
  const std::string url(parts.rest());

  static const auto program = resolved_permission_set();
  static const std::vector<std::uint64_t> ids = [] {
    std::vector<std::uint64_t> v;
    for (const auto& [id, entry] : program->scopes) v.push_back(id);
    return v;
  }();
  for (const std::string_view u : {std::string_view(url), std::string_view(pattern)}) {
    const bool allowed = url_in_scope(*program, ids, u);
    FUZZ_CHECK(allowed == url_in_scope(*program, ids, u));
    if (allowed) {
      const std::string n = normalized(u);
      FUZZ_CHECK(starts_with_any(n, {"http:", "https:"}));
      FUZZ_CHECK(!starts_with_any(n, {"file:", "data:"}));
    }
  }

  ResolvedPermissions one;
  one.scopes[7] = ScopeEntry{{pattern}, {}};
  const std::uint64_t id7[] = {7};
  const bool in = url_in_scope(one, id7, url);
  FUZZ_CHECK(in == url_in_scope(one, id7, url));
  if (const auto parsed = parse_url_pattern(pattern)) {
    FUZZ_CHECK(in == url_pattern_matches(*parsed, url));
  } else {
    FUZZ_CHECK(!in);
  }
  // A pattern denied as well as allowed lets nothing through.
  one.scopes[8] = ScopeEntry{{pattern}, {pattern}};
  const std::uint64_t id8[] = {8};
  FUZZ_CHECK(!url_in_scope(one, id8, url));

  constexpr std::string_view shell = "app://localhost";
  const auto origin = classify_origin(url, shell);
  FUZZ_CHECK(origin == classify_origin(url, shell));
  if (origin == CallContext::local) {
    const std::string n = normalized(url);
    FUZZ_CHECK(n.starts_with("app:"));
  }
  FUZZ_CHECK(classify_origin("app://localhost/index.html", shell) == CallContext::local);
  return 0;
}
