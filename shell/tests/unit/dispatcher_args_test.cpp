/*
 * Checks the typed argument readers against requests built by test::Call, and checks that the
 * dispatcher leaves unknown command names without an answer. Each reader returns an expected value
 * whose error text names the command and the key.
 */
#include <gtest/gtest.h>

#include "invoke_support.hpp"
#include "main/dispatcher.hpp"

namespace fenu {
namespace {

using host::Json;

TEST(DispatcherArguments, ReadByKind) {
  // Each key holds a different JSON kind, so every reader can be tried against each; extra is
  // never read.
  const Json args = {{"s", "text"}, {"n", nullptr}, {"b", true}, {"num", 7}, {"obj", {{"a", 1}}}, {"extra", "x"}};
  auto call = test::Call::json("cmd", args);
  const auto& req = call.req;
  EXPECT_EQ(arg_string(req, "s").value(), "text");
  EXPECT_FALSE(arg_string(req, "missing").has_value());
  EXPECT_FALSE(arg_string(req, "num").has_value());
  EXPECT_FALSE(arg_string(req, "n").has_value());
  // arg_optional_string treats null and a missing key alike as no string, but a value of another
  // kind is still an error.
  EXPECT_EQ(arg_optional_string(req, "s").value(), "text");
  EXPECT_EQ(arg_optional_string(req, "n").value(), std::nullopt);
  EXPECT_EQ(arg_optional_string(req, "missing").value(), std::nullopt);
  EXPECT_FALSE(arg_optional_string(req, "b").has_value());
  EXPECT_TRUE(arg_bool(req, "b").value());
  EXPECT_FALSE(arg_bool(req, "s").has_value());
  EXPECT_FALSE(arg_bool(req, "missing").has_value());
  EXPECT_EQ(arg_json(req, "obj").value(), (Json{{"a", 1}}));
  EXPECT_EQ(arg_json(req, "n").value(), nullptr);
  EXPECT_FALSE(arg_json(req, "missing").has_value());
}

TEST(DispatcherArguments, APathHoldingANulIsRefused) {
  struct Case {
    Json value;
    bool read;
  } cases[] = {
      {"/u/update/Fenu_1.2.3_x64-setup.exe", true},
      {"", true},
      {std::string("/u/update/notes.sh\0.exe", 23), false},
      {std::string("\0", 1), false},
      {std::string("/u/update/a.exe\0", 16), false},
      {7, false},
  };
  // A NUL anywhere in the path, even as the last byte, refuses it, as does a value that is not a
  // string; the empty string is read. The refusal names the command in backticks.
  for (const auto& c : cases) {
    auto call = test::Call::json("update_install", Json{{"path", c.value}});
    const auto path = arg_path(call.req, "path");
    EXPECT_EQ(path.has_value(), c.read) << c.value.dump();
    if (path) EXPECT_EQ(*path, c.value.get<std::string>());
    else EXPECT_NE(path.error().text.find("`update_install`"), std::string::npos) << path.error().text;
  }
}

TEST(DispatcherArguments, ErrorsNameTheCommandAndTheKey) {
  auto call = test::Call::json("account_remember", Json{{"id", 5}});
  const auto err = arg_string(call.req, "id").error().text;
  EXPECT_NE(err.find("account_remember"), std::string::npos);
  EXPECT_NE(err.find("id"), std::string::npos);
  // A keyed argument read from a raw-bytes payload, and from a payload that is not an object.
  auto raw = test::Call::raw("open_url", host::RawBody{1, 2, 3});
  // A raw-bytes payload has no keys and an array payload is not an object, so keyed reads fail on
  // both.
  EXPECT_NE(arg_string(raw.req, "url").error().text.find("open_url"), std::string::npos);
  auto arr = test::Call::json("open_url", Json::array({"https://x.example"}));
  EXPECT_FALSE(arg_string(arr.req, "url").has_value());
  EXPECT_FALSE(arg_optional_string(raw.req, "handle").has_value());
}

TEST(Dispatcher, UnknownNamesAreLeftUnanswered) {
  // Names must match exactly, with letter case and without trimming; for any other name
  // invoke_handler returns false and no answer is produced.
  for (const char* name : {"", "nope", "Perf_relaunch", "perf_relaunch ", "PERF_RELAUNCH", "plugin:window|close"}) {
    auto call = test::Call::json(name, Json::object());
    EXPECT_FALSE(invoke_handler(call.req)) << name;
    EXPECT_FALSE(call.answer().has_value()) << name;
  }
}

}  // namespace
}  // namespace fenu
