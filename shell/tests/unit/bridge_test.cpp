// The page bridge without a web view: key check, origin check, access decision and routing, payload kinds,
// the one answer per call; and the data channels.
#include "host/bridge.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "host/channel.hpp"
#include "host/permissions.hpp"

namespace fenu::host {
namespace {

// The key the bridge is built with and that request() sends as X-Ipc-Key; it has 16 characters, so
// the "wrong key" case keeps that length and changes one character's case, while "key of another
// length" sends 4.
constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kOrigin = "app://localhost";

// Stands in for the built-in service that the lookup returns for "app": it logs the key of every
// call that reaches it and answers only "version", with "0.3.20".
struct FakeService : Service {
  std::string name() const override { return "app"; }
  std::expected<void, std::string> setup(const AppHandle&) override { return {}; }
  bool handle(BuiltinCall& call) override {
    // The key is logged before the operation is checked, so the tests also see calls the service
    // then declines; declining "name" is what produces the "is not available" answer for a granted
    // built-in.
    calls.push_back(call.key);
    // Fixture grants plugin:app|name to the local page but not plugin:app|exit, so a caller from
    // that page probes as {true, false}.
    if (call.may_call) may = {call.may_call("plugin:app|name"), call.may_call("plugin:app|exit")};
    if (call.operation != "version") return false;
    call.responder.resolve("0.3.20");
    return true;
  }
  std::vector<std::string> calls;
  std::vector<bool> may;  // whether the last caller may also call app|name and app|exit
};

// Grants plugin:app|version and plugin:app|name to the local context for "main", then builds the
// bridge with kKey, kOrigin, a command handler, a lookup that knows only "app", the channel table
// and a default AppHandle. The handler and lookup capture this, so a Fixture must stay where it
// was built.
struct Fixture {
  Fixture() {
    auto set = std::make_shared<ResolvedPermissions>();
    // These two keys are the only entries in allowed; "main" is the label request() gives both
    // window and webview.
    GrantEntry local{CallContext::local, "", {"main"}, {}, std::nullopt};
    set->allowed["plugin:app|version"] = {local};
    set->allowed["plugin:app|name"] = {local};
    context.permissions = set;
    bridge.emplace(BridgeConfig{&context, kKey, kOrigin,
                                [this](InvokeRequest& req) {
                                  commands.push_back(req.cmd);
                                  last = std::make_unique<InvokeRequest>(req);
                                  if (req.cmd == "known") {
                                    req.responder.resolve(Json{{"echo", *req.payload.json()}});
                                    return true;
                                  }
                                  if (req.cmd == "raw") {
                                    req.responder.resolve(req.payload.is_raw() ? req.payload.raw()->size() : -1);
                                    return true;
                                  }
                                  if (req.cmd == "throws") throw std::runtime_error("boom");
                                  return false;
                                },
                                [this](std::string_view name) -> Service* { return name == "app" ? &service : nullptr; },
                                &channels, AppHandle()});
  }

  // Builds a call that passes every check. Tests reach headers by position, so the order matters:
  // headers[0] is Origin, headers[1] is Content-Type and back() is the key.
  BridgeRequest request(std::string path, std::string body = "{}") const {
    BridgeRequest rq;
    rq.method = "POST";
    rq.path = std::move(path);
    rq.headers = {{"Origin", kOrigin}, {"Content-Type", "application/json"}, {"X-Ipc-Key", kKey}};
    rq.body.assign(body.begin(), body.end());
    rq.frame_url = "app://localhost/index.html";
    rq.window_label = rq.webview_label = "main";
    return rq;
  }

  // Handles the request and gives the replies it got (a correct bridge gives exactly one).
  std::vector<BridgeReply> call(BridgeRequest rq) const {
    std::vector<BridgeReply> replies;
    bridge->handle(std::move(rq), [&](BridgeReply r) { replies.push_back(std::move(r)); });
    return replies;
  }

  // Throws on a body that is not JSON, so it is used only where a JSON answer is expected.
  static Json json_of(const BridgeReply& r) { return Json::parse(r.body.begin(), r.body.end()); }

  AppContext context;
  FakeService service;
  ChannelTable channels;
  std::vector<std::string> commands;
  std::unique_ptr<InvokeRequest> last;
  std::optional<Bridge> bridge;
};

// Takes the headers by value and drops every header whose name matches exactly, leaving the
// caller's list untouched.
Headers without(Headers h, std::string_view name) {
  std::erase_if(h, [&](const Header& x) { return x.name == name; });
  return h;
}

// Each case starts from a valid call to "known" with {"a":1} and changes one thing; every reply,
// refusals included, must be JSON and echo kOrigin in Access-Control-Allow-Origin.
TEST(Bridge, RoutesEachCallAndAnswersItOnce) {
  struct Case {
    std::string name;
    std::function<void(BridgeRequest&)> change;
    int status;
    Json answer;
    std::vector<std::string> commands;  // what reached the command handler
    std::vector<std::string> service;   // what reached the built-in service
  };
  // An unknown command still reaches the handler, which declines it; /plugin%3Aapp%7Cversion
  // decodes to plugin:app|version and goes to the service instead; the truncated escape /a%2
  // counts as no command.
  const std::vector<Case> cases = {
      {"app command", [](BridgeRequest&) {}, 200, Json{{"echo", {{"a", 1}}}}, {"known"}, {}},
      {"unknown app command", [](BridgeRequest& r) { r.path = "/nothing"; }, 400, "command nothing not found",
       {"nothing"}, {}},
      {"percent-encoded key", [](BridgeRequest& r) { r.path = "/plugin%3Aapp%7Cversion"; }, 200, "0.3.20", {},
       {"plugin:app|version"}},
      {"granted built-in the service lacks", [](BridgeRequest& r) { r.path = "/plugin%3Aapp%7Cname"; }, 400,
       "built-in command plugin:app|name is not available", {}, {"plugin:app|name"}},
      {"no key", [](BridgeRequest& r) { r.headers = without(r.headers, "X-Ipc-Key"); }, 400,
       "the call carries no valid channel key", {}, {}},
      {"wrong key", [](BridgeRequest& r) { r.headers.back().value = "0123456789abcdeF"; }, 400,
       "the call carries no valid channel key", {}, {}},
      {"key of another length", [](BridgeRequest& r) { r.headers.back().value = "0123"; }, 400,
       "the call carries no valid channel key", {}, {}},
      {"GET", [](BridgeRequest& r) { r.method = "GET"; }, 400, "the bridge takes POST calls only", {}, {}},
      {"no command", [](BridgeRequest& r) { r.path = "/"; }, 400, "the call names no command", {}, {}},
      {"bad escape", [](BridgeRequest& r) { r.path = "/a%2"; }, 400, "the call names no command", {}, {}},
      {"invalid JSON", [](BridgeRequest& r) { r.body = {'{', 'x'}; }, 400, "the arguments of known are not valid JSON",
       {}, {}},
      {"fault in a command", [](BridgeRequest& r) { r.path = "/throws"; }, 400, "command throws failed: boom",
       {"throws"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Fixture per case, so both call logs start empty.
    Fixture f;
    auto rq = f.request("/known", R"({"a":1})");
    c.change(rq);
    auto replies = f.call(std::move(rq));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].content_type, "application/json");
    EXPECT_EQ(Fixture::json_of(replies[0]), c.answer);
    EXPECT_EQ(f.commands, c.commands);
    EXPECT_EQ(f.service.calls, c.service);
    EXPECT_EQ(find_header(replies[0].headers, "Access-Control-Allow-Origin").value_or(""), kOrigin);
  }
}

// Each case replaces the Origin header with its own, or none, and sets its frame URL; the
// look-alike host shows that a name merely beginning with the shell's host is not accepted.
TEST(Bridge, RefusesCallsFromPagesOffTheShellsOrigin) {
  struct Case {
    std::string name;
    std::optional<std::string> origin;  // nothing: no Origin header
    std::string frame_url;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"remote origin", "http://127.0.0.1:8080", "app://localhost/index.html", "/known"},
      {"remote page", kOrigin, "https://example.com/", "/known"},
      {"opaque origin", "null", "app://localhost/index.html", "/known"},
      {"no origin", std::nullopt, "app://localhost/index.html", "/known"},
      {"look-alike host", "app://localhost.example", "app://localhost.example/", "/known"},
      {"built-in from a remote page", "https://example.com", "https://example.com/", "/plugin%3Aapp%7Cversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto rq = f.request(c.path);
    rq.headers = without(rq.headers, "Origin");
    if (c.origin) rq.headers.push_back({"Origin", *c.origin});
    rq.frame_url = c.frame_url;
    auto replies = f.call(std::move(rq));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400);
    EXPECT_TRUE(Fixture::json_of(replies[0]).is_string());
    EXPECT_TRUE(f.commands.empty());
    EXPECT_TRUE(f.service.calls.empty());
  }
}

TEST(Bridge, DecidesOnTheHeadBeforeItLooksAtTheBody) {
  // Each head is refused; the body would not even parse, yet the answer is the refusal, and nothing runs.
  struct Case {
    std::string name;
    std::function<void(BridgeRequest&)> change;
    std::string answer;
  };
  // The origin and frame-URL cases come back as the same permission refusal as a built-in outside
  // the set, not as an error of their own.
  const std::vector<Case> cases = {
      {"no key", [](BridgeRequest& r) { r.headers = without(r.headers, "X-Ipc-Key"); },
       "the call carries no valid channel key"},
      {"GET", [](BridgeRequest& r) { r.method = "GET"; }, "the bridge takes POST calls only"},
      {"no command", [](BridgeRequest& r) { r.path = "/"; }, "the call names no command"},
      {"remote origin", [](BridgeRequest& r) { r.headers[0].value = "http://127.0.0.1:8080"; },
       "known not allowed: the page's permission set does not grant it"},
      {"remote page", [](BridgeRequest& r) { r.frame_url = "http://127.0.0.1:8080/"; },
       "known not allowed: the page's permission set does not grant it"},
      {"opaque origin", [](BridgeRequest& r) { r.headers[0].value = "null"; },
       "known not allowed: the page's permission set does not grant it"},
      {"built-in outside the set", [](BridgeRequest& r) { r.path = "/plugin%3Aapp%7Cexit"; },
       "plugin:app|exit not allowed: the page's permission set does not grant it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto rq = f.request("/known", "{not json");
    c.change(rq);
    // rq is passed by copy, so it is still whole for the admit check below.
    auto replies = f.call(rq);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400);
    EXPECT_EQ(Fixture::json_of(replies[0]), c.answer);
    EXPECT_TRUE(f.commands.empty());
    EXPECT_TRUE(f.service.calls.empty());

    // The same head alone: answered at once, no call left waiting for a body.
    std::vector<BridgeReply> early;
    rq.body.clear();
    // For a refused head, admit returns an empty result and has already given its one answer
    // through the callback.
    EXPECT_FALSE(f.bridge->admit(std::move(rq), [&](BridgeReply r) { early.push_back(std::move(r)); }));
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(Fixture::json_of(early[0]), c.answer);
  }
}

TEST(Bridge, BoundsJsonArgumentsButNotRawBytes) {
  // A JSON string of exactly `size` bytes.
  auto json_of_size = [](std::size_t size) {
    std::string text(size, 'a');
    // With both ends quoted the text is valid JSON, so only the size decides whether the call gets
    // through; the bound is inclusive.
    text.front() = text.back() = '"';
    return text;
  };
  struct Case {
    std::string name;
    std::string type;
    std::size_t size;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"JSON at the bound", "application/json", MAX_JSON_BODY, true},
      {"JSON one byte above", "application/json", MAX_JSON_BODY + 1, false},
      {"raw bytes above the JSON bound", "application/octet-stream", MAX_JSON_BODY + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto rq = f.request(c.type == "application/json" ? "/known" : "/raw", json_of_size(c.size));
    // headers[1] is Content-Type; only "/raw" reads a raw payload, so the raw case calls it.
    rq.headers[1].value = c.type;
    auto replies = f.call(std::move(rq));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(f.commands.size(), c.reaches ? 1u : 0u);
    EXPECT_EQ(replies[0].status, c.reaches ? 200 : 400);
    if (!c.reaches) {
      EXPECT_EQ(Fixture::json_of(replies[0]), "the arguments of known are larger than 16 MiB");
    }
  }

  // What a carrier is told to read, and what it may do with a call it reads no further.
  Fixture f;
  std::vector<BridgeReply> replies;
  auto sink = [&](BridgeReply r) { replies.push_back(std::move(r)); };
  // admit sees only the head, so the empty body does not matter; the handle tells the carrier how
  // much body to read.
  auto json = f.bridge->admit(f.request("/known", ""), sink);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->body_limit(), MAX_JSON_BODY);
  // The handle is moved from and gives the size refusal itself.
  std::move(*json).refuse_too_large();
  auto raw_rq = f.request("/raw", "");
  raw_rq.headers[1].value = "application/octet-stream";
  auto raw = f.bridge->admit(std::move(raw_rq), sink);
  ASSERT_TRUE(raw);
  // SIZE_MAX: raw bodies have no bound of their own.
  EXPECT_EQ(raw->body_limit(), SIZE_MAX);
  { auto dropped = std::move(*raw); }  // a carrier that could not read the body
  // Each handle answered once, even the one dropped unfinished, and neither call reached the
  // handler.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Fixture::json_of(replies[0]), "the arguments of known are larger than 16 MiB");
  EXPECT_EQ(Fixture::json_of(replies[1]), "the body of the call to raw could not be read");
  EXPECT_TRUE(f.commands.empty());
}

TEST(Bridge, HandsTheCallItsPayloadAndHeadersButNotTheKey) {
  Fixture f;
  auto rq = f.request("/raw");
  rq.headers[1].value = "application/octet-stream";
  rq.headers.push_back({"x-version", "1.2.3"});
  // 3 × 1024 × 1024 + 5 = 3145733 bytes; the "raw" handler answers that size, so every byte
  // arrived, while last shows labels and ordinary headers pass through and the key header does
  // not.
  rq.body = RawBody(3 * 1024 * 1024 + 5, 0x5a);
  auto replies = f.call(std::move(rq));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Fixture::json_of(replies[0]), 3 * 1024 * 1024 + 5);
  ASSERT_TRUE(f.last);
  EXPECT_EQ(f.last->window_label, "main");
  EXPECT_EQ(find_header(f.last->headers, "x-version").value_or(""), "1.2.3");
  EXPECT_FALSE(find_header(f.last->headers, "x-ipc-key"));

  // An empty JSON body is null, not an error.
  Fixture g;
  auto replies2 = g.call(g.request("/known", ""));
  ASSERT_EQ(replies2.size(), 1u);
  EXPECT_EQ(Fixture::json_of(replies2[0]), (Json{{"echo", nullptr}}));
}

TEST(Bridge, TellsAServiceWhatElseItsCallerMayCall) {
  Fixture f;
  // version is granted, so the call reaches the service, whose probe records name as allowed and
  // exit as not.
  ASSERT_EQ(f.call(f.request("/plugin%3Aapp%7Cversion")).size(), 1u);
  EXPECT_EQ(f.service.may, (std::vector<bool>{true, false}));
}

// The preflight carries neither key nor body, yet is answered with 204, the requested headers
// echoed back and POST as the only method.
TEST(Bridge, AnswersThePreflightWithoutRunningAnything) {
  Fixture f;
  auto rq = f.request("/known");
  rq.method = "OPTIONS";
  rq.headers = {{"Origin", kOrigin}, {"Access-Control-Request-Headers", "content-type,x-ipc-key,x-version"}};
  auto replies = f.call(std::move(rq));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 204);
  EXPECT_EQ(find_header(replies[0].headers, "access-control-allow-headers").value_or(""),
            "content-type,x-ipc-key,x-version");
  EXPECT_EQ(find_header(replies[0].headers, "Access-Control-Allow-Methods").value_or(""), "POST");
  EXPECT_TRUE(f.commands.empty());
}

// Two sends queue {1, 2, 3} and {4}; the fetch names the channel by id and gets both joined in one
// raw reply. A remote page is not refused: after close it gets null, the end of the stream.
TEST(Bridge, ChannelReadsAreNeverRefusedAndAnswerRawBytes) {
  Fixture f;
  auto channel = f.channels.open();
  channel->send({1, 2, 3});
  channel->send({4});
  const std::string args = R"({"id":)" + std::to_string(channel->id()) + "}";
  for (const char* origin : {kOrigin, "https://example.com"}) {
    SCOPED_TRACE(origin);
    auto rq = f.request("/plugin%3A__channel%7Cfetch", args);
    rq.headers[0].value = origin;
    rq.frame_url = std::string(origin) + "/";
    // Compares contents; comparing the two const char* directly would compare addresses.
    if (origin == std::string(kOrigin)) {
      auto replies = f.call(std::move(rq));
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].status, 200);
      EXPECT_EQ(replies[0].content_type, "application/octet-stream");
      EXPECT_EQ(replies[0].body, (RawBody{1, 2, 3, 4}));
    } else {
      channel->close();
      auto replies = f.call(std::move(rq));
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(Fixture::json_of(replies[0]), nullptr);
    }
  }
}

// The key holds a quote and a closing script tag; it must appear as an escaped JSON string
// literal, beside __FENU__ and with no eval call.
TEST(Bridge, CoreScriptCarriesTheKeyAsData) {
  const std::string script = core_api_script("ab\"</script>cd");
  EXPECT_NE(script.find(R"("ab\"</script>cd")"), std::string::npos);
  EXPECT_NE(script.find("__FENU__"), std::string::npos);
  EXPECT_EQ(script.find("eval("), std::string::npos);
}

// What a channel pull answered.
struct Pulled {
  std::optional<bool> ok;
  Json value;
  std::optional<RawBody> bytes;
};
struct PullSink : Responder::Sink {
  explicit PullSink(Pulled& p) : p(p) {}
  void answer(bool ok, Json v) override { p.ok = ok, p.value = std::move(v); }
  void answer_bytes(RawBody b) override { p.ok = true, p.bytes = std::move(b); }
  Pulled& p;
};

TEST(Channels, DeliverInOrderThenTheEndOrTheError) {
  ChannelTable table;
  // The Pulled lives on the heap so the sink's reference stays valid after return, for pulls
  // answered later.
  auto pull = [&](std::uint64_t id) {
    auto p = std::make_unique<Pulled>();
    table.pull(id, Responder(std::make_shared<PullSink>(*p)));
    return p;
  };

  auto a = table.open();
  auto waiting = pull(a->id());  // nothing yet: the pull waits
  EXPECT_FALSE(waiting->ok);
  // This send answers the waiting pull instead of queueing.
  a->send({1});
  ASSERT_TRUE(waiting->bytes);
  EXPECT_EQ(*waiting->bytes, RawBody{1});
  a->send({2, 3});
  a->send({});  // empty chunks are no data
  a->send({4});
  a->close();
  a->send({9});  // after the end: ignored
  // {2, 3}, an empty chunk and {4} were queued before close; one pull joins them into {2, 3, 4},
  // and the {9} sent after close is absent.
  auto rest = pull(a->id());
  EXPECT_EQ(rest->bytes, (RawBody{2, 3, 4}));
  // With the queue empty after close, a pull gets ok with null and no bytes: the end.
  auto end = pull(a->id());
  EXPECT_EQ(end->ok, true);
  EXPECT_EQ(end->value, nullptr);
  EXPECT_FALSE(end->bytes);
  // A pull after the end fails, and the writer's abandoned() turns true.
  auto gone = pull(a->id());
  EXPECT_EQ(gone->ok, false);
  EXPECT_TRUE(a->abandoned());

  // A failure comes after the data queued before it.
  auto b = table.open();
  EXPECT_NE(a->id(), b->id());
  b->send({7});
  // fail queues behind {7}: the first pull gets the byte, the next ok=false with the message as
  // value.
  b->fail("reset by peer");
  EXPECT_EQ(pull(b->id())->bytes, RawBody{7});
  auto failed = pull(b->id());
  EXPECT_EQ(failed->ok, false);
  EXPECT_EQ(failed->value, "reset by peer");

  // One pull answers at most the chunk limit.
  auto c = table.open();
  c->send(RawBody(ChannelTable::MAX_CHUNK, 1));
  c->send(RawBody(10, 2));
  // A full MAX_CHUNK chunk fills one pull, so the 10-byte chunk comes in the next.
  EXPECT_EQ(pull(c->id())->bytes->size(), ChannelTable::MAX_CHUNK);
  EXPECT_EQ(pull(c->id())->bytes->size(), 10u);

  // A dropped channel ends its waiting pull and tells the writer.
  auto d = table.open();
  auto w = pull(d->id());
  // drop answers the waiting pull with ok=true and marks the writer abandoned.
  table.drop(d->id());
  EXPECT_EQ(w->ok, true);
  EXPECT_TRUE(d->abandoned());
}

TEST(Channels, WritersOnOtherThreadsLoseNothing) {
  ChannelTable table;
  auto ch = table.open();
  // Four threads each send 500 chunks of 3 bytes filled with their own index, 6000 bytes in all;
  // per[b] must reach 1500 for each index b, so no chunk is lost or doubled.
  constexpr int kThreads = 4, kChunks = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kChunks; ++i) ch->send(RawBody(3, static_cast<std::uint8_t>(t)));
    });
  std::size_t total = 0;
  std::vector<std::size_t> per(kThreads);
  // Whichever thread answers sets the promise; a JSON answer (end or failure) yields an empty
  // body, which the assertion below rejects.
  struct Waiter : Responder::Sink {
    std::promise<RawBody> bytes;
    void answer(bool, Json) override { bytes.set_value({}); }
    void answer_bytes(RawBody b) override { bytes.set_value(std::move(b)); }
  };
  while (total < std::size_t{kThreads} * kChunks * 3) {
    auto waiter = std::make_shared<Waiter>();
    auto got = waiter->bytes.get_future();
    table.pull(ch->id(), Responder(waiter));
    const RawBody chunk = got.get();
    ASSERT_FALSE(chunk.empty());
    total += chunk.size();
    for (auto b : chunk) ++per[b];
  }
  for (auto& w : writers) w.join();
  for (auto n : per) EXPECT_EQ(n, std::size_t{kChunks} * 3);
}

}  // namespace
}  // namespace fenu::host

#include "host/runtime.hpp"

namespace fenu::host {
namespace {

// Tokens are split on any whitespace, tab and newline included, and only a whole token counts:
// --disable-gpu-compositing and x--disable-gpu do not, and an empty string has no tokens.
TEST(RendererFlags, DisableGpuCountsOnlyAsAWholeToken) {
  const std::pair<const char*, bool> cases[] = {
      {"--disable-gpu --disable-gpu-compositing", true},
      {"--user-flag  --disable-gpu", true},
      {"\t--disable-gpu\n", true},
      {"--disable-gpu-compositing", false},
      {"--ignore-gpu-blocklist --enable-gpu-rasterization", false},
      {"x--disable-gpu", false},
      {"", false},
  };
  for (const auto& [flags, expected] : cases) EXPECT_EQ(has_flag(flags, "--disable-gpu"), expected) << flags;
}

}  // namespace
}  // namespace fenu::host
