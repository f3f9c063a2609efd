#include "host/http_client.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <strings.h>
#include <system_error>
#include <utility>

#include "sys/files.hpp"

namespace fenu::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkLimit = 1024 * 1024;  // largest chunk handed to a reader at once
// Bytes a transfer that streams into a sink holds beyond what the sink took, before it pauses.
constexpr std::size_t kSpillLimit = 256 * 1024;

std::once_flag curl_once;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The host a request's Host header names, without its port.
std::string_view host_name(std::string_view host) {
  if (host.starts_with('[')) return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.rfind(':'));
}

// curl shows the head of each request it sends (a redirect's too) only to a debug callback: the cookies it
// carried tell the jar what was used.
int on_request_head(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  std::string_view head(data, size), host, cookies;
  while (!head.empty()) {
    const auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > 5 && strncasecmp(line.data(), "host:", 5) == 0) host = host_name(trim(line.substr(5)));
    else if (line.size() > 7 && strncasecmp(line.data(), "cookie:", 7) == 0) cookies = trim(line.substr(7));
  }
  if (!host.empty() && !cookies.empty()) static_cast<CookieUse*>(user)->sent(host, cookies);
  return 0;
}

void watch_sent_cookies(CURL* curl, CookieUse* use) {
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_request_head);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, use);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
}


}  // namespace

// One request. Its head and body chunks are handed over under its mutex; the fields at the end belong to the
// engine and are used under the engine's lock.
struct HttpClient::Transfer {
  HttpClient* client = nullptr;
  std::weak_ptr<Transfer> self;
  FetchRequest request;
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool claimed = false;  // someone asked for the head
  bool head_ready = false;
  bool done = false;
  bool cancelled = false;
  bool body_cancelled = false;
  bool stored_cookies = false;
  bool cookies_told = false;
  std::string error;
  FetchResponse response;
  HeadCallback on_head;
  std::vector<std::pair<std::string, std::string>> pending_headers;
  std::string pending_status_text;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t queued = 0;
  std::uint64_t received = 0;            // body bytes taken from the transfer
  std::optional<std::uint64_t> expected;  // the final head's announced body length
  bool wants_room = false;                // paused for a full buffer; a reader that takes from it pokes

  std::uint64_t rid = 0;
  ChunkCallback on_chunk;  // a reader waiting for the body's next answer
  std::shared_ptr<BodySink> sink;
  bool sink_waiting = false;  // the sink will tell when it has room
  bool sink_ended = false;
  Clock::time_point sent_at;  // its time-out counts from here

  // The engine's.
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  bool paused = false;
  bool in_line = false;
  bool running = false;

  bool stopped() const { return cancelled || body_cancelled; }
  std::size_t buffer_limit() const { return sink ? kSpillLimit : HttpClient::BODY_BUFFER; }
  std::optional<Clock::time_point> deadline() const {
    if (!request.timeout_ms) return std::nullopt;
    return sent_at + std::chrono::milliseconds(*request.timeout_ms);
  }
  // The reader's next answer is there: a chunk, the end or the error.
  bool body_ready() const { return !chunks.empty() || done || body_cancelled || (cancelled && !started); }
  // With the lock held and body_ready(): takes that answer; `last` tells that the request is to be forgotten,
  // `poke` that the transfer waits for the room just made.
  std::expected<std::vector<std::uint8_t>, std::string> take_body(bool& last, bool& poke) {
    last = false;
    poke = false;
    if (!chunks.empty() && !stopped()) {
      std::vector<std::uint8_t> out = std::move(chunks.front());
      chunks.pop_front();
      // Join small chunks so the reader gets fewer, larger pieces.
      while (!chunks.empty() && out.size() + chunks.front().size() <= kChunkLimit) {
        out.insert(out.end(), chunks.front().begin(), chunks.front().end());
        chunks.pop_front();
      }
      queued -= std::min(queued, out.size());
      if (wants_room && queued < buffer_limit()) poke = std::exchange(wants_room, false);
      cv.notify_all();
      return out;
    }
    last = true;
    std::string err = stopped() ? std::string(HttpClient::CANCELLED) : error;
    if (!err.empty()) return std::unexpected(err);
    return std::vector<std::uint8_t>{};
  }
  // With the lock held: hands the waiting reader its answer once there is one; call the result unlocked.
  std::function<void()> answer_reader() {
    if (!on_chunk || !body_ready()) return {};
    bool last = false, poke = false;
    auto body = take_body(last, poke);
    return [client = client, t = self.lock(), id = rid, last, poke, cb = std::exchange(on_chunk, {}),
            body = std::move(body)]() mutable {
      if (poke && t) client->poke(t);
      if (last) client->forget(id);
      cb(std::move(body));
    };
  }
};

// The one thread that drives every transfer, over an epoll set that curl's sockets and a wake-up counter are
// in. Its state is used under `m`, by the thread and by callers who put a request on its way at once.
// Callbacks for callers (heads, chunks) are collected while the lock is held and called once it is not.
struct HttpClient::Engine {
  explicit Engine(HttpClient* c) : client(c) {}

  HttpClient* client;
  std::mutex m;
  CURLM* multi = nullptr;
  int epfd = -1, evfd = -1;
  std::thread thread;
  bool stopping = false;
  std::deque<std::shared_ptr<Transfer>> line;  // waiting for a slot, in order
  Clock::time_point line_deadline = Clock::time_point::max();  // the earliest time-out in line
  std::map<CURL*, std::shared_ptr<Transfer>> running;
  Clock::time_point timer_at = Clock::time_point::max();       // when curl wants to be called
  Clock::time_point sleeping_until = Clock::time_point::min();  // while the thread sleeps: when it wakes
  std::vector<std::function<void()>> deferred;
  std::mutex poke_m;
  std::vector<std::weak_ptr<Transfer>> poked;

  void defer(std::function<void()> f) { deferred.push_back(std::move(f)); }
  std::vector<std::function<void()>> take_deferred() { return std::exchange(deferred, {}); }
  static void run_all(std::vector<std::function<void()>> fns) {
    for (auto& f : fns) f();
  }

  void wake() {
    const std::uint64_t one = 1;
    if (evfd >= 0) (void)!::write(evfd, &one, sizeof one);
  }
  // After a caller changed what the thread waits for: wakes it when it sleeps past that.
  void nudge() {
    if (std::min(timer_at, line_deadline) < sleeping_until) wake();
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* e = static_cast<Engine*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(e->epfd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    if (epoll_ctl(e->epfd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) epoll_ctl(e->epfd, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }
  static int on_timer(CURLM*, long ms, void* user) {
    auto* e = static_cast<Engine*>(user);
    e->timer_at = ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  // With the lock held: the multi handle, the epoll set, the wake-up and the thread, made once; the error
  // when one of them cannot be made (a later request tries again).
  std::expected<void, std::string> ready() {
    if (thread.joinable()) return {};
    const auto fail = [](std::string what) {
      return std::unexpected("the HTTP client cannot start its transfers: " + what);
    };
    if (!multi) {
      multi = curl_multi_init();
      if (!multi) return fail("out of memory");
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
    if (epfd < 0 && (epfd = epoll_create1(EPOLL_CLOEXEC)) < 0) return fail(std::strerror(errno));
    if (evfd < 0) {
      const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) return fail(std::strerror(errno));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return fail(why);
      }
      evfd = fd;
    }
    try {
      thread = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return fail(e.code().message());
    }
    return {};
  }

  // Lets curl act on a socket (or on its timer), then ends the transfers that are over.
  void act(curl_socket_t s, int flags) {
    int left = 0;
    curl_multi_socket_action(multi, s, flags, &left);
    collect();
  }
  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running.find(msg->easy_handle);
      if (it == running.end()) continue;
      auto t = it->second;
      finish(t, msg->data.result);
    }
  }

  // Puts the transfer on its way: its handle into the multi handle, its time-out what is left of it.
  void start(const std::shared_ptr<Transfer>& t);
  // Ends a running transfer (or one that never ran: no handle) with curl's result.
  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc);
  // The waiting requests go out while there is room.
  void admit() {
    if (!thread.joinable() || stopping) return;
    while (running.size() < MAX_IN_FLIGHT && !line.empty()) {
      auto t = std::move(line.front());
      line.pop_front();
      t->in_line = false;
      start(t);
    }
    if (line.empty()) line_deadline = Clock::time_point::max();
  }
  // Requests whose time ran out in line fail with the time-out, unsent.
  void expire() {
    const auto now = Clock::now();
    if (now < line_deadline) return;
    line_deadline = Clock::time_point::max();
    for (auto it = line.begin(); it != line.end();) {
      const auto d = (*it)->deadline();
      if (d && *d <= now) {
        auto t = std::move(*it);
        it = line.erase(it);
        t->in_line = false;
        finish(t, CURLE_OPERATION_TIMEDOUT);
      } else {
        if (d) line_deadline = std::min(line_deadline, *d);
        ++it;
      }
    }
  }
  void enqueue(std::shared_ptr<Transfer> t) {
    if (const auto d = t->deadline()) line_deadline = std::min(line_deadline, *d);
    t->in_line = true;
    line.push_back(std::move(t));
  }
  // Takes the transfer out of line or off the wire, stopped.
  void stop(const std::shared_ptr<Transfer>& t) {
    if (t->in_line) {
      line.erase(std::find(line.begin(), line.end(), t));
      t->in_line = false;
      finish(t, CURLE_OK);
    } else if (t->running) {
      finish(t, CURLE_OK);
    }
  }
  // Hands the sink what it has room for and its end once everything is in it. False when the sink is gone
  // with bytes still to come: the body is then cancelled.
  bool drain(Transfer* t);
  // A reader made room, a sink has room, or the transfer is to be looked at again.
  void revisit(const std::shared_ptr<Transfer>& t);
  void take_pokes() {
    std::vector<std::weak_ptr<Transfer>> list;
    {
      std::lock_guard lock(poke_m);
      list.swap(poked);
    }
    for (auto& w : list)
      if (auto t = w.lock()) revisit(t);
  }

  void loop() {
    std::unique_lock lock(m);
    epoll_event events[64];
    while (!stopping) {
      const auto until = std::min(timer_at, line_deadline);
      int wait_ms = -1;
      if (until != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      sleeping_until = until;
      lock.unlock();
      const int n = epoll_wait(epfd, events, 64, wait_ms);
      lock.lock();
      sleeping_until = Clock::time_point::min();
      if (stopping) break;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == evfd) {
          std::uint64_t count = 0;
          (void)!::read(evfd, &count, sizeof count);
          continue;
        }
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        act(fd, flags);
      }
      take_pokes();
      if (Clock::now() >= timer_at) {
        timer_at = Clock::time_point::max();
        act(CURL_SOCKET_TIMEOUT, 0);
      }
      expire();
      admit();
      if (!deferred.empty()) {
        auto later = take_deferred();
        lock.unlock();
        run_all(std::move(later));
        lock.lock();
      }
    }
  }
};

struct TransferRunner {
  // With the transfer's lock held: the head is there. Gives the callback to call once unlocked.
  static HttpClient::HeadCallback publish_head(HttpClient::Transfer* t, CURL* curl) {
    if (t->head_ready) return {};
    long status = 0;
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    t->response.status = status;
    t->response.status_text = t->pending_status_text;
    t->response.url = url ? url : t->request.url;
    t->response.headers = t->pending_headers;
    // The announced length of the body as it reaches the reader (a coded body is decoded on the way).
    bool coded = false;
    for (const auto& [name, value] : t->response.headers) {
      if (name == "content-encoding") coded = true;
      if (name == "content-length") {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size()) t->expected = n;
      }
    }
    if (coded) t->expected.reset();
    t->head_ready = true;
    t->cv.notify_all();
    return std::exchange(t->on_head, {});
  }

  static bool has_location(const HttpClient::Transfer* t) {
    return std::any_of(t->pending_headers.begin(), t->pending_headers.end(),
                       [](const auto& h) { return h.first == "location"; });
  }

  // Tells the listener once that this request's responses stored cookies.
  static void tell_cookies(HttpClient* client, HttpClient::Transfer* t) {
    {
      std::lock_guard lock(t->m);
      if (!t->stored_cookies || t->cookies_told) return;
      t->cookies_told = true;
    }
    (void)client->bounded_jar();  // the new cookies count as used now; the jar stays within its bounds
    if (client->cookie_listener_) client->cookie_listener_();
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<HttpClient::Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    HttpClient::HeadCallback told;
    std::expected<FetchResponse, std::string> head;
    bool refuse = false;
    {
      std::lock_guard lock(t->m);
      if (t->stopped()) return 0;
      if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or a 100 Continue): its own headers.
        t->pending_headers.clear();
        const auto sp1 = line.find(' ');
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        t->pending_status_text = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
      } else if (line.empty()) {
        // The end of one response's head. Interim answers and redirects that curl follows are not the
        // final head; anything else is, and the caller gets it now rather than with the first body bytes.
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        const bool interim = status >= 100 && status < 200;
        const bool redirect = status >= 300 && status < 400 && has_location(t);
        const auto mode = t->request.redirect;
        if (!interim && !(redirect && mode == FetchRequest::Redirect::follow)) {
          if (redirect && mode == FetchRequest::Redirect::error) {
            t->error = "unexpected redirect";
            refuse = true;
          } else {
            told = publish_head(t, t->curl);
            if (told) head = t->response;
          }
        }
      } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "set-cookie") t->stored_cookies = true;
        t->pending_headers.emplace_back(std::move(name), std::string(value));
      }
    }
    if (refuse) return 0;  // ends the transfer; its error is already set
    if (told)
      t->client->engine_->defer([client = t->client, t = t->self.lock(), told = std::move(told), head = std::move(head)]() mutable {
        if (t) tell_cookies(client, t.get());
        told(std::move(head));
      });
    return size * n;
  }


  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<HttpClient::Transfer*>(user);
    auto* engine = t->client->engine_.get();
    std::unique_lock lock(t->m);
    // A body without a head block before it (HTTP/0.9) still hands the head over first.
    if (auto told = publish_head(t, t->curl))
      engine->defer([told = std::move(told), head = t->response]() mutable { told(std::move(head)); });
    if (t->stopped()) return 0;  // aborts the transfer
    if (t->queued >= t->buffer_limit()) {
      // Nobody takes the body as fast as it comes: the transfer waits, and the bytes stay with curl.
      t->paused = true;
      t->wants_room = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    t->chunks.emplace_back(bytes, bytes + size * n);
    t->queued += size * n;
    t->received += size * n;
    t->cv.notify_all();
    if (t->sink && !engine->drain(t)) return 0;
    if (auto answer = t->answer_reader()) engine->defer(std::move(answer));
    return size * n;
  }

  static CURL* make_handle(HttpClient* client, HttpClient::Transfer* t, long timeout_ms) {
    CURL* curl = curl_easy_init();
    const FetchRequest& r = t->request;
    curl_easy_setopt(curl, CURLOPT_SHARE, client->share_);
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // the cookie engine on, over the shared jar
    watch_sent_cookies(curl, &client->cookie_use_);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    // A proxy's answer to CONNECT is not the response.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (r.redirect == FetchRequest::Redirect::follow) {
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, r.max_redirections);
      // As fetch does: a 301/302/303 answer to a POST is followed with a GET.
      curl_easy_setopt(curl, CURLOPT_POSTREDIR, 0L);
    }
    if (r.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (r.method != "POST" && !(r.method == "GET" && !r.has_body)) {
      // GET and POST are curl's own, so a redirect can turn a POST into a GET as fetch does; a GET that
      // carries a body stays a GET.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.has_body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.empty() ? "" : reinterpret_cast<const char*>(r.body.data()));
    } else if (r.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    bool has_expect = false, has_type = false;
    for (const auto& [name, value] : r.headers) {
      std::string line = name + (value.empty() ? ";" : ": " + value);
      t->headers = curl_slist_append(t->headers, line.c_str());
      if (strcasecmp(name.c_str(), "expect") == 0) has_expect = true;
      if (strcasecmp(name.c_str(), "content-type") == 0) has_type = true;
    }
    if (!has_expect) t->headers = curl_slist_append(t->headers, "Expect:");
    // A body goes with the type its sender gave it, or none; never curl's form type.
    if (!has_type) t->headers = curl_slist_append(t->headers, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t->headers);
    if (r.connect_timeout_ms) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, *r.connect_timeout_ms);
    if (timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(curl, CURLOPT_PRIVATE, t);
    t->curl = curl;
    return curl;
  }


  // What a transfer that is over, or that never began (no handle, stopped), leaves for those who wait: the
  // head or the error for the one who asked for it, and the reader's answer.
  struct Outcome {
    HttpClient::HeadCallback told;
    std::expected<FetchResponse, std::string> head = std::unexpected(std::string());
    std::function<void()> reader;
    void deliver() {
      if (told) told(std::move(head));
      if (reader) reader();
    }
  };
  static Outcome conclude(HttpClient::Transfer* t, CURL* curl, CURLcode rc) {
    Outcome out;
    if (t->stopped()) {
      if (t->error.empty()) t->error = HttpClient::CANCELLED;
    } else if (rc == CURLE_OK && curl) {
      out.told = publish_head(t, curl);
      if (out.told) out.head = t->response;
    } else if (!t->error.empty()) {
      // Set by the transfer itself ("unexpected redirect") or by its start.
    } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
      t->error = "too many redirects";
    } else {
      t->error = curl_easy_strerror(rc);
    }
    if (!t->head_ready && !out.told) {
      out.told = std::exchange(t->on_head, {});
      out.head = std::unexpected(t->error.empty() ? std::string("request failed") : t->error);
    }
    t->done = true;
    t->cv.notify_all();
    out.reader = t->answer_reader();
    return out;
  }
};

void HttpClient::Engine::start(const std::shared_ptr<Transfer>& t) {
  long timeout_ms = 0;
  {
    std::lock_guard lock(t->m);
    if (t->stopped()) {
      auto out = TransferRunner::conclude(t.get(), nullptr, CURLE_OK);
      defer([out = std::move(out)]() mutable { out.deliver(); });
      return;
    }
    if (const auto d = t->deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
      if (left <= 0) {
        auto out = TransferRunner::conclude(t.get(), nullptr, CURLE_OPERATION_TIMEDOUT);
        defer([out = std::move(out)]() mutable { out.deliver(); });
        return;
      }
      timeout_ms = static_cast<long>(left);
    }
  }
  CURL* curl = TransferRunner::make_handle(client, t.get(), timeout_ms);
  if (!curl || curl_multi_add_handle(multi, curl) != CURLM_OK) {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(std::exchange(t->headers, nullptr));
    t->curl = nullptr;
    std::lock_guard lock(t->m);
    t->error = "the HTTP client cannot start the transfer: out of memory";
    auto out = TransferRunner::conclude(t.get(), nullptr, CURLE_OUT_OF_MEMORY);
    defer([out = std::move(out)]() mutable { out.deliver(); });
    return;
  }
  running[curl] = t;
  t->running = true;
}

void HttpClient::Engine::finish(const std::shared_ptr<Transfer>& t, CURLcode rc) {
  CURL* curl = t->curl;
  if (t->running) {
    curl_multi_remove_handle(multi, curl);
    running.erase(curl);
    t->running = false;
  }
  {
    std::lock_guard lock(t->m);
    auto out = TransferRunner::conclude(t.get(), curl, rc);
    defer([out = std::move(out)]() mutable { out.deliver(); });
    if (t->sink) drain(t.get());
  }
  if (curl) {
    curl_easy_cleanup(curl);
    t->curl = nullptr;
  }
  curl_slist_free_all(std::exchange(t->headers, nullptr));
  t->paused = false;
  defer([client = client, t] { TransferRunner::tell_cookies(client, t.get()); });
}

bool HttpClient::Engine::drain(Transfer* t) {
  if (!t->sink || t->sink_ended) return true;
  while (!t->chunks.empty() && !t->stopped() && t->sink->has_room()) {
    t->queued -= std::min(t->queued, t->chunks.front().size());
    t->sink->send(std::move(t->chunks.front()));
    t->chunks.pop_front();
  }
  if (t->stopped() || (t->chunks.empty() && t->done)) {
    t->sink_ended = true;
    if (t->stopped()) t->sink->discard();
    else if (!t->error.empty()) t->sink->fail(t->error);
    else t->sink->close();
    defer([client = client, id = t->rid] { client->forget(id); });
    return true;
  }
  if (!t->chunks.empty() && !t->sink_waiting) {
    if (t->sink->gone()) {
      t->body_cancelled = true;
      t->sink_ended = true;
      t->sink->discard();
      defer([client = client, id = t->rid] { client->forget(id); });
      return false;
    }
    t->sink_waiting = true;
    t->sink->when_room([client = client, w = t->self] {
      if (auto t = w.lock()) client->poke(t);
    });
  }
  return true;
}

void HttpClient::Engine::revisit(const std::shared_ptr<Transfer>& t) {
  bool resume = false, gone = false;
  {
    std::lock_guard lock(t->m);
    t->sink_waiting = false;
    if (t->sink) gone = !drain(t.get());
    if (t->stopped()) gone = true;
    resume = !gone && t->paused && t->queued < t->buffer_limit();
    if (resume) t->wants_room = false;
  }
  if (gone) return stop(t);
  if (resume && t->running) {
    t->paused = false;
    curl_easy_pause(t->curl, CURLPAUSE_CONT);  // may hand over bytes at once
    collect();
  }
}

HttpClient::HttpClient(std::filesystem::path jar_path)
    : jar_path_(std::move(jar_path)), engine_(std::make_unique<Engine>(this)) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient*>(user)->share_locks_[static_cast<int>(data) % 8].lock();
  });
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->share_locks_[static_cast<int>(data) % 8].unlock();
  });
  share_ = share;
}

HttpClient::~HttpClient() {
  auto& e = *engine_;
  {
    std::lock_guard lock(e.m);
    e.stopping = true;
    e.wake();
  }
  if (e.thread.joinable()) e.thread.join();
  std::vector<std::shared_ptr<Transfer>> all;
  {
    std::lock_guard lock(map_mutex_);
    for (auto& [id, t] : transfers_) all.push_back(t);
    transfers_.clear();
  }
  std::vector<std::function<void()>> later;
  {
    std::lock_guard lock(e.m);
    for (auto& t : all) {
      std::lock_guard tl(t->m);
      t->cancelled = true;
    }
    for (auto& t : all) e.stop(t);
    for (auto it = e.running.begin(); it != e.running.end(); it = e.running.begin()) e.finish(it->second, CURLE_OK);
    later = e.take_deferred();
  }
  Engine::run_all(std::move(later));
  if (e.multi) curl_multi_cleanup(e.multi);
  if (e.evfd >= 0) ::close(e.evfd);
  if (e.epfd >= 0) ::close(e.epfd);
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

std::expected<void, std::string> HttpClient::load_jar() {
  if (auto made = sys::create_directories(jar_path_.parent_path(), sys::FileMode::owner_only); !made) return made;
  auto text = read_jar_file(jar_path_);
  if (!text) return std::unexpected(text.error());
  auto read = *text ? jar_lines_from_json(**text) : std::nullopt;
  // A file that is no jar at all is kept aside, never written over.
  if (*text && !read)
    if (auto aside = set_aside_damaged_jar(jar_path_); !aside) return std::unexpected(aside.error());
  std::vector<std::string> lines = std::move(read).value_or(std::vector<std::string>{});
  // No jar (any more), or a link in its place: an empty one is made now, so a folder that takes none fails
  // here.
  if (!read)
    if (auto created = write_jar_file(jar_path_, "[]"); !created) return created;
  // The file lists the least recently used first; what lies beyond the bounds is not loaded.
  const auto keep = within_bounds(lines);
  std::erase_if(lines, [&, i = std::size_t{0}](const std::string&) mutable { return !keep[i++]; });
  cookie_use_.loaded(lines);
  std::lock_guard lock(jar_mutex_);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_SHARE, share_);
  curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
  for (const auto& line : lines) curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str());
  curl_easy_cleanup(curl);
  return {};
}

std::vector<std::string> HttpClient::bounded_jar() {
  std::lock_guard lock(jar_mutex_);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_SHARE, share_);
  curl_slist* list = nullptr;
  curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list);
  std::vector<std::string> lines;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (auto* item = list; item; item = item->next)
    if (!has_expired(item->data, now)) lines.emplace_back(item->data);
  curl_slist_free_all(list);
  auto ordered = cookie_use_.order(lines);
  const auto keep = within_bounds(ordered);
  std::vector<std::string> kept;
  kept.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(ordered[i]));
    else curl_easy_setopt(curl, CURLOPT_COOKIELIST, deleting_line(ordered[i]).c_str());
  }
  curl_easy_cleanup(curl);
  return kept;
}

std::string HttpClient::jar_json() { return jar_json_from_lines(bounded_jar()); }

std::expected<void, std::string> HttpClient::save_jar() {
  std::lock_guard lock(save_mutex_);
  return write_jar_file(jar_path_, jar_json());
}

void HttpClient::set_cookie_listener(std::function<void()> listener) { cookie_listener_ = std::move(listener); }


std::uint64_t HttpClient::create(FetchRequest request) {
  auto t = std::make_shared<Transfer>();
  t->client = this;
  t->self = t;
  t->request = std::move(request);
  std::lock_guard lock(map_mutex_);
  while (transfers_.contains(next_rid_)) ++next_rid_;
  const std::uint64_t rid = next_rid_++;
  t->rid = rid;
  transfers_[rid] = std::move(t);
  return rid;
}

std::expected<void, std::string> HttpClient::create(FetchRequest request, std::uint64_t rid) {
  if (rid == 0 || rid > MAX_REQUEST_ID) return std::unexpected("invalid request id " + std::to_string(rid));
  auto t = std::make_shared<Transfer>();
  t->client = this;
  t->self = t;
  t->request = std::move(request);
  t->rid = rid;
  std::lock_guard lock(map_mutex_);
  if (!transfers_.emplace(rid, std::move(t)).second) return std::unexpected("request id " + std::to_string(rid) + " is in use");
  return {};
}

std::shared_ptr<HttpClient::Transfer> HttpClient::find(std::uint64_t rid) {
  std::lock_guard lock(map_mutex_);
  auto it = transfers_.find(rid);
  return it == transfers_.end() ? nullptr : it->second;
}

void HttpClient::forget(std::uint64_t rid) {
  std::lock_guard lock(map_mutex_);
  transfers_.erase(rid);
}

std::size_t HttpClient::pending() const {
  std::lock_guard lock(map_mutex_);
  return transfers_.size();
}

bool HttpClient::known(std::uint64_t rid) const {
  std::lock_guard lock(map_mutex_);
  return transfers_.contains(rid);
}

void HttpClient::poke(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(engine_->poke_m);
    engine_->poked.push_back(t);
  }
  engine_->wake();
}

void HttpClient::launch(std::shared_ptr<Transfer> t) {
  auto& e = *engine_;
  std::vector<std::function<void()>> later;
  {
    std::lock_guard lock(e.m);
    if (auto made = e.ready(); !made || e.stopping) {
      std::lock_guard tl(t->m);
      t->error = made ? std::string(CANCELLED) : made.error();
      auto out = TransferRunner::conclude(t.get(), nullptr, CURLE_FAILED_INIT);
      e.defer([out = std::move(out)]() mutable { out.deliver(); });
    } else if (e.running.size() < MAX_IN_FLIGHT && e.line.empty()) {
      e.start(t);
      // Out from here at once: on a connection kept open, the request is sent before this returns.
      if (t->running) e.act(CURL_SOCKET_TIMEOUT, 0);
    } else {
      e.enqueue(std::move(t));
    }
    e.admit();
    e.nudge();
    later = e.take_deferred();
  }
  Engine::run_all(std::move(later));
}

void HttpClient::start(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return;
  {
    std::lock_guard lock(t->m);
    if (t->started || t->cancelled) return;
    t->started = true;
    t->sent_at = Clock::now();
  }
  launch(std::move(t));
}

void HttpClient::send_async(std::uint64_t rid, HeadCallback done) {
  auto t = find(rid);
  if (!t) return done(std::unexpected(std::string("unknown request")));
  std::unique_lock lock(t->m);
  if (t->claimed) {
    lock.unlock();
    return done(std::unexpected(std::string("request already sent")));
  }
  if (t->cancelled && !t->started) {
    lock.unlock();
    forget(rid);
    return done(std::unexpected(std::string(CANCELLED)));
  }
  t->claimed = true;
  // Failures forget the request; a head leaves it for its body.
  HeadCallback told = [this, rid, done = std::move(done)](std::expected<FetchResponse, std::string> head) {
    if (!head) forget(rid);
    done(std::move(head));
  };
  if (t->started) {
    // Started early: its head (or its failure) may be there already.
    if (t->head_ready) {
      FetchResponse head = t->response;
      lock.unlock();
      return told(std::move(head));
    }
    if (t->done) {
      std::string error = t->error.empty() ? std::string("request failed") : t->error;
      lock.unlock();
      return told(std::unexpected(std::move(error)));
    }
    t->on_head = std::move(told);
    return;
  }
  t->started = true;
  t->sent_at = Clock::now();
  t->on_head = std::move(told);
  lock.unlock();
  launch(std::move(t));
}

std::expected<FetchResponse, std::string> HttpClient::send(std::uint64_t rid) {
  std::promise<std::expected<FetchResponse, std::string>> promise;
  auto answer = promise.get_future();
  send_async(rid, [&promise](std::expected<FetchResponse, std::string> head) { promise.set_value(std::move(head)); });
  return answer.get();
}

std::expected<std::vector<std::uint8_t>, std::string> HttpClient::read_body(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return std::vector<std::uint8_t>{};
  std::unique_lock lock(t->m);
  t->cv.wait(lock, [&] { return t->body_ready(); });
  bool last = false, wake = false;
  auto body = t->take_body(last, wake);
  lock.unlock();
  if (wake) poke(t);
  if (last) forget(rid);
  return body;
}

void HttpClient::read_body_async(std::uint64_t rid, ChunkCallback done) {
  auto t = find(rid);
  if (!t) return done(std::vector<std::uint8_t>{});
  std::unique_lock lock(t->m);
  if (t->on_chunk || t->sink) {
    lock.unlock();
    return done(std::unexpected(std::string("the body is already being read")));
  }
  t->on_chunk = std::move(done);
  auto answer = t->answer_reader();
  lock.unlock();
  if (answer) answer();
}

void HttpClient::stream_body(std::uint64_t rid, std::shared_ptr<BodySink> sink) {
  auto t = find(rid);
  if (!t) return sink->close();
  auto& e = *engine_;
  std::vector<std::function<void()>> later;
  {
    std::lock_guard lock(e.m);
    bool gone = false;
    {
      std::lock_guard tl(t->m);
      if (t->sink || t->on_chunk) return sink->fail("the body is already being read");
      t->sink = std::move(sink);
      gone = !e.drain(t.get());
    }
    if (gone) e.stop(t);
    else e.revisit(t);
    e.admit();
    e.nudge();
    later = e.take_deferred();
  }
  Engine::run_all(std::move(later));
}

bool HttpClient::body_complete(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return false;
  std::lock_guard lock(t->m);
  if (!t->chunks.empty() || t->stopped()) return false;
  return (t->done && t->error.empty()) || (t->head_ready && t->expected && t->received == *t->expected);
}

bool HttpClient::stop_with(std::uint64_t rid, bool Transfer::*flag) {
  auto t = find(rid);
  if (!t) return false;
  auto& e = *engine_;
  std::vector<std::function<void()>> later;
  {
    std::lock_guard lock(e.m);
    {
      std::lock_guard tl(t->m);
      (*t).*flag = true;
      t->cv.notify_all();
      if (auto answer = t->answer_reader()) e.defer(std::move(answer));
    }
    e.stop(t);
    e.admit();
    e.nudge();
    later = e.take_deferred();
  }
  if (flag == &Transfer::body_cancelled) forget(rid);
  Engine::run_all(std::move(later));
  return true;
}

void HttpClient::cancel(std::uint64_t rid) { stop_with(rid, &Transfer::cancelled); }

void HttpClient::cancel_body(std::uint64_t rid) { stop_with(rid, &Transfer::body_cancelled); }

void HttpClient::cancel_owned_by(std::string_view owner) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(map_mutex_);
    for (const auto& [id, t] : transfers_)
      if (t->request.owner == owner) ids.push_back(id);
  }
  for (auto id : ids) cancel_body(id);
}

}  // namespace fenu::host
