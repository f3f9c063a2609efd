// The strict reader of accounts.json: an accepted text gives a whole store that the writer writes back to a
// text read as the same store; a store made of the input's parts survives a write and a read.
#include "fuzz_support.hpp"
#include "main/accounts.hpp"
#include "sys/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenu;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto store = parse_store(text);
  FUZZ_CHECK(store == parse_store(text));
  if (store) {
    const auto again = parse_store(serialize_store(*store));
    FUZZ_CHECK(again && *again == *store);
  }
  // Parts: current, then per account id, username, handle, avatar, cookies; a part starting with 0x01
  // stands for an absent value.
  fuzz::Parts parts(data, size);
  auto optional_part = [&]() -> std::optional<std::string> {
    std::string p = parts.next();
    if (!p.empty() && p[0] == '\x01') return std::nullopt;
    return sys::utf8_lossy(p);
  };
  Store made;
  made.current = optional_part();
  while (!parts.empty() && made.accounts.size() < 8) {
    Saved s;
    s.id = sys::utf8_lossy(parts.next());
    s.username = sys::utf8_lossy(parts.next());
    s.handle = optional_part();
    s.avatar = optional_part();
    s.cookies = sys::utf8_lossy(parts.next());
    made.accounts.push_back(std::move(s));
  }
  const auto back = parse_store(serialize_store(made));
  FUZZ_CHECK(back && *back == made);
  return 0;
}
