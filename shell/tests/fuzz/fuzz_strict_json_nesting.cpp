// The strict reader's nesting: the input, and texts nested far past the limit that a short input spells
// out, are read without running the stack out; an accepted tree is never deeper than the limit, and arrays
// and objects nested one inside the other are accepted exactly when they stay within it.
#include <algorithm>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "sys/strict_json.hpp"

namespace {

namespace sj = fenu::sys::strict_json;

// The number of nested arrays and objects on the deepest road, counted without recursion.
std::size_t depth_of(const sj::Value& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const sj::Value*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    const auto [v, above] = todo.back();
    todo.pop_back();
    if (!v->is_array() && !v->is_object()) {
      deepest = std::max(deepest, above);
      continue;
    }
    deepest = std::max(deepest, above + 1);
    for (const auto& item : v->items) todo.push_back({&item, above + 1});
    for (const auto& member : v->members) todo.push_back({&member.second, above + 1});
  }
  return deepest;
}

void read_any(std::string_view text) {
  const auto v = sj::parse(text);
  if (v) FUZZ_CHECK(depth_of(*v) <= sj::MAX_DEPTH);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_any(input);
  if (size < 2) return 0;
  const std::size_t number = (std::size_t{data[0]} << 8) | data[1];

  // Arrays and objects around the limit, the kind of each level taken from the input's bits.
  const std::size_t depth = number % (2 * sj::MAX_DEPTH + 80);
  std::string text, closing;
  for (std::size_t i = 0; i < depth; ++i) {
    const bool object = size > 2 && (data[2 + i % (size - 2)] & 1);
    text += object ? "{\"k\":" : "[";
    closing += object ? '}' : ']';
  }
  text += "null";
  text.append(closing.rbegin(), closing.rend());
  const auto nested = sj::parse(text);
  FUZZ_CHECK(nested.has_value() == (depth <= sj::MAX_DEPTH));
  if (nested) FUZZ_CHECK(depth_of(*nested) == depth);

  // An opening piece repeated up to some hundred thousand times, a middle, and a closing piece repeated as
  // often: the input's parts after its first two bytes.
  fenu::fuzz::Parts parts(data + 2, size - 2);
  const std::string open = parts.next(), middle = parts.next(), close = parts.next();
  const std::size_t unit = std::max<std::size_t>(1, open.size() + close.size());
  const std::size_t times = std::min(number * 4, std::size_t{600'000} / unit);
  std::string big;
  big.reserve(times * unit + middle.size());
  for (std::size_t i = 0; i < times; ++i) big += open;
  big += middle;
  for (std::size_t i = 0; i < times; ++i) big += close;
  read_any(big);
  return 0;
}
