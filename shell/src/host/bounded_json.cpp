#include "host/bounded_json.hpp"

#include <cstring>

namespace fenu::host {
namespace {

// What the tree's parts take with this library and allocator, rounded up: a member's node with its key, an
// element's slot (with the array's spare capacity), a container's own block, a string value's block, and a
// long string's characters beyond the inline buffer.
constexpr std::size_t kMember = 96;
constexpr std::size_t kSlot = 24;
constexpr std::size_t kContainer = 88;
constexpr std::size_t kString = 48;
constexpr std::size_t kInline = 15;
constexpr std::size_t kBlock = 17;

}  // namespace

JsonBound measure_json(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t depth = 0;
  std::size_t cost = kSlot;
  const std::size_t budget = text.size() * MAX_JSON_TREE_FACTOR + JSON_TREE_ALLOWANCE;
  while (p < end) {
    switch (*p) {
      case '{':
      case '[':
        if (++depth > MAX_JSON_DEPTH) return JsonBound::too_deep;
        cost += kContainer;
        break;
      case '}':
      case ']':
        if (depth) --depth;
        break;
      case ',': cost += kSlot; break;
      case ':': cost += kMember; break;
      case '"': {
        const char* q = p + 1;
        for (;;) {
          const void* found = std::memchr(q, '"', static_cast<std::size_t>(end - q));
          if (!found) return JsonBound::fits;  // unterminated: the parser refuses it
          q = static_cast<const char*>(found);
          std::size_t backslashes = 0;
          for (const char* b = q; b > p + 1 && b[-1] == '\\'; --b) ++backslashes;
          if (backslashes % 2 == 0) break;
          ++q;
        }
        const auto length = static_cast<std::size_t>(q - p - 1);
        cost += kString + (length > kInline ? length + kBlock : 0);
        p = q;
        break;
      }
      default: break;
    }
    if (cost > budget) return JsonBound::too_costly;
    ++p;
  }
  return JsonBound::fits;
}

Json parse_bounded_json(std::string_view text) {
  if (measure_json(text) != JsonBound::fits) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace fenu::host
