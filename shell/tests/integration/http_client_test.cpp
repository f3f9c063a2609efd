#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "host/http_client.hpp"
#include "support/held_server.hpp"
#include "kill_loop.hpp"
#include "main/accounts.hpp"
#include "support/loopback_server.hpp"
#include "test_support.hpp"

namespace fenu::host {
namespace {

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

std::string read_all(HttpClient& c, std::uint64_t rid) {
  std::string out;
  while (true) {
    auto chunk = c.read_body(rid);
    EXPECT_TRUE(chunk.has_value()) << chunk.error();
    if (!chunk || chunk->empty()) return out;
    out += text(*chunk);
  }
}

FetchRequest get(std::string url) {
  FetchRequest r;
  r.url = std::move(url);
  return r;
}

// The head of a request sent without waiting, to be waited for (a minute at most: only a hang takes that).
std::future<std::string> send_later(HttpClient& client, std::uint64_t rid) {
  auto promise = std::make_shared<std::promise<std::string>>();
  client.send_async(rid, [promise](std::expected<FetchResponse, std::string> head) {
    promise->set_value(head ? std::to_string(head->status) : head.error());
  });
  return promise->get_future();
}
constexpr auto kHang = std::chrono::seconds(60);


class HttpClientTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::LoopbackServer server;
  std::filesystem::path jar = dir.path() / "data" / ".cookies";
};

TEST_F(HttpClientTest, RequestWithMethodHeadersAndBody) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  FetchRequest req;
  req.method = "PUT";
  req.url = server.url("/echo?q=1");
  req.headers = {{"X-Custom", "value 1"}, {"Content-Type", "text/plain"}};
  req.body = {'h', 'e', 'l', 'l', 'o'};
  req.has_body = true;
  const auto rid = client.create(req);
  auto res = client.send(rid);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->status_text, "OK");
  EXPECT_EQ(res->url, server.url("/echo?q=1"));
  bool saw = false;
  for (auto& [k, v] : res->headers) saw = saw || (k == "x-test" && v == "yes");
  EXPECT_TRUE(saw);
  auto echo = nlohmann::json::parse(read_all(client, rid));
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["body"], "hello");
  EXPECT_EQ(echo["headers"]["x-custom"], "value 1");
}

TEST_F(HttpClientTest, LargeBodyArrivesInChunksAndConnectionsAreReused) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  const std::size_t size = 64u << 20;
  const auto rid = client.create(get(server.url("/big?size=" + std::to_string(size))));
  ASSERT_TRUE(client.send(rid).has_value());
  std::size_t got = 0, chunks = 0;
  bool pattern_ok = true;
  while (true) {
    auto chunk = client.read_body(rid);
    ASSERT_TRUE(chunk.has_value());
    if (chunk->empty()) break;
    for (std::size_t i = 0; i < chunk->size(); i += 4099) pattern_ok = pattern_ok && (*chunk)[i] == ((got + i) & 0xFF);
    got += chunk->size();
    ++chunks;
  }
  EXPECT_EQ(got, size);
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(pattern_ok);
  // Two requests in a row to one host share a connection.
  std::string first, second;
  for (auto* out : {&first, &second}) {
    const auto r = client.create(get(server.url("/echo")));
    ASSERT_TRUE(client.send(r).has_value());
    *out = nlohmann::json::parse(read_all(client, r))["connection"].dump();
  }
  EXPECT_EQ(first, second);
}

TEST_F(HttpClientTest, CancelTheRequestOrItsBody) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  // Cancelled before it was sent.
  auto early = client.create(get(server.url("/echo")));
  client.cancel(early);
  EXPECT_EQ(client.send(early).error(), "request cancelled");
  // Cancelled while the server holds it.
  test::HeldServer held(1);
  auto slow = client.create(get(held.url(0, "/held")));
  auto res = send_later(client, slow);
  ASSERT_TRUE(held.wait_for("/held"));
  client.cancel(slow);
  ASSERT_EQ(res.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(res.get(), "request cancelled");
  // The body cancelled half-way: the request is forgotten.
  auto stream = client.create(get(server.url("/stream?chunks=100")));
  ASSERT_TRUE(client.send(stream).has_value());
  ASSERT_TRUE(client.read_body(stream).has_value());
  client.cancel_body(stream);
  auto after = client.read_body(stream);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

TEST_F(HttpClientTest, HeadComesBeforeTheBodyAndStoredCookiesAreToldThen) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  std::atomic<int> told{0};
  client.set_cookie_listener([&] { ++told; });
  // The body is a hundred seconds away: the head is there long before, and the cookie is already stored.
  const auto rid = client.create(get(server.url("/late-body?ms=100000&cookie=k%3Dv")));
  auto head = send_later(client, rid);
  ASSERT_EQ(head.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(head.get(), "200");
  EXPECT_EQ(told.load(), 1);
  EXPECT_NE(client.jar_json().find("\"name\":\"k\""), std::string::npos);
  client.cancel_body(rid);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(client.pending(), 0u);
}

TEST_F(HttpClientTest, AnEarlyStartHandsItsHeadOrItsFailureToTheLaterSend) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  // The answer is there before anyone asks for it.
  const auto rid = client.create(get(server.url("/echo")));
  client.start(rid);
  client.start(rid);  // a second start changes nothing
  // Its body comes without a send, so its head came before.
  auto promise = std::make_shared<std::promise<std::string>>();
  client.read_body_async(rid, [promise](std::expected<std::vector<std::uint8_t>, std::string> chunk) {
    promise->set_value(chunk ? text(*chunk) : chunk.error());
  });
  auto body = promise->get_future();
  ASSERT_EQ(body.wait_for(kHang), std::future_status::ready);
  auto head = client.send(rid);
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(client.send(rid).error(), "request already sent");
  EXPECT_EQ(nlohmann::json::parse(body.get() + read_all(client, rid))["method"], "GET");
  // A failure before the send: the send gets it, and the request is forgotten.
  const auto refused = client.create(get("http://127.0.0.1:1/"));
  client.start(refused);
  EXPECT_FALSE(client.send(refused).has_value());
  // Cancelled after its start, before the send.
  const auto cancelled = client.create(get(server.url("/slow?ms=5000")));
  client.start(cancelled);
  client.cancel(cancelled);
  EXPECT_EQ(client.send(cancelled).error(), "request cancelled");
  EXPECT_EQ(client.pending(), 0u);
}

TEST_F(HttpClientTest, ABodyIsCompleteOnceEveryAnnouncedByteWasRead) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  test::HeldServer held(1);
  // (address, complete after the first chunk)
  const std::vector<std::pair<std::string, bool>> cases = {
      {server.url("/big?size=1000"), true},  // all of it in one chunk
      {held.url(0, "/head"), false},         // the head now, the body when the server lets it go
      {server.url("/stream?chunks=3"), false},  // no announced length, more to come
  };
  for (const auto& [url, complete] : cases) {
    SCOPED_TRACE(url);
    const auto rid = client.create(get(url));
    ASSERT_TRUE(client.send(rid).has_value());
    EXPECT_FALSE(client.body_complete(rid) && !complete);
    if (url.ends_with("/head")) {
      EXPECT_FALSE(client.body_complete(rid));
      held.answer();
    }
    auto first = client.read_body(rid);
    ASSERT_TRUE(first.has_value());
    if (url.ends_with("/head")) EXPECT_EQ(text(*first), "body");
    else EXPECT_EQ(client.body_complete(rid), complete);
    read_all(client, rid);
  }
  EXPECT_EQ(client.pending(), 0u);
}

TEST_F(HttpClientTest, AnAsyncReaderGetsEachAnswerOnceWhenItComes) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  using Answer = std::expected<std::vector<std::uint8_t>, std::string>;
  auto next = [&](std::uint64_t rid) {
    auto promise = std::make_shared<std::promise<Answer>>();
    client.read_body_async(rid, [promise](Answer a) { promise->set_value(std::move(a)); });
    return promise->get_future();
  };
  // The body comes when the server lets it go: the reader waits for it, then for the end.
  test::HeldServer held(1);
  const auto rid = client.create(get(held.url(0, "/head")));
  ASSERT_TRUE(client.send(rid).has_value());
  auto body = next(rid);
  // One reader at a time.
  EXPECT_EQ(next(rid).get().error(), "the body is already being read");
  held.answer();
  EXPECT_EQ(text(body.get().value()), "body");
  EXPECT_TRUE(next(rid).get().value().empty());
  // A waiting reader learns of the cancel.
  const auto stream = client.create(get(server.url("/late-body?ms=100000")));
  ASSERT_TRUE(client.send(stream).has_value());
  auto waiting = next(stream);
  client.cancel_body(stream);
  ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), "request cancelled");
  EXPECT_EQ(client.pending(), 0u);
}

TEST_F(HttpClientTest, CancelEndsAWaitingRequest) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  // Cancelled while curl waits on the socket, and while the body waits for the reader: either way the
  // request ends while the server still holds it, and nothing of it is kept.
  test::HeldServer held(1);
  const auto slow = client.create(get(held.url(0, "/slow")));
  auto answer = send_later(client, slow);
  ASSERT_TRUE(held.wait_for("/slow"));
  client.cancel(slow);
  ASSERT_EQ(answer.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(answer.get(), "request cancelled");

  const auto late = client.create(get(held.url(0, "/head")));
  ASSERT_TRUE(client.send(late).has_value());
  std::thread reader([&] {
    auto chunk = client.read_body(late);
    EXPECT_FALSE(chunk.has_value());
  });
  client.cancel(late);
  reader.join();
  EXPECT_EQ(client.pending(), 0u);
  EXPECT_EQ(held.paths().size(), 2u);
}

TEST_F(HttpClientTest, BodiesGoWithTheirOwnTypeOrNone) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  for (const auto& [type, expected] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"", nullptr}, {"application/json", "application/json"}}) {
    FetchRequest req = get(server.url("/echo"));
    req.method = "POST";
    req.body = {'{', '}'};
    req.has_body = true;
    if (!type.empty()) req.headers = {{"Content-Type", type}};
    const auto rid = client.create(req);
    ASSERT_TRUE(client.send(rid).has_value());
    auto echo = nlohmann::json::parse(read_all(client, rid));
    EXPECT_EQ(echo["headers"].value("content-type", nlohmann::json(nullptr)), expected) << type;
    EXPECT_EQ(echo["body"], "{}");
  }
  // A GET that carries a body stays a GET.
  FetchRequest req = get(server.url("/echo"));
  req.body = {'x'};
  req.has_body = true;
  const auto rid = client.create(req);
  ASSERT_TRUE(client.send(rid).has_value());
  auto echo = nlohmann::json::parse(read_all(client, rid));
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["body"], "x");
}

TEST_F(HttpClientTest, RedirectsAndTimeouts) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  FetchRequest post = get(server.url("/redirect?status=303&to=/echo"));
  post.method = "POST";
  post.body = {'x'};
  post.has_body = true;
  auto rid = client.create(post);
  auto res = client.send(rid);
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->url, server.url("/echo"));
  EXPECT_EQ(nlohmann::json::parse(read_all(client, rid))["method"], "GET");

  FetchRequest manual = get(server.url("/redirect"));
  manual.redirect = FetchRequest::Redirect::manual;
  auto mid = client.create(manual);
  auto m = client.send(mid);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->status, 302);
  read_all(client, mid);

  FetchRequest refused = get(server.url("/redirect"));
  refused.redirect = FetchRequest::Redirect::error;
  EXPECT_EQ(client.send(client.create(refused)).error(), "unexpected redirect");

  test::HeldServer held(1);
  FetchRequest late = get(held.url(0, "/never"));
  late.timeout_ms = 300;
  auto t = client.send(client.create(late));
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().find("imeout"), std::string::npos) << t.error();
}

TEST_F(HttpClientTest, CookiesAreStoredSentAndPersisted) {
  std::atomic<int> stored{0};
  {
    HttpClient client(jar);
    ASSERT_TRUE(client.load_jar().has_value());
    EXPECT_EQ(test::read(jar), "[]");
    struct stat st {};
    ASSERT_EQ(stat(jar.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    client.set_cookie_listener([&] { ++stored; });
    auto set = client.create(get(server.url("/set-cookie?session=abc")));
    ASSERT_TRUE(client.send(set).has_value());
    read_all(client, set);
    auto echo = client.create(get(server.url("/cookies")));
    ASSERT_TRUE(client.send(echo).has_value());
    EXPECT_EQ(read_all(client, echo), "session=abc");
    ASSERT_TRUE(client.save_jar().has_value());
  }
  EXPECT_GE(stored.load(), 1);
  auto records = nlohmann::json::parse(test::read(jar));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "session");
  EXPECT_EQ(records[0]["value"], "abc");
  EXPECT_EQ(records[0]["domain"], "127.0.0.1");
  // A new client (a new process) loads the jar and sends the cookie again.
  HttpClient again(jar);
  ASSERT_TRUE(again.load_jar().has_value());
  auto echo = again.create(get(server.url("/cookies")));
  ASSERT_TRUE(again.send(echo).has_value());
  EXPECT_EQ(read_all(again, echo), "session=abc");
}

TEST_F(HttpClientTest, JarFileProblems) {
  std::filesystem::create_directories(jar.parent_path());
  // A text that is not a jar starts an empty jar; a bad record is left out and the others are kept.
  const std::string good =
      R"({"domain":"127.0.0.1","hostOnly":true,"path":"/","secure":false,"expires":0,"name":"ok","value":"1","httpOnly":false})";
  const std::string none = "[]";
  const std::string kept = "[" + good + "]";
  const std::pair<std::string, std::string> cases[] = {
      {"", none},
      {"{}", none},
      {"not json", none},
      {"[1]", none},
      {R"([{"name":"a"}])", none},
      {"[" + good + R"(,{"name":"a"}])", kept},
      {"[1," + good + R"(,{"domain":"x","path":"/","name":"t\tab","value":"v","expires":0}])", kept},
      {R"([{"domain":"x","path":"/","name":"n","value":"v","expires":"soon"},)" + good + "]", kept},
      {"[" + good + ",", none},  // cut short: not a jar at all
      // What a record holds besides its fields is skipped, so is a value in the array that is no record;
      // of a repeated key the last counts, and a field of another type is missing.
      {R"([[{"x":[1]}],{"extra":{"a":[{"b":2}]},)" + good.substr(1) + "]", kept},
      {R"([{"value":{"v":1},)" + good.substr(1) + "]", kept},
      {"[" + good.substr(0, good.size() - 1) + R"(,"value":{"v":"1"}}])", none},
      {"[" + good.substr(0, good.size() - 1) + R"(,"expires":1.5}])", none},
  };
  for (const auto& [text, loaded] : cases) {
    test::write(jar, text);
    HttpClient client(jar);
    ASSERT_TRUE(client.load_jar().has_value()) << text;
    EXPECT_EQ(nlohmann::json::parse(client.jar_json()), nlohmann::json::parse(loaded)) << text;
  }
  // A jar that cannot be opened fails the set-up.
  std::filesystem::remove(jar);
  std::filesystem::create_directory(jar);
  HttpClient client(jar);
  EXPECT_FALSE(client.load_jar().has_value());
}

std::size_t entries(const char* folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// Heads and errors of requests sent with send_async, as they settle.
struct Settled {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::uint64_t, std::string> by_rid;  // the status, or the error

  std::uint64_t send(HttpClient& client, FetchRequest request) {
    const auto rid = client.create(std::move(request));
    client.send_async(rid, [this, rid](std::expected<FetchResponse, std::string> head) {
      std::lock_guard lock(m);
      by_rid[rid] = head ? std::to_string(head->status) : head.error();
      cv.notify_all();
    });
    return rid;
  }
  // Waits (a minute at most: only a hang takes that long) until `rid` has settled; its outcome.
  std::string wait(std::uint64_t rid) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return by_rid.contains(rid); });
    return by_rid.contains(rid) ? by_rid[rid] : "(still waiting)";
  }
  bool wait_count(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return by_rid.size() >= n; });
  }
  std::string of(std::uint64_t rid) {
    std::lock_guard lock(m);
    return by_rid.contains(rid) ? by_rid[rid] : "";
  }
};

TEST_F(HttpClientTest, HeldRequestsToOneHostLeaveRoomForTheNextOnes) {
  // Twelve long polls held by one host: a quick request to the same host is still answered.
  test::HeldServer held(1);
  Settled settled;  // outlives the client, whose end settles what is left
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  std::vector<std::uint64_t> polls;
  for (int i = 0; i < 12; ++i) polls.push_back(settled.send(client, get(held.url(0, "/poll" + std::to_string(i)))));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(held.wait_for("/poll" + std::to_string(i))) << i;
  const auto quick = settled.send(client, get(held.url(0, "/now")));
  EXPECT_EQ(settled.wait(quick), "200");
  EXPECT_EQ(read_all(client, quick), "/now");
  for (auto rid : polls) EXPECT_EQ(settled.of(rid), "") << "a held poll settled";
  held.answer();
  for (auto rid : polls) {
    EXPECT_EQ(settled.wait(rid), "200");
    read_all(client, rid);
  }
  EXPECT_EQ(client.pending(), 0u);
}

TEST_F(HttpClientTest, AWaitingRequestsTimeoutCountsFromItsCallAndItIsNeverSent) {
  // Every transfer slot held: a request with a time-out waits in line, fails with the time-out while it
  // waits, and never goes out; one without waits its turn.
  test::HeldServer held(1);
  Settled settled;  // outlives the client, whose end settles what is left
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  std::vector<std::uint64_t> polls;
  for (std::size_t i = 0; i < HttpClient::MAX_IN_FLIGHT; ++i)
    polls.push_back(settled.send(client, get(held.url(0, "/poll" + std::to_string(i)))));
  for (std::size_t i = 0; i < HttpClient::MAX_IN_FLIGHT; ++i) ASSERT_TRUE(held.wait_for("/poll" + std::to_string(i)));
  FetchRequest timed = get(held.url(0, "/timed"));
  timed.timeout_ms = 300;
  const auto rid = settled.send(client, timed);
  const auto patient = settled.send(client, get(held.url(0, "/patient")));
  EXPECT_NE(settled.wait(rid).find("imeout"), std::string::npos) << settled.of(rid);
  EXPECT_EQ(settled.of(patient), "");
  held.answer();
  EXPECT_EQ(settled.wait(patient), "200");
  EXPECT_EQ(read_all(client, patient), "/patient");
  // A request sent after all of them has come and gone: the timed-out one would have come before it.
  const auto last = settled.send(client, get(held.url(0, "/last")));
  EXPECT_EQ(settled.wait(last), "200");
  read_all(client, last);
  EXPECT_EQ(held.paths().count("/timed"), 0u);
  for (auto p : polls) {
    EXPECT_EQ(settled.wait(p), "200");
    read_all(client, p);
  }
  EXPECT_EQ(client.pending(), 0u);
}

TEST_F(HttpClientTest, TransfersBeyondTheLimitWaitInLineWithBoundedThreadsAndFiles) {
  constexpr std::size_t IN_ALL = HttpClient::MAX_IN_FLIGHT;
  constexpr std::size_t HOSTS = 8, OTHERS = 20;
  test::HeldServer held(HOSTS);
  Settled settled;
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  const std::size_t threads_before = entries("/proc/self/task"), fds_before = entries("/proc/self/fd");
  std::map<std::uint64_t, std::string> paths;
  const auto send = [&](int host, std::string path) {
    const auto rid = settled.send(client, get(held.url(host, path)));
    paths[rid] = path;
    return rid;
  };
  // 1,500 requests to a host that does not answer, and a few to each of seven others.
  for (int i = 0; i < 1500; ++i) send(0, "/a" + std::to_string(i));
  for (std::size_t h = 1; h < HOSTS; ++h)
    for (std::size_t i = 0; i < OTHERS; ++i) send(int(h), "/b" + std::to_string(i));
  // A waiting request, started early or not, that is cancelled settles at once and is never sent.
  std::vector<std::uint64_t> cancelled;
  for (bool early : {true, false}) {
    const auto rid = early ? client.create(get(held.url(0, "/cancelled-early"))) : send(0, "/cancelled");
    if (early) client.start(rid);
    client.cancel(rid);
    cancelled.push_back(rid);
  }
  EXPECT_EQ(client.send(cancelled[0]).error(), "request cancelled");
  EXPECT_EQ(settled.of(cancelled[1]), "request cancelled");

  // The limit in flight is reached: the first requests to the silent host are all at the server.
  for (std::size_t i = 0; i < IN_ALL; ++i) ASSERT_TRUE(held.wait_for("/a" + std::to_string(i))) << i;
  const std::size_t threads = entries("/proc/self/task") - threads_before;
  const std::size_t fds = entries("/proc/self/fd") - fds_before;
  std::printf("in flight: %zu connections, %zu more threads, %zu more descriptors\n", held.connections(), threads, fds);
  EXPECT_LE(threads, 4u);
  EXPECT_LE(fds, 2 * IN_ALL + 8);  // the client's sockets and its wake-up, and the server's own ends

  // Once the server answers, the waiting requests go out as the earlier ones end, and all complete.
  held.answer();
  const std::size_t total = 1500 + (HOSTS - 1) * OTHERS + cancelled.size();
  ASSERT_TRUE(settled.wait_count(total - 1)) << settled.by_rid.size() << " of " << total;
  for (const auto& [rid, path] : paths) {
    if (std::find(cancelled.begin(), cancelled.end(), rid) != cancelled.end()) continue;
    ASSERT_EQ(settled.of(rid), "200") << path;
    EXPECT_EQ(read_all(client, rid), path);
  }
  // Never more in flight than the limit, whatever the host.
  EXPECT_LE(held.peak_held(), IN_ALL);
  EXPECT_EQ(held.paths().count("/cancelled"), 0u);
  EXPECT_EQ(held.paths().count("/cancelled-early"), 0u);
  EXPECT_EQ(held.paths().size(), total - cancelled.size());
  EXPECT_EQ(client.pending(), 0u);
}

// Writes `text` to a control-group file; false when it cannot.
bool write_file(const std::filesystem::path& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

TEST_F(HttpClientTest, WhenNoThreadCanBeMadeTheRequestFailsAndTheClientLives) {
  // This thread in a pids control group that admits no further thread (root ignores RLIMIT_NPROC).
  const std::filesystem::path root = "/sys/fs/cgroup/pids";
  const std::filesystem::path group = root / ("fenu-http-test-" + std::to_string(getpid()));
  std::error_code ec;
  if (!std::filesystem::create_directory(group, ec))
    GTEST_SKIP() << "no pids control group can be made here: " << ec.message();
  const std::string tid = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  struct Leave {
    std::filesystem::path root, group;
    std::string tid;
    ~Leave() {
      write_file(root / "tasks", tid);
      std::error_code ignored;
      std::filesystem::remove(group, ignored);
    }
  } leave{root, group, tid};
  ASSERT_TRUE(write_file(group / "pids.max", "1"));
  ASSERT_TRUE(write_file(group / "tasks", tid));

  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  const auto refused = client.send(client.create(get(server.url("/echo"))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("cannot start"), std::string::npos) << refused.error();
  EXPECT_EQ(client.pending(), 0u);
  // Once threads can be made again, the next request goes through.
  ASSERT_TRUE(write_file(group / "pids.max", "max"));
  const auto rid = client.create(get(server.url("/echo")));
  const auto head = client.send(rid);
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(nlohmann::json::parse(read_all(client, rid))["method"], "GET");
}

// A jar file of `count` host-only cookies per site, sites and cookies named by their number.
nlohmann::json jar_records(const std::vector<std::pair<std::string, int>>& sites) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [site, count] : sites)
    for (int i = 0; i < count; ++i)
      out.push_back({{"domain", site}, {"hostOnly", true}, {"path", "/"}, {"secure", false}, {"expires", 0},
                     {"name", "c" + std::to_string(i)}, {"value", site}, {"httpOnly", false}});
  return out;
}

std::map<std::string, std::vector<std::string>> names_by_site(const std::string& jar_text) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& c : nlohmann::json::parse(jar_text)) out[c["domain"]].push_back(c["name"]);
  for (auto& [site, names] : out) std::sort(names.begin(), names.end());
  return out;
}

TEST_F(HttpClientTest, AnOverfullJarIsCappedAtLoadKeepingWhatWasUsedLast) {
  // Forty sites of a hundred cookies, then a thousand of one site: the file lists the least recently used
  // first. Kept: the last 180 of that site, then the latest sites whole, up to 3000 in all.
  std::vector<std::pair<std::string, int>> sites;
  for (int s = 0; s < 40; ++s) sites.emplace_back("s" + std::to_string(s) + ".example", 100);
  sites.emplace_back("flood.example", 1000);
  std::filesystem::create_directories(jar.parent_path());
  test::write(jar, jar_records(sites).dump());
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  const auto kept = names_by_site(client.jar_json());
  std::size_t total = 0;
  for (const auto& [site, names] : kept) total += names.size();
  EXPECT_EQ(total, 3000u);
  std::vector<std::string> last;
  for (int i = 1000 - 180; i < 1000; ++i) last.push_back("c" + std::to_string(i));
  std::sort(last.begin(), last.end());
  EXPECT_EQ(kept.at("flood.example"), last);
  // 2820 of the others: sites 39 down to 12 whole, and 20 of site 11.
  for (int s = 12; s < 40; ++s) EXPECT_EQ(kept.at("s" + std::to_string(s) + ".example").size(), 100u) << s;
  EXPECT_EQ(kept.at("s11.example").size(), 20u);
  EXPECT_FALSE(kept.contains("s10.example"));
}

TEST_F(HttpClientTest, AServerThatFloodsTheJarLosesItsLeastRecentlyUsedCookies) {
  HttpClient client(jar);
  ASSERT_TRUE(client.load_jar().has_value());
  const auto ask = [&](const std::string& path) {
    const auto rid = client.create(get(server.url(path)));
    ASSERT_TRUE(client.send(rid).has_value());
    read_all(client, rid);
  };
  ask("/set-cookie?sid=signed-in");
  // Each answer sets fifty new cookies; each request carries what the jar holds, the session cookie too.
  for (int round = 0; round < 8; ++round) {
    std::string path = "/set-cookie?";
    for (int i = 0; i < 50; ++i) path += "r" + std::to_string(round) + "n" + std::to_string(i) + "=x&";
    ask(path);
  }
  auto records = nlohmann::json::parse(client.jar_json());
  EXPECT_EQ(records.size(), 180u);
  std::set<std::string> names;
  for (const auto& c : records) names.insert(c["name"]);
  EXPECT_TRUE(names.contains("sid"));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(names.contains("r7n" + std::to_string(i))) << i;
  const auto echo = client.create(get(server.url("/cookies")));
  ASSERT_TRUE(client.send(echo).has_value());
  EXPECT_NE(read_all(client, echo).find("sid=signed-in"), std::string::npos);
}

TEST_F(HttpClientTest, AProcessKilledWhileWritingTheJarNeverLeavesAnUnreadableOne) {
  std::vector<std::pair<std::string, int>> sites;
  for (int s = 0; s < 12; ++s) sites.emplace_back("s" + std::to_string(s) + ".example", 170);
  const auto records = jar_records(sites);
  std::filesystem::create_directories(jar.parent_path());
  test::write(jar, records.dump());
  const auto first = std::filesystem::last_write_time(jar);
  test::kill_while_writing(std::string(FENU_FIXTURE_DIR) + "/jar_saver", {jar.string()}, 30,
                           [&] { return std::filesystem::last_write_time(jar) != first; },
                           [&](const std::string& where) {
                             // What a start would load.
                             const auto text = test::read(jar);
                             const auto lines = jar_lines_from_json(text);
                             ASSERT_TRUE(lines) << where << ": " << text.size() << " bytes";
                             EXPECT_EQ(lines->size(), records.size()) << where;
                           });
}

TEST(CookieJarLinks, NeitherWriterFollowsALinkInTheJarsPlace) {
  namespace fs = std::filesystem;
  const std::string planted = R"([{"domain":"127.0.0.1","hostOnly":true,"path":"/","secure":false,"expires":0,"name":"planted","value":"1"}])";
  struct Writer {
    const char* name;
    std::function<std::string(const fs::path& folder)> read;  // the jar as its reader takes it
    std::function<void(const fs::path& folder)> write;
  } writers[] = {
      {"the HTTP client",
       [](const fs::path& folder) {
         HttpClient client(folder / ".cookies");
         EXPECT_TRUE(client.load_jar().has_value());
         return client.jar_json();
       },
       [](const fs::path& folder) {
         HttpClient client(folder / ".cookies");
         ASSERT_TRUE(client.load_jar().has_value());
         ASSERT_TRUE(client.save_jar().has_value());
       }},
      {"the account commands",
       [](const fs::path& folder) { return read_cookie_jar([&](host::PathBase) -> PathResult { return folder; }); },
       [](const fs::path& folder) {
         ASSERT_TRUE(write_cookie_jar([&](host::PathBase) -> PathResult { return folder; }, "[]"));
       }},
  };
  for (const auto& w : writers) {
    for (const bool writing : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (writing ? ", writing" : ", reading"));
      test::TempDir dir;
      const fs::path folder = dir.path() / "local";
      const fs::path target = dir.path() / "elsewhere.json";
      fs::create_directories(folder);
      test::write(target, planted);
      fs::permissions(target, fs::perms(0644));
      fs::create_symlink(target, folder / ".cookies");
      if (writing) {
        w.write(folder);
        // The link itself was replaced by the jar.
        EXPECT_FALSE(fs::is_symlink(folder / ".cookies"));
        EXPECT_EQ(test::read(folder / ".cookies"), "[]");
        EXPECT_EQ(fs::status(folder / ".cookies").permissions(), fs::perms(0600));
      } else {
        EXPECT_EQ(w.read(folder).find("planted"), std::string::npos);
      }
      // What it pointed to is as it was.
      EXPECT_EQ(test::read(target), planted);
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
    }
  }
}

TEST(CookieJarForm, RoundTripsThroughTheLineForm) {
  const std::vector<std::string> lines = {
      "#HttpOnly_.example.com\tTRUE\t/\tTRUE\t1999999999\tsid\tv=1",
      "host.example\tFALSE\t/app\tFALSE\t0\tplain\t",
  };
  const auto json = jar_json_from_lines(lines);
  EXPECT_EQ(jar_lines_from_json(json), lines);
  EXPECT_EQ(jar_lines_from_json("[]"), std::vector<std::string>{});
  // A record that the line form cannot carry is left out; a text that is no JSON array is no jar.
  EXPECT_EQ(jar_lines_from_json(R"([{"domain":"a\tb","path":"/","name":"n","value":"v","expires":0}])"),
            std::vector<std::string>{});
  EXPECT_EQ(jar_lines_from_json(R"({"domain":"a"})"), std::nullopt);
}

}  // namespace
}  // namespace fenu::host
