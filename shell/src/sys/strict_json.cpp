#include "sys/strict_json.hpp"

#include <unordered_set>

#include "sys/utf8.hpp"

namespace fenu::sys::strict_json {
namespace {

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::boolean;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::string;
    x.string = std::move(v);
    return put(std::move(x));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value x;
    x.kind = Value::Kind::object;
    return open(std::move(x));
  }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Value x;
    x.kind = Value::Kind::array;
    return open(std::move(x));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  template <class N>
  bool number(N v) {
    Value x;
    x.kind = Value::Kind::number;
    x.number = v;
    return put(std::move(x));
  }
  // Places a finished value into the innermost open container (or as the root).
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back().value;
    if (top.kind == Value::Kind::array) top.items.push_back(std::move(v));
    else top.members.emplace_back(std::move(pending_key_), std::move(v));
    return true;
  }
  // Refused before anything of the level is built, so that neither this stack nor the finished tree
  // grows past the limit.
  bool open(Value v) {
    if (stack_.size() >= MAX_DEPTH) return false;
    std::string k = std::move(pending_key_);
    stack_.push_back({std::move(v), std::move(k)});
    return true;
  }
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
      root = std::move(f.value);
      return true;
    }
    Value& top = stack_.back().value;
    if (top.kind == Value::Kind::array) top.items.push_back(std::move(f.value));
    else top.members.emplace_back(std::move(f.key), std::move(f.value));
    return true;
  }
  struct Frame {
    Value value;
    std::string key;  // the member name under which the value goes into its parent object
  };
  std::vector<Frame> stack_;
  std::string pending_key_;
};

}  // namespace

std::optional<Value> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann's lexer takes a NUL byte for the end of the input; a raw NUL is never valid JSON.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  TreeBuilder builder;
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true))
      return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::move(builder.root);
}

bool keys_unique(const std::vector<Member>& members) {
  std::unordered_set<std::string_view> seen;
  for (const auto& m : members)
    if (!seen.insert(m.first).second) return false;
  return true;
}

}  // namespace fenu::sys::strict_json
