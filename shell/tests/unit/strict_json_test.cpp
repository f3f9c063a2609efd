#include <gtest/gtest.h>

#include <string>

#include "main/accounts.hpp"
#include "perf/settings.hpp"
#include "sys/strict_json.hpp"

namespace fenu {
namespace {

constexpr std::size_t kLimit = sys::strict_json::MAX_DEPTH;

// `depth` arrays or objects, one inside the other, around a null.
std::string nested(std::size_t depth, bool objects) {
  std::string text;
  text.reserve(depth * 6 + 4);
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += "null";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? '}' : ']';
  return text;
}

// Nesting under a key that both readers skip. The record itself is the first level, so a value nested
// `kLimit - 1` deep under it is the deepest that is read; one more, or half a million (about 1.2 MB, which
// ran the stack out while the tree was destroyed), makes the whole file invalid.
TEST(StrictJson, NestingPastTheLimitMakesTheFileInvalid) {
  struct Case {
    std::size_t depth;
    bool objects;
    bool read;
  } cases[] = {
      {1, false, true},          {100, true, true},      {kLimit - 1, false, true}, {kLimit - 1, true, true},
      {kLimit, false, false},    {kLimit, true, false},  {500'000, false, false},   {200'000, true, false},
  };
  for (const auto& c : cases) {
    const std::string deep = nested(c.depth, c.objects);
    const auto cfg = perf::parse_shell_settings(R"({"renderer":"cpu","x":)" + deep + "}");
    EXPECT_EQ(cfg, c.read ? std::optional(perf::Cfg{"cpu", "", false}) : std::nullopt) << c.depth;
    const auto store = parse_store(R"({"current":"a","accounts":[],"x":)" + deep + "}");
    EXPECT_EQ(store, c.read ? std::optional(Store{"a", {}}) : std::nullopt) << c.depth;
  }
  // The same limit holds for the records' own levels: an account entry is the third.
  EXPECT_TRUE(parse_store(R"({"accounts":[{"id":"1","username":"u","x":)" + nested(kLimit - 3, false) + "}]}"));
  EXPECT_FALSE(parse_store(R"({"accounts":[{"id":"1","username":"u","x":)" + nested(kLimit - 2, false) + "}]}"));
}

}  // namespace
}  // namespace fenu
