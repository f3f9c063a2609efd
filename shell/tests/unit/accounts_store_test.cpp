/*
 * Tests the accounts store: which texts parse_store accepts in object and array forms, the exact
 * compact bytes serialize_store writes and their round trip through parse_store, and how
 * stash_current_cookies copies a cookie jar into the store. PrintTo makes gtest show a failing
 * Store as its serialized text.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "main/accounts.hpp"

namespace fenu {

void PrintTo(const Store& store, std::ostream* os) { *os << serialize_store(store); }

namespace {

// Builds a Saved from positional fields, with handle and avatar absent and cookies empty by
// default. This matches what parsing yields when those fields are missing, or when handle or
// avatar is null.
Saved account(std::string id, std::string username, std::optional<std::string> handle = std::nullopt,
              std::optional<std::string> avatar = std::nullopt, std::string cookies = "") {
  return Saved{std::move(id), std::move(username), std::move(handle), std::move(avatar), std::move(cookies)};
}

// An object may give its keys in any order and unknown keys are skipped. An array gives current
// and then accounts, and each account may be an array in field order or an object. A third
// top-level element, an account array shorter than two or longer than five, a repeated known key,
// a wrong type or a null cookies field make the whole text a breach. So do a leading byte-order
// mark, empty or trailing text, a form feed around the value and an invalid UTF-8 byte.
TEST(AccountsStore, ReadingRules) {
  const Store empty;
  struct Case {
    std::string text;
    std::optional<Store> expected;  // nothing: a breach, so the file counts as the empty store
  } cases[] = {
      {R"({"current":null,"accounts":[]})", empty},
      {" \t\r\n{}\n\r\t ", empty},
      {R"({"current":"a","accounts":[],"extra":{"deep":[1,{"x":null},"s"]}})", Store{"a", {}}},
      {R"({"accounts":[["1","ann"]]})", Store{std::nullopt, {account("1", "ann")}}},
      {R"({"accounts":[{"cookies":"[]","avatar":"av","handle":"h","username":"u","id":"7","more":{}}]})",
       Store{std::nullopt, {account("7", "u", "h", "av", "[]")}}},
      {R"({"accounts":[{"id":"1","username":"ann","handle":null,"avatar":null}]})",
       Store{std::nullopt, {account("1", "ann")}}},
      {R"({"Current":"a","x":1,"x":2})", empty},  // unknown keys, repeated or not, are skipped
      // Array forms, with trailing defaults left out.
      {"[]", empty},
      {R"([null])", empty},
      {R"(["a"])", Store{"a", {}}},
      {R"(["a",[["1","u",null,"av","jar"],{"id":"2","username":"v"}]])",
       Store{"a", {account("1", "u", std::nullopt, "av", "jar"), account("2", "v")}}},
      {R"(["a",[],null])", std::nullopt},
      {R"([null,[["1"]]])", std::nullopt},
      {R"([null,[["1","u",null,null,"c",5]]])", std::nullopt},
      {R"([null,[[]]])", std::nullopt},
      // Repeated known keys.
      {R"({"current":"a","current":"b","accounts":[]})", std::nullopt},
      {R"({"accounts":[],"accounts":[]})", std::nullopt},
      {R"({"accounts":[{"id":"1","username":"u","id":"2"}]})", std::nullopt},
      // Missing required fields: one bad entry loses the whole file.
      {R"({"accounts":[{"id":"1","username":"ann"},{"id":"2"}]})", std::nullopt},
      {R"({"accounts":[{"username":"ann"}]})", std::nullopt},
      // Types.
      {R"({"accounts":[{"id":"1","username":"ann","cookies":null}]})", std::nullopt},
      {R"({"accounts":[{"id":null,"username":"ann"}]})", std::nullopt},
      {R"({"accounts":[{"id":"1","username":null}]})", std::nullopt},
      {R"({"accounts":[{"id":"1","username":"u","handle":7}]})", std::nullopt},
      {R"({"accounts":[{"id":"1","username":"u","avatar":false}]})", std::nullopt},
      {R"({"accounts":null})", std::nullopt},
      {R"({"accounts":{}})", std::nullopt},
      {R"({"accounts":[["1","u"],7]})", std::nullopt},
      {R"({"current":5})", std::nullopt},
      {R"({"current":["a"]})", std::nullopt},
      {"null", std::nullopt},
      {R"("a")", std::nullopt},
      // The text around the value.
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"", std::nullopt},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {"{}\f", std::nullopt},
      {R"({"current":"a",})", std::nullopt},
      {"{\"current\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_store(c.text), c.expected) << c.text;
}

TEST(AccountsStore, WritesCompactEscapedBytes) {
  struct Case {
    Store store;
    std::string bytes;
  } cases[] = {
      {Store{}, R"({"current":null,"accounts":[]})"},
      {Store{"7", {account("7", "ann", std::nullopt, std::nullopt, "[]")}},
       R"({"current":"7","accounts":[{"id":"7","username":"ann","handle":null,"avatar":null,"cookies":"[]"}]})"},
      {Store{"q\"b\\", {account("q\"b\\", "a\"b\\c", "h/1", "é日😀", "")}},
       "{\"current\":\"q\\\"b\\\\\",\"accounts\":[{\"id\":\"q\\\"b\\\\\",\"username\":\"a\\\"b\\\\c\","
       "\"handle\":\"h/1\",\"avatar\":\"é日😀\",\"cookies\":\"\"}]}"},
      {Store{std::nullopt, {account("1", std::string("\b\t\n\f\r\x01\x0b\x1f\x7f", 9))}},
       "{\"current\":null,\"accounts\":[{\"id\":\"1\",\"username\":\"\\b\\t\\n\\f\\r\\u0001\\u000b\\u001f\x7f\","
       "\"handle\":null,\"avatar\":null,\"cookies\":\"\"}]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_store(c.store), c.bytes);
    // Each written form must parse back to the same store, so the writer and the reader agree.
    EXPECT_EQ(parse_store(c.bytes), c.store) << c.bytes;
  }
  // The empty store is exactly 30 bytes: {"current":null,"accounts":[]}.
  EXPECT_EQ(serialize_store(Store{}).size(), 30u);
}

// The base store holds two entries with the current id "a", and only the first gets the jar. The
// jar is stored as given, surrounding white space included. A jar that is empty or all white space
// (ASCII or Unicode) changes nothing, while a zero-width space counts as content. Nothing changes
// when current is unset or matches no saved id.
TEST(AccountsStore, StashCopiesOnlyANonBlankJarIntoTheFirstCurrentEntry) {
  const Store base{"a", {account("a", "first", std::nullopt, std::nullopt, "old1"), account("b", "other"),
                         account("a", "second", std::nullopt, std::nullopt, "old2")}};
  // Expected result: base with only the first entry's cookies replaced.
  auto with_first = [&](std::string cookies) {
    Store s = base;
    s.accounts[0].cookies = std::move(cookies);
    return s;
  };
  Store no_current = base;
  no_current.current.reset();
  Store unsaved_current = base;
  unsaved_current.current = "zz";
  struct Case {
    Store store;
    std::string jar;
    Store expected;
  } cases[] = {
      {base, " [1] \n", with_first(" [1] \n")},
      {base, "", base},
      {base, " \n\t\r\v\f", base},
      {base, "\u3000\u00a0\u2028\u0085", base},  // Unicode white space only
      {base, "\u200b", with_first("\u200b")},      // a zero-width space is not white space
      {no_current, "[1]", no_current},
      {unsaved_current, "[1]", unsaved_current},
  };
  for (auto& c : cases) {
    stash_current_cookies(c.store, c.jar);
    EXPECT_EQ(c.store, c.expected) << c.jar;
  }
}

}  // namespace
}  // namespace fenu
