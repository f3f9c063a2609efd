/*
 * Provides the "http" service, which turns a page's fetch calls into requests on a shared
 * HttpClient and streams their answers back. A fetch is checked (URL, method, headers, redirect
 * mode, timeouts, permission scope) and stored under a request id, then the page asks for the head
 * with fetch_send and for the body with fetch_read_body. A body's first chunk comes back inline
 * with a channel id, and any remainder flows through that channel at the page's pace. The cookie
 * jar is loaded in setup, and cookie changes are saved by a background JarWriter; exit and restart
 * flush it. The calls in handle use client_ unchecked, so setup must have succeeded first.
 */
#include "host/http_service.hpp"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "host/bounded_json.hpp"
#include "host/bridge.hpp"
#include "host/builtin_support.hpp"
#include "host/channel.hpp"
#include "host/permissions.hpp"

namespace fenu::host {
namespace {

// Bytes of a body that may wait in its channel for the page; the transfer then waits for the page.
constexpr std::size_t kChannelBacklog = 4 * 1024 * 1024;
// Cookies stored within this time of each other are written in one go.
constexpr std::chrono::milliseconds kJarWriteDelay{150};

// Accepts ASCII digits, letters and the listed symbols. `c | 0x20` sets bit 5, so 'A' (0x41)
// becomes 'a' (0x61); only bytes 0x41–0x5A and 0x61–0x7A land in 'a'..'z'. Bytes from 0x80 up end
// at 0xA0 or above and are refused.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is refused, so a method or header name always has at least one character.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// Header values end at a line break on the wire, so one inside a value would start a header of its own.
bool is_header_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Returns libcurl's re-rendered form of the URL, so later scope matching sees one canonical
// spelling. CURLU_NON_SUPPORT_SCHEME lets schemes curl cannot fetch still parse. A string with an
// embedded NUL is refused up front because c_str() would cut it there. The result stays "invalid
// url" unless both parse and render succeed. The handle is freed on every path.
std::expected<std::string, std::string> normalise_url(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) throw std::bad_alloc();
  std::expected<std::string, std::string> out = std::unexpected(std::string("invalid url"));
  if (url.find('\0') == std::string::npos &&
      curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &text, 0) == CURLUE_OK && text) out = std::string(text);
    curl_free(text);
  }
  curl_url_cleanup(h);
  return out;
}

std::expected<std::optional<long>, std::string> optional_ms(const Json& d, const char* name) {
  const auto it = d.find(name);
  if (it == d.end() || it->is_null()) return std::optional<long>();
  if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 2147483647.0)
    return std::unexpected(invalid_argument("fetch", name, "expected milliseconds"));
  return std::optional<long>(static_cast<long>(it->get<double>()));
}

// Writes the jar in the background after cookies were stored, coalescing bursts; never on the event loop.
// Held, it writes nothing until it is let go.
class JarWriter {
 public:
  // The thread starts inside the initializer list. thread_ is declared last, so the mutex,
  // condition variable and flags are built before loop() first runs.
  explicit JarWriter(std::shared_ptr<HttpClient> client) : client_(std::move(client)), thread_([this] { loop(); }) {}
  // stop() returns early once stopping_ is set, so a second call after HttpService's own stop does
  // nothing.
  ~JarWriter() { stop(); }

  // Called by the client's cookie listener for each stored cookie. It only sets the flag; loop()
  // decides when to write.
  void mark() {
    std::lock_guard lock(m_);
    dirty_ = true;
    cv_.notify_all();
  }

  // A write under way lands first; none starts after.
  void hold() {
    std::unique_lock lock(m_);
    held_ = true;
    cv_.notify_all();
    // Setting held_ above ends the loop's delay wait without a write. Waiting for !writing_ means
    // the caller returns only once no save_jar is running.
    cv_.wait(lock, [&] { return !writing_; });
  }

  // Holds the writes for good, as the process is about to end: a write under way lands first, and none
  // starts after. True when cookies came since the last write began, so that the jar still waits to be
  // written.
  bool finish() {
    std::unique_lock lock(m_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !writing_; });
    // Clearing dirty_ here keeps a later resume from counting the same news twice. For example, a
    // cookie marked during the delay yields true, and on_restart then saves it itself.
    return std::exchange(dirty_, false);
  }

  // Writes go on, starting with one of the jar as it is now.
  void resume() {
    std::lock_guard lock(m_);
    held_ = false;
    // dirty_ is forced true so the loop writes once right after a hold, even if no cookie came
    // meanwhile.
    dirty_ = true;
    cv_.notify_all();
  }

  // Ends the thread; a write in progress finishes first.
  void stop() {
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_all();
    }
    // The join happens outside the lock, because loop() must take m_ to see stopping_ and return.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // First waits until there is unsaved news and writes are not held. It then waits kJarWriteDelay
  // more; mark() does not end that wait, so cookies stored within the 150 ms fold into one write.
  // dirty_ is cleared before writing, and the lock is dropped during save_jar. A mark arriving
  // mid-write therefore sets dirty_ again and causes one more round.
  void loop() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return (dirty_ && !held_) || stopping_; });
      if (stopping_) return;  // the exit hook writes the last state itself
      cv_.wait_for(lock, kJarWriteDelay, [&] { return stopping_ || held_; });
      if (stopping_) return;
      // Held during the delay: back to the first wait, which blocks until resume() clears held_.
      // dirty_ is still true, so nothing is lost.
      if (held_) continue;
      dirty_ = false;
      // writing_ lets hold() and finish() wait for this write to land before returning.
      writing_ = true;
      lock.unlock();
      // A failed write is not reported: the next one, or the one at exit, tries again.
      (void)client_->save_jar();
      lock.lock();
      writing_ = false;
      cv_.notify_all();
    }
  }

  std::shared_ptr<HttpClient> client_;
  std::mutex m_;
  std::condition_variable cv_;
  bool dirty_ = false;
  bool held_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The rest of a body, into its data channel at the page's pace; `ended` runs once the channel has its end.
class ChannelSink final : public BodySink {
 public:
  // ended is called at most once, whichever of close, fail or discard ends the body first.
  ChannelSink(std::shared_ptr<Channel> channel, std::function<void()> ended)
      : channel_(std::move(channel)), ended_(std::move(ended)) {}
  void send(std::vector<std::uint8_t> chunk) override { channel_->send(std::move(chunk)); }
  // Asks the channel, with a zero wait, whether it holds less than kChannelBacklog. when_room then
  // gets a callback once it drains.
  bool has_room() override { return channel_->wait_for_room(kChannelBacklog, std::chrono::milliseconds(0)); }
  bool gone() override { return channel_->abandoned(); }
  void when_room(std::function<void()> ready) override { channel_->when_room(kChannelBacklog, std::move(ready)); }
  void close() override {
    channel_->close();
    end();
  }
  void fail(std::string error) override {
    channel_->fail(std::move(error));
    end();
  }
  void discard() override {
    channel_->discard();
    end();
  }

 private:
  void end() {
    // std::exchange empties ended_ before calling it, so later end() calls find nothing to run.
    if (auto f = std::exchange(ended_, {})) f();
  }
  std::shared_ptr<Channel> channel_;
  std::function<void()> ended_;
};

// Headers go out as [name, value] pairs, not an object, so their order and repeated names such as
// Set-Cookie survive to the page.
Json head_json(const FetchResponse& r, std::uint64_t rid) {
  Json headers = Json::array();
  for (const auto& [name, value] : r.headers) headers.push_back(Json::array({name, value}));
  return Json{{"status", r.status}, {"statusText", r.status_text}, {"url", r.url}, {"headers", std::move(headers)},
              {"rid", rid}};
}

// Also serves as CookieJarControl; cookie_jar_control finds it by name and dynamic_cast.
class HttpService final : public Service, public CookieJarControl {
 public:
  ~HttpService() override {
    // Stops the writer thread before the members go; JarWriter's own destructor then calls stop
    // again to no effect.
    if (writer_) writer_->stop();
  }

  std::string name() const override { return "http"; }

  // The jar lives in the app-local data folder. A failed load fails setup with the path in the
  // message. The writer and the cookie listener are set up only after a successful load. The
  // listener holds a raw pointer to the writer, which lives as long as this service.
  std::expected<void, std::string> setup(const AppHandle& app) override {
    auto folder = app.resolve_path(PathBase::app_local_data);
    if (!folder) return std::unexpected(folder.error());
    client_ = std::make_shared<HttpClient>(*folder / COOKIE_JAR_FILE_NAME);
    if (auto loaded = client_->load_jar(); !loaded)
      return std::unexpected("cannot open the cookie jar " + (*folder / COOKIE_JAR_FILE_NAME).string() + ": " +
                             loaded.error());
    writer_ = std::make_unique<JarWriter>(client_);
    client_->set_cookie_listener([w = writer_.get()] { w->mark(); });
    return {};
  }

  void on_exit(const AppHandle&) override {
    if (!client_) return;
    // The background thread is stopped first so it cannot write at the same time as the final
    // save, which runs whether or not anything changed.
    writer_->stop();
    (void)client_->save_jar();
  }

  // The built-in restart runs no exit hook, but a jar write still waiting for its moment is done now, before
  // the new process starts and loads the jar; a jar without news is not written.
  void on_restart(const AppHandle&) override {
    // finish() leaves writes held for good, and the jar is saved only when cookies came since the
    // last write began.
    if (writer_ && writer_->finish()) (void)client_->save_jar();
  }

  // An empty JSON list is returned before setup has made a client.
  std::string live_jar() override { return client_ ? client_->jar_json() : std::string("[]"); }
  void hold_writes() override {
    if (writer_) writer_->hold();
  }
  void resume_writes() override {
    if (writer_) writer_->resume();
  }

  std::string init_script() const override { return http_api_script(); }

  // The page that made them is gone: its requests and their bodies go with it.
  void on_page_replaced(const AppHandle&, std::string_view window_label) override {
    // Cancels every request whose owner is this window label, as set from call.window_label in
    // fetch.
    if (client_) client_->cancel_owned_by(window_label);
  }

  // Returns false for operations that are not its own, telling the caller this service did not
  // take the call. fetch has its own path because its payload may be a raw request body. The other
  // four share argument parsing: an object with an unsigned "rid".
  bool handle(BuiltinCall& call) override {
    const std::string& op = call.operation;
    if (op == "fetch") {
      fetch(call);
      return true;
    }
    if (op != "fetch_send" && op != "fetch_read_body" && op != "fetch_cancel" && op != "fetch_cancel_body")
      return false;
    const Json* args = args_object(call.payload.json());
    if (!args) {
      call.responder.reject(invalid_argument(op, "arguments", "expected an object"));
      return true;
    }
    auto rid = arg_uint(*args, op, "rid");
    if (!rid) {
      call.responder.reject(rid.error());
      return true;
    }
    if (op == "fetch_send") {
      // The callback runs when the head arrives; the page gets it as head_json with the request id
      // echoed.
      client_->send_async(*rid, [responder = call.responder, id = *rid](std::expected<FetchResponse, std::string> head) mutable {
        if (head) responder.resolve(head_json(*head, id));
        else responder.reject(head.error());
      });
    } else if (op == "fetch_read_body") {
      read_body(call, *rid);
    } else if (op == "fetch_cancel") {
      // Answers at once; the page does not wait for the transfer to wind down.
      client_->cancel(*rid);
      call.responder.resolve(nullptr);
    } else {
      // Forgetting the request waits for nothing; the body's channel goes with it.
      client_->cancel_body(*rid);
      // The channel, if a read had opened one, is taken out of the map and discarded, which also
      // runs the sink's ended callback.
      if (auto channel = take_channel(*rid)) channel->discard();
      call.responder.resolve(nullptr);
    }
    return true;
  }

 private:
  // The description is the JSON payload, or, when the payload is raw bytes (the request body),
  // percent-encoded JSON in FETCH_DESCRIPTION_HEADER. It is then turned into a FetchRequest,
  // tagged with the calling window, and checked against the caller's URL scopes. After that it is
  // created under either the page's id or a new one, and the id is answered.
  void fetch(BuiltinCall& call) {
    const Json* description = call.payload.json();
    Json from_header;
    if (call.payload.is_raw()) {
      const auto text = find_header(call.headers, FETCH_DESCRIPTION_HEADER);
      auto decoded = text ? percent_decode(*text) : std::nullopt;
      if (decoded) from_header = parse_bounded_json(*decoded);
      if (!decoded || from_header.is_discarded())
        return call.responder.reject(invalid_argument("fetch", "description", "missing or not valid JSON"));
      description = &from_header;
    }
    if (!description || !description->is_object())
      return call.responder.reject(invalid_argument("fetch", "arguments", "expected an object"));
    auto request = fetch_request_from(*description, call.payload.raw());
    if (!request) return call.responder.reject(request.error());
    request->owner = call.window_label;

    const auto& set = call.app.context().permissions;
    const auto ids = scope_ids_of(call.grants);
    // A call without a permission set is refused the same way as a URL outside scope.
    if (!set || !url_in_scope(*set, ids, request->url)) return call.responder.reject(scope_error(request->url));
    // {"send": true} starts the request at once, for a caller that may send it, so that its head is on
    // the way while the page asks for it. {"rid": N} names the request with the page's own id, so the page
    // need not wait for this answer before it asks for the head and the body.
    const auto send = description->find("send");
    // The early start needs both {"send": true} and permission for fetch_send, so fetch alone
    // cannot start transfers for a caller that may not send.
    const bool early = send != description->end() && send->is_boolean() && send->get<bool>() && call.may_call &&
                       call.may_call("plugin:http|fetch_send");
    std::uint64_t rid = 0;
    if (const auto chosen = description->find("rid"); chosen != description->end() && !chosen->is_null()) {
      // The id must be a non-negative integer; create with a chosen id can still fail, and its
      // error is what the page gets.
      if (!chosen->is_number_unsigned())
        return call.responder.reject(invalid_argument("fetch", "rid", "expected a request id"));
      rid = chosen->get<std::uint64_t>();
      if (auto made = client_->create(std::move(*request), rid); !made) return call.responder.reject(made.error());
    } else {
      rid = client_->create(std::move(*request));
    }
    // Started only after create, so the id exists before the client works on it.
    if (early) client_->start(rid);
    call.responder.resolve(rid);
  }

  // Answers the body's first chunk as raw bytes, followed by eight bytes (little-endian): the id of the
  // channel that carries the rest, or 0 when that chunk was all of it, so a small body costs the page one
  // call.
  void read_body(BuiltinCall& call, std::uint64_t rid) {
    if (!client_->known(rid)) return call.responder.reject("unknown request " + std::to_string(rid));
    {
      std::lock_guard lock(channels_mutex_);
      // insert fails if the id is already there, so only one body read per request runs until
      // done_reading removes it.
      if (!reading_.insert(rid).second)
        return call.responder.reject("the body of request " + std::to_string(rid) + " is already being read");
    }
    // The first chunk is answered as it comes; a longer body then streams into a channel.
    client_->read_body_async(rid, [this, client = client_, app = call.app, responder = call.responder,
                                   rid](std::expected<std::vector<std::uint8_t>, std::string> first) mutable {
      if (!first) {
        responder.reject(first.error());
        return done_reading(rid);
      }
      std::shared_ptr<Channel> channel;
      // All of it came at once: no channel. Reading the end, after the answer, forgets the request.
      const bool complete = !first->empty() && client->body_complete(rid);
      if (!first->empty() && !complete) {
        channel = app.open_channel();
        std::lock_guard lock(channels_mutex_);
        channels_[rid] = channel;
      }
      const std::uint64_t id = channel ? channel->id() : 0;
      // Little-endian: channel id 5 appends 05 00 00 00 00 00 00 00; a 10-byte complete body
      // answers 18 bytes ending in eight zeros.
      for (int i = 0; i < 8; ++i) first->push_back(static_cast<std::uint8_t>(id >> (8 * i)));
      responder.resolve_bytes(std::move(*first));
      // The result of this read of the end is ignored; it is made only so that the client can let
      // the request go.
      if (complete) client->read_body_async(rid, [](std::expected<std::vector<std::uint8_t>, std::string>) {});
      if (!channel) return done_reading(rid);
      // The rest goes from the client's thread into the channel as the page takes it.
      client->stream_body(rid, std::make_shared<ChannelSink>(channel, [this, rid] {
        take_channel(rid);
        done_reading(rid);
      }));
    });
  }

  void done_reading(std::uint64_t rid) {
    std::lock_guard lock(channels_mutex_);
    reading_.erase(rid);
  }

  // Whichever of fetch_cancel_body and the sink's end comes first takes the channel; the other
  // gets nullptr.
  std::shared_ptr<Channel> take_channel(std::uint64_t rid) {
    std::lock_guard lock(channels_mutex_);
    auto it = channels_.find(rid);
    if (it == channels_.end()) return nullptr;
    auto out = std::move(it->second);
    channels_.erase(it);
    return out;
  }

  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<JarWriter> writer_;
  // Guards both channels_ and reading_, which are touched from request threads and page calls.
  std::mutex channels_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Channel>> channels_;
  std::set<std::uint64_t> reading_;  // requests whose body a thread reads
};

}  // namespace

std::unique_ptr<Service> http_client_service() { return std::make_unique<HttpService>(); }

CookieJarControl* cookie_jar_control(const AppHandle& app) {
  // Gives nullptr when no service is named "http" or it is not an HttpService.
  return dynamic_cast<HttpService*>(app.service("http"));
}

std::string scope_error(std::string_view url) {
  // The same text is used for a URL that does not parse and one outside scope, so the page sees
  // one kind of failure for both.
  return "url not allowed on the configured scope: " + std::string(url);
}

// The text helper maps a missing or null field to its fallback and any other non-string to an
// invalid_argument. Defaults: method GET, redirect follow, no timeouts. Header pairs keep their
// order and duplicates. The raw body, when given, is moved in, and has_body is set even if it is
// empty.
std::expected<FetchRequest, std::string> fetch_request_from(const Json& d, RawBody* body) {
  FetchRequest r;
  const auto text = [&](const char* name, std::string fallback) -> std::expected<std::string, std::string> {
    const auto it = d.find(name);
    if (it == d.end() || it->is_null()) return fallback;
    if (!it->is_string()) return std::unexpected(invalid_argument("fetch", name, "expected a string"));
    return it->get<std::string>();
  };

  auto url = text("url", "");
  if (!url) return std::unexpected(url.error());
  if (url->empty()) return std::unexpected(invalid_argument("fetch", "url", "missing"));
  // An address that does not parse matches no pattern of any scope.
  auto normal = normalise_url(*url);
  // The URL becomes its normalised form, so the scope check in fetch and the client see the same
  // text.
  if (!normal) return std::unexpected(scope_error(*url));
  r.url = std::move(*normal);

  auto method = text("method", "GET");
  if (!method) return std::unexpected(method.error());
  // The method is kept as given, not upper-cased; a value such as "GET /x" contains a space and is
  // refused.
  if (!is_token(*method)) return std::unexpected("invalid method: " + *method);
  r.method = std::move(*method);

  if (const auto it = d.find("headers"); it != d.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(invalid_argument("fetch", "headers", "expected a list of pairs"));
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(invalid_argument("fetch", "headers", "expected a list of pairs"));
      auto name = pair[0].get<std::string>();
      auto value = pair[1].get<std::string>();
      if (!is_token(name)) return std::unexpected("invalid header name: " + name);
      // A value with CR, LF or NUL is refused, as is a name outside the token set.
      if (!is_header_value(value)) return std::unexpected("invalid value of header " + name);
      r.headers.emplace_back(std::move(name), std::move(value));
    }
  }

  auto redirect = text("redirect", "follow");
  if (!redirect) return std::unexpected(redirect.error());
  if (*redirect == "follow") r.redirect = FetchRequest::Redirect::follow;
  else if (*redirect == "error") r.redirect = FetchRequest::Redirect::error;
  else if (*redirect == "manual") r.redirect = FetchRequest::Redirect::manual;
  else return std::unexpected(invalid_argument("fetch", "redirect", "expected follow, error or manual"));

  auto connect = optional_ms(d, "connectTimeout");
  if (!connect) return std::unexpected(connect.error());
  r.connect_timeout_ms = *connect;
  auto total = optional_ms(d, "timeout");
  if (!total) return std::unexpected(total.error());
  r.timeout_ms = *total;

  if (body) {
    r.body = std::move(*body);
    r.has_body = true;
  }
  return r;
}

// The returned script installs window.__FENU__.http.fetch once, unless http is already there or
// core is absent. Each call picks a random request id, made from a 21-bit high part times 2^32
// plus 32 bits so that it stays below 2^53, and 1 when both are zero. It then sends FETCH with
// send:true, plus SEND and READ at once without waiting. The last two are asked again when they
// fail with "unknown request", because they overtook the create.
std::string http_api_script() {
  // The header name is JSON-encoded so it enters the script as a quoted string literal.
  const std::string header = Json(std::string(FETCH_DESCRIPTION_HEADER)).dump();
  // In the script, abort cancels the request before the head and the body after it. A
  // FinalizationRegistry cancels bodies of responses dropped unread. The stream takes its first
  // chunk from the READ answer, whose last eight bytes are split off as the channel id, and later
  // chunks from readChannel. arrayBuffer, text, json and blob read everything into one buffer
  // while the stream is untouched. Statuses outside 200–599 are built as 200, then status and ok
  // are overridden.
  return R"JS((() => {
  const api = window.__FENU__;
  if (!api || !api.core || Object.prototype.hasOwnProperty.call(api, 'http')) return;
  const { invoke, readChannel } = api.core;
  const DESCRIPTION_HEADER = )JS" + header + R"JS(;
  const FETCH = 'plugin:http|fetch';
  const SEND = 'plugin:http|fetch_send';
  const READ = 'plugin:http|fetch_read_body';
  const CANCEL = 'plugin:http|fetch_cancel';
  const CANCEL_BODY = 'plugin:http|fetch_cancel_body';
  const NULL_BODY = new Set([101, 103, 204, 205, 304]);
  const NORMALISED = ['DELETE', 'GET', 'HEAD', 'OPTIONS', 'POST', 'PUT'];
  const ignore = () => {};
  const failure = (e) => (e instanceof Error || e instanceof DOMException ? e : new TypeError(String(e)));
  const abortReason = (signal) =>
    signal.reason !== undefined ? signal.reason : new DOMException('The operation was aborted.', 'AbortError');
  // A response dropped before anyone read its body lets its request go. (Only until the first read: a
  // body being read may outlive its response object, held by the reader alone.)
  const unread = typeof FinalizationRegistry === 'function'
    ? new FinalizationRegistry((rid) => invoke(CANCEL_BODY, { rid }).catch(ignore))
    : null;

  // The bytes of a body and the content type it implies (strings, JSON text, buffers, views, Blob,
  // URLSearchParams, FormData, streams).
  async function bodyBytes(body) {
    if (body instanceof ArrayBuffer) return { bytes: new Uint8Array(body.slice(0)), type: null };
    if (ArrayBuffer.isView(body)) {
      const copy = body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength);
      return { bytes: new Uint8Array(copy), type: null };
    }
    const wrapped = new Response(body);
    return { bytes: new Uint8Array(await wrapped.arrayBuffer()), type: wrapped.headers.get('Content-Type') };
  }

  // The first read answers the body's first chunk and, in its last eight bytes, the channel of the rest
  // (0: none).
  function splitFirst(bytes) {
    const at = bytes.byteLength - 8;
    const view = new DataView(bytes.buffer, bytes.byteOffset + at, 8);
    return { chunk: bytes.subarray(0, at), id: view.getUint32(0, true) + view.getUint32(4, true) * 4294967296 };
  }

  const decoder = new TextDecoder();
  const bodyUsed = Object.getOwnPropertyDescriptor(Response.prototype, 'bodyUsed').get;
  const proto = Response.prototype;

  // The response's arrayBuffer, text, json and blob read the body in one go while nobody has touched its
  // stream; otherwise (a clone, a reader) they are the web's own.
  function readWhole(response, headers, stream, whole) {
    let used = false;
    const read = (own, convert) => function () {
      if (used) return Promise.reject(new TypeError('Body has already been consumed.'));
      if (stream.locked || bodyUsed.call(response)) return own.call(response);
      used = true;
      return whole().then(convert);
    };
    const define = (name, fn) => Object.defineProperty(response, name, { value: fn, configurable: true, writable: true });
    Object.defineProperty(response, 'bodyUsed', { get: () => used || bodyUsed.call(response), configurable: true });
    define('arrayBuffer', read(proto.arrayBuffer, (b) =>
      (b.byteOffset === 0 && b.byteLength === b.buffer.byteLength ? b.buffer : b.slice().buffer)));
    define('text', read(proto.text, (b) => decoder.decode(b)));
    define('json', read(proto.json, (b) => JSON.parse(decoder.decode(b))));
    define('blob', read(proto.blob, (b) => new Blob([b], { type: headers.get('Content-Type') || '' })));
  }

  function makeResponse(head, rid, state, first, method) {
    const headers = new Headers();
    for (const [name, value] of head.headers) {
      try { headers.append(name, value); } catch (e) { /* a name or value a page cannot hold */ }
    }
    const status = head.status;
    let body = null;
    let whole = null;
    if (NULL_BODY.has(status) || method === 'HEAD') {
      if (first) first.catch(ignore);
      invoke(CANCEL_BODY, { rid }).catch(ignore);
    } else {
      // With a known length and no content coding, the last bytes end the stream without another pull.
      const length = headers.has('Content-Encoding') ? null : headers.get('Content-Length');
      const expected = length !== null && /^[0-9]+$/.test(length) ? Number(length) : null;
      let id = null;  // the channel of the rest of the body; 0 when the first chunk was all of it
      let ended = false;
      let received = 0;
      const token = state.token;
      const finish = () => {
        state.finished = true;
        if (unread) unread.unregister(token);
      };
      // The body's next chunk, or null at its end; the stream and the whole-body readers share it.
      const next = async (into) => {
        if (ended) return null;
        let chunk;
        if (id === null) {
          if (unread) unread.unregister(token);
          const split = splitFirst(await first);
          id = split.id;
          chunk = split.chunk;
          if (id === 0) {
            ended = true;
            if (chunk.byteLength === 0) return null;
          }
        } else {
          chunk = await readChannel(id, into);
        }
        if (chunk === null) {
          ended = true;
          return null;
        }
        received += chunk.byteLength;
        if (!ended && expected !== null && received >= expected) {
          ended = true;
          readChannel(id).catch(ignore);  // collects the end, so the channel goes
        }
        return chunk;
      };
      body = new ReadableStream({
        start(controller) { state.controller = controller; },
        async pull(controller) {
          try {
            const chunk = await next();
            if (state.finished) return;
            if (chunk === null) {
              finish();
              controller.close();
              return;
            }
            controller.enqueue(chunk);
            if (ended) {
              finish();
              controller.close();
            }
          } catch (e) {
            if (state.finished) return;
            finish();
            controller.error(failure(e));
          }
        },
        cancel() {
          finish();
          invoke(CANCEL_BODY, { rid }).catch(ignore);
        },
      }, { highWaterMark: 0 });
      // All of the body at once, straight from its chunks into one buffer (of the announced length when
      // there is one), without the stream's per-chunk work.
      whole = async () => {
        const parts = [];
        // Announced lengths beyond this are not taken on trust for one allocation.
        let buffer = expected && expected <= 1073741824 ? new Uint8Array(expected) : null;
        let filled = 0;
        let size = 0;
        try {
          const room = () => (buffer && !parts.length && filled < buffer.byteLength ? buffer.subarray(filled) : undefined);
          for (let chunk; (chunk = await next(room())) !== null;) {
            if (state.abortError) break;
            if (buffer && chunk.buffer === buffer.buffer && chunk.byteOffset === filled) {
              filled += chunk.byteLength;  // read straight into place
            } else if (buffer && !parts.length && filled + chunk.byteLength <= buffer.byteLength) {
              buffer.set(chunk, filled);
              filled += chunk.byteLength;
            } else {
              parts.push(chunk);
            }
            size += chunk.byteLength;
          }
        } catch (e) {
          if (!state.abortError) {
            finish();
            try { state.controller.error(failure(e)); } catch (x) { /* already closed */ }
            throw failure(e);
          }
        }
        if (state.abortError) throw state.abortError;
        finish();
        try { state.controller.close(); } catch (e) { /* already closed */ }
        if (!buffer || size !== buffer.byteLength || parts.length) {
          const joined = new Uint8Array(size);
          if (buffer) joined.set(buffer.subarray(0, filled));
          let at = filled;
          for (const p of parts) {
            joined.set(p, at);
            at += p.byteLength;
          }
          buffer = joined;
        }
        return buffer;
      };
    }
    const legal = status >= 200 && status <= 599;
    let response;
    try {
      response = new Response(body, { status: legal ? status : 200, statusText: head.statusText, headers });
    } catch (e) {
      response = new Response(body, { status: legal ? status : 200, headers });
    }
    if (!legal) {
      Object.defineProperty(response, 'status', { value: status });
      Object.defineProperty(response, 'ok', { value: false });
    }
    if (body && unread) unread.register(response, rid, state.token);
    if (whole) readWhole(response, headers, body, whole);
    Object.defineProperty(response, 'url', { value: head.url });
    Object.defineProperty(response, 'redirected', { value: head.url !== state.url });
    return response;
  }

  // The web's fetch, over the shell's HTTP client: input as a URL text, URL or Request; init with method,
  // headers, body, signal, redirect, and connectTimeout and timeout in milliseconds.
  async function fetch(input, init) {
    init = init || {};
    const request = input instanceof Request ? input : null;
    const url = new URL(request ? request.url : input instanceof URL ? input.href : String(input), location.href).href;
    let method = String(init.method !== undefined ? init.method : request ? request.method : 'GET');
    if (NORMALISED.includes(method.toUpperCase())) method = method.toUpperCase();
    const headers = new Headers(init.headers !== undefined ? init.headers : request ? request.headers : undefined);
    let bytes = null;
    if (init.body !== undefined && init.body !== null) {
      const b = await bodyBytes(init.body);
      bytes = b.bytes;
      if (b.type && !headers.has('Content-Type')) headers.set('Content-Type', b.type);
    } else if (init.body === undefined && request && request.body !== null) {
      bytes = new Uint8Array(await request.arrayBuffer());
    }
    if (bytes !== null && (method === 'GET' || method === 'HEAD'))
      throw new TypeError('a ' + method + ' request cannot have a body');
    const redirect = init.redirect !== undefined ? String(init.redirect) : request ? request.redirect : 'follow';
    if (!['follow', 'error', 'manual'].includes(redirect)) throw new TypeError('unknown redirect mode ' + redirect);
    const signal = init.signal !== undefined ? init.signal : request ? request.signal : null;
    if (signal && signal.aborted) throw abortReason(signal);

    const description = { method, url, headers: [...headers], redirect, send: true };
    if (init.connectTimeout != null) description.connectTimeout = Number(init.connectTimeout);
    if (init.timeout != null) description.timeout = Number(init.timeout);

    const state = { url, rid: null, aborted: false, head: false, finished: false, controller: null, token: {},
                    abortError: null };
    let abortNow;
    const aborted = new Promise((_, reject) => { abortNow = reject; });
    aborted.catch(ignore);
    const onAbort = () => {
      state.aborted = true;
      const reason = abortReason(signal);
      abortNow(reason);
      if (state.rid === null) return;
      if (!state.head) {
        invoke(CANCEL, { rid: state.rid }).catch(ignore);
      } else if (!state.finished) {
        state.finished = true;
        state.abortError = reason;
        try { state.controller && state.controller.error(reason); } catch (e) { /* already closed */ }
        invoke(CANCEL_BODY, { rid: state.rid }).catch(ignore);
      }
    };
    if (signal) signal.addEventListener('abort', onAbort, { once: true });

    // The page names the request itself, so that the head and the body are asked for with the request,
    // not a round trip later. A carrier that does not keep calls in order may bring those asks first: they
    // are asked again once the request exists.
    const ids = crypto.getRandomValues(new Uint32Array(2));
    const rid = (ids[0] & 0x1fffff) * 4294967296 + ids[1] || 1;
    description.rid = rid;
    try {
      const created = bytes === null
        ? invoke(FETCH, description)
        : invoke(FETCH, bytes, { headers: { [DESCRIPTION_HEADER]: encodeURIComponent(JSON.stringify(description)) } });
      let sent = invoke(SEND, { rid });
      let first = method === 'HEAD' ? null : invoke(READ, { rid });
      sent.catch(ignore);
      if (first) first.catch(ignore);
      try {
        state.rid = await created;
      } catch (e) {
        throw failure(e);
      }
      if (state.aborted) {
        invoke(CANCEL, { rid }).catch(ignore);
        throw abortReason(signal);
      }
      const again = (p, op) => p.catch((e) =>
        (typeof e === 'string' && e.startsWith('unknown request') ? invoke(op, { rid }) : Promise.reject(e)));
      sent = again(sent, SEND);
      sent.catch(ignore);
      if (first) {
        first = again(first, READ);
        first.catch(ignore);
      }
      let head;
      try {
        head = await Promise.race([sent, aborted]);
      } catch (e) {
        if (state.aborted) throw abortReason(signal);
        throw failure(e);
      }
      state.head = true;
      return makeResponse(head, rid, state, first, method);
    } finally {
      if (signal && (state.finished || !state.head)) signal.removeEventListener('abort', onAbort);
    }
  }

  Object.defineProperty(api, 'http', { value: Object.freeze({ fetch }), enumerable: true });
})();
)JS";
}

}  // namespace fenu::host
