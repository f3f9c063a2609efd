/*
 * Unit tests of the dispatcher's command table, driven through invoke_handler. Each test builds a
 * test::Call holding a request, dispatches it and reads the one answer the call recorded. The
 * first test feeds malformed arguments to keyed commands and uses the process observer to show
 * nothing was started. The second checks that command names match exactly, letter case included.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "invoke_support.hpp"
#include "main/dispatcher.hpp"
#include "sys/process.hpp"

namespace fenu {
namespace {

using host::Json;

// A call whose arguments fail is answered at once, on the dispatching thread, with the argument error
// (naming command and key), or with the command's own text where the table says so, and its body starts
// nothing: no job and no program.
TEST(DispatcherTable, BadArgumentsAnswerWithoutRunningTheBody) {
  // Counts every process start the dispatcher asks for. The counter is atomic in case a start is
  // reported from another thread, and it must still be zero when the loop ends.
  std::atomic<int> starts{0};
  sys::set_process_observer([&](const sys::ProcessCall&) { ++starts; });
  struct Case {
    const char* name;
    test::Call call;
    std::string expected;  // "" means the argument error naming `key`
    const char* key;
  };
  // The account_remember rows show the keys are checked in the order id, username, handle, and
  // only the first failure is reported. The two update_stage rows show the version header is
  // checked before the payload kind: a JSON payload without a version gets "bad version", not the
  // raw-bytes text.
  Case cases[] = {
      {"raw bytes for a keyed command", test::Call::raw("open_url", {1, 2, 3}), "", "url"},
      {"missing key", test::Call::json("open_url", Json::object()), "", "url"},
      {"wrong type", test::Call::json("open_url", Json{{"url", 5}}), "", "url"},
      {"string for a bool", test::Call::json("background_set", Json{{"enabled", "true"}}), "", "enabled"},
      {"null for a bool", test::Call::json("background_set", Json{{"enabled", nullptr}}), "", "enabled"},
      {"first failing key", test::Call::json("account_remember", Json{{"username", 1}}), "", "id"},
      {"second key", test::Call::json("account_remember", Json{{"id", "a"}, {"username", 1}}), "", "username"},
      {"optional not a string", test::Call::json("account_remember", Json{{"id", "a"}, {"username", "u"}, {"handle", 3}}), "", "handle"},
      {"switch without id", test::Call::json("account_switch", Json{{"ID", "a"}}), "", "id"},
      {"forget with a number", test::Call::json("account_forget", Json{{"id", 1}}), "", "id"},
      {"install without path", test::Call::json("update_install", Json::array()), "", "path"},
      {"perf_set without its patch", test::Call::json("perf_set", Json{{"Patch", Json::object()}}), "", "patch"},
      {"perf_set with raw bytes", test::Call::raw("perf_set", {1}), "", "patch"},
      {"JSON installer with a version",
       test::Call("update_stage", host::Payload{Json::object()}, {{"X-Version", "1.2.3"}}),
       "expected the installer as raw bytes", nullptr},
      {"JSON installer without a version", test::Call::json("update_stage", Json::object()), "bad version", nullptr},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(invoke_handler(c.call.req)) << c.name;
    const auto& a = c.call.answer();
    ASSERT_TRUE(a.has_value()) << c.name;
    // Equal thread ids show the answer was given synchronously inside invoke_handler, not posted
    // later from elsewhere.
    EXPECT_EQ(a->thread, std::this_thread::get_id()) << c.name;
    EXPECT_FALSE(a->ok) << c.name;
    ASSERT_TRUE(a->value.is_string()) << c.name;
    const auto text = a->value.get<std::string>();
    if (c.key) {
      // The detail after the last ": " is taken from the answer itself. So this pins only the part
      // argument_error builds from the command and key, not the wording of the reason.
      EXPECT_EQ(text, argument_error(c.call.req.cmd, c.key, text.substr(text.rfind(": ") + 2))) << c.name;
    } else {
      EXPECT_EQ(text, c.expected) << c.name;
    }
  }
  EXPECT_EQ(starts.load(), 0);
  // Clearing the observer stops later starts from writing into this test's local counter after it
  // is gone.
  sys::set_process_observer(nullptr);
}

TEST(DispatcherTable, EveryCommandNameIsKnownAndOnlyExactly) {
  const char* names[] = {"accounts_list", "account_remember", "account_switch", "account_add_new", "account_forget",
                         "device_label",  "perf_get",         "perf_set",       "perf_relaunch",   "background_get",
                         "background_set", "open_url",        "update_stage",   "update_install"};
  for (const char* n : names) {
    std::string upper = n;
    // Subtracting 32 turns the leading lower-case ASCII letter into its capital, so "perf_get"
    // becomes "Perf_get". A false return means such a name is not handled at all.
    upper[0] = static_cast<char>(upper[0] - 32);
    auto call = test::Call::json(upper, Json::object());
    EXPECT_FALSE(invoke_handler(call.req)) << upper;
  }
  // The keyed commands are handled and answer a raw payload with their argument error.
  for (const char* n : {"account_remember", "account_switch", "account_forget", "background_set", "open_url",
                        "update_install"}) {
    // An empty raw payload carries no keys. Each of these commands must therefore be found in the
    // table and answered with a failure, not passed over.
    auto call = test::Call::raw(n, {});
    EXPECT_TRUE(invoke_handler(call.req)) << n;
    ASSERT_TRUE(call.answer().has_value()) << n;
    EXPECT_FALSE(call.answer()->ok) << n;
  }
}

}  // namespace
}  // namespace fenu
