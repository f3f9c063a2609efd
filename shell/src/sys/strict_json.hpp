#pragma once
// A strict JSON reader for the shell's own files: one value, JSON white space around it only, no
// byte-order mark, valid UTF-8, and objects that keep every member in order, repeats included, so that a
// reader can refuse a repeated key. Records are then read from this tree by the exact rules of each file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fenu::sys::strict_json {

struct Value;
using Member = std::pair<std::string, Value>;

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  nlohmann::json number;  // the number as nlohmann holds it (integer, unsigned or float)
  std::string string;
  std::vector<Value> items;     // array
  std::vector<Member> members;  // object, in document order, repeats kept

  bool is_string() const { return kind == Kind::string; }
  bool is_bool() const { return kind == Kind::boolean; }
  bool is_null() const { return kind == Kind::null; }
  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
};

// Arrays and objects nested deeper than this make the text invalid: no file of the shell's comes near it,
// and the limit keeps reading, walking and destroying the tree within a small stack.
inline constexpr std::size_t MAX_DEPTH = 512;

// Nothing when the text breaks any of the rules above.
std::optional<Value> parse(std::string_view text);

// True when no member name occurs twice among `members`.
bool keys_unique(const std::vector<Member>& members);

}  // namespace fenu::sys::strict_json
