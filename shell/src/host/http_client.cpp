#include "host/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <functional>
#include <future>
#include <strings.h>
#include <utility>

#include "host/thread_cache.hpp"
#include "sys/files.hpp"

namespace fenu::host {
namespace {

constexpr std::size_t kBodyQueueLimit = 4 * 1024 * 1024;  // bytes buffered before the transfer waits
constexpr std::size_t kChunkLimit = 1024 * 1024;          // largest chunk handed to the page at once

std::once_flag curl_once;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The key of an address's transfer slots: its scheme, host name and port.
std::string host_of(const std::string& url) {
  std::string key = url;
  CURLU* u = curl_url();
  if (!u) throw std::bad_alloc();
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    key = std::string(scheme) + "://" + host + ":" + port;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return key;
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

// One request: its curl handle runs on a thread of its own, under a multi handle of its own so a cancel can
// wake it at once; the head and the body chunks are handed over under the mutex.
struct HttpClient::Transfer {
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
  CURLM* multi = nullptr;  // while the transfer runs
  std::vector<std::pair<std::string, std::string>> pending_headers;
  std::string pending_status_text;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t queued = 0;
  std::uint64_t received = 0;            // body bytes taken from the transfer
  std::optional<std::uint64_t> expected;  // the final head's announced body length

  std::uint64_t rid = 0;
  ChunkCallback on_chunk;  // a reader waiting for the body's next answer
  std::string host;        // the key of its transfer slot, once launched

  bool stopped() const { return cancelled || body_cancelled; }
  // The reader's next answer is there: a chunk, the end or the error.
  bool body_ready() const { return !chunks.empty() || done || body_cancelled || (cancelled && !started); }
  // With the lock held and body_ready(): takes that answer; `last` tells that the request is to be forgotten.
  std::expected<std::vector<std::uint8_t>, std::string> take_body(bool& last) {
    last = false;
    if (!chunks.empty() && !stopped()) {
      std::vector<std::uint8_t> out = std::move(chunks.front());
      chunks.pop_front();
      // Join small chunks so the reader gets fewer, larger pieces.
      while (!chunks.empty() && out.size() + chunks.front().size() <= kChunkLimit) {
        out.insert(out.end(), chunks.front().begin(), chunks.front().end());
        chunks.pop_front();
      }
      queued -= std::min(queued, out.size());
      cv.notify_all();
      return out;
    }
    last = true;
    std::string err = stopped() ? std::string(HttpClient::CANCELLED) : error;
    if (!err.empty()) return std::unexpected(err);
    return std::vector<std::uint8_t>{};
  }
  // With the lock held: hands the waiting reader its answer once there is one; call the result unlocked.
  std::function<void()> answer_reader(HttpClient* client) {
    if (!on_chunk || !body_ready()) return {};
    bool last = false;
    auto body = take_body(last);
    return [client, id = rid, last, cb = std::exchange(on_chunk, {}), body = std::move(body)]() mutable {
      if (last) client->forget(id);
      cb(std::move(body));
    };
  }

  void wake() {
    cv.notify_all();
    if (multi) curl_multi_wakeup(multi);
  }
};

struct TransferRunner {
  struct Context {
    HttpClient* client;
    HttpClient::Transfer* transfer;
    CURL* curl;
    // On the caller's thread (before the transfer's own takes over) a full queue pauses the transfer
    // instead of waiting for the reader, whom the caller may be the one to serve.
    bool on_caller = false;
    bool paused = false;
  };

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
    auto* ctx = static_cast<Context*>(user);
    auto* t = ctx->transfer;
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
        curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &status);
        const bool interim = status >= 100 && status < 200;
        const bool redirect = status >= 300 && status < 400 && has_location(t);
        const auto mode = t->request.redirect;
        if (!interim && !(redirect && mode == FetchRequest::Redirect::follow)) {
          if (redirect && mode == FetchRequest::Redirect::error) {
            t->error = "unexpected redirect";
            refuse = true;
          } else {
            told = publish_head(t, ctx->curl);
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
    if (told) {
      tell_cookies(ctx->client, t);
      told(std::move(head));
    }
    return size * n;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* ctx = static_cast<Context*>(user);
    auto* t = ctx->transfer;
    HttpClient::HeadCallback told;
    FetchResponse head;
    {
      std::unique_lock lock(t->m);
      // A body without a head block before it (HTTP/0.9) still hands the head over first.
      told = publish_head(t, ctx->curl);
      if (told) head = t->response;
    }
    if (told) told(std::move(head));
    std::unique_lock lock(t->m);
    if (t->stopped()) return 0;  // aborts the transfer
    if (ctx->on_caller && t->queued >= kBodyQueueLimit) {
      ctx->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->cv.wait(lock, [&] { return t->queued < kBodyQueueLimit || t->stopped(); });
    if (t->stopped()) return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    t->chunks.emplace_back(bytes, bytes + size * n);
    t->queued += size * n;
    t->received += size * n;
    t->cv.notify_all();
    auto answer = t->answer_reader(ctx->client);
    lock.unlock();
    if (answer) answer();
    return size * n;
  }

  static CURL* make_handle(HttpClient* client, HttpClient::Transfer* t, Context* ctx, curl_slist** headers) {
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
      *headers = curl_slist_append(*headers, line.c_str());
      if (strcasecmp(name.c_str(), "expect") == 0) has_expect = true;
      if (strcasecmp(name.c_str(), "content-type") == 0) has_type = true;
    }
    if (!has_expect) *headers = curl_slist_append(*headers, "Expect:");
    // A body goes with the type its sender gave it, or none; never curl's form type.
    if (!has_type) *headers = curl_slist_append(*headers, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, *headers);
    if (r.connect_timeout_ms) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, *r.connect_timeout_ms);
    if (r.timeout_ms) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, *r.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, ctx);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, ctx);
    ctx->curl = curl;
    return curl;
  }

  // A transfer's handles, set up (and its request on its way) before its thread takes it over.
  struct Running {
    Context ctx;
    curl_slist* headers = nullptr;
    CURL* curl = nullptr;
    CURLM* multi = nullptr;
  };

  // Sets the transfer up and lets curl do what it can at once (for a reused connection: send the request),
  // so the request is out while the transfer's thread wakes up.
  static std::shared_ptr<Running> begin(HttpClient* client, HttpClient::Transfer* t) {
    auto r = std::make_shared<Running>();
    r->ctx = Context{client, t, nullptr};
    r->curl = make_handle(client, t, &r->ctx, &r->headers);
    r->multi = curl_multi_init();
    curl_multi_add_handle(r->multi, r->curl);
    {
      std::lock_guard lock(t->m);
      t->multi = r->multi;
      if (t->stopped()) return r;
    }
    int running = 0;
    r->ctx.on_caller = true;
    curl_multi_perform(r->multi, &running);
    r->ctx.on_caller = false;
    return r;
  }

  static void run(HttpClient* client, std::shared_ptr<HttpClient::Transfer> t, std::shared_ptr<Running> r) {
    CURL* curl = r->curl;
    CURLM* multi = r->multi;
    curl_slist* headers = r->headers;
    if (std::exchange(r->ctx.paused, false)) curl_easy_pause(curl, CURLPAUSE_CONT);  // may write at once
    bool stopped = false;
    {
      std::lock_guard lock(t->m);
      stopped = t->stopped();
    }
    CURLcode rc = CURLE_OK;
    int running = 1;
    while (!stopped) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (!running) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        break;
      }
      {
        std::lock_guard lock(t->m);
        stopped = t->stopped();
      }
      if (!stopped) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    auto outcome = conclude(client, t.get(), curl, rc);
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    tell_cookies(client, t.get());
    outcome.deliver();
    const std::string host = std::move(t->host);
    t.reset();
    // The slot goes to the next in line, started from this thread as the caller would have.
    for (auto& next : client->slots_.leave(host)) client->run_now(std::move(next));
    client->thread_ended();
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
  static Outcome conclude(HttpClient* client, HttpClient::Transfer* t, CURL* curl, CURLcode rc) {
    Outcome out;
    std::lock_guard lock(t->m);
    t->multi = nullptr;
    if (t->stopped()) {
      if (t->error.empty()) t->error = HttpClient::CANCELLED;
    } else if (rc == CURLE_OK && curl) {
      out.told = publish_head(t, curl);
      if (out.told) out.head = t->response;
    } else if (!t->error.empty()) {
      // Set by the transfer itself ("unexpected redirect").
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
    out.reader = t->answer_reader(client);
    return out;
  }
};

HttpClient::HttpClient(std::filesystem::path jar_path) : jar_path_(std::move(jar_path)) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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
  std::vector<std::shared_ptr<Transfer>> all;
  {
    std::lock_guard lock(map_mutex_);
    for (auto& [id, t] : transfers_) all.push_back(t);
    transfers_.clear();
  }
  for (auto& t : all) {
    std::lock_guard lock(t->m);
    t->cancelled = true;
    t->wake();
  }
  all.clear();
  for (auto& t : slots_.withdraw_all()) {
    {
      std::lock_guard lock(t->m);
      t->cancelled = true;
    }
    TransferRunner::conclude(this, t.get(), nullptr, CURLE_OK).deliver();
  }
  std::unique_lock lock(threads_mutex_);
  threads_done_.wait(lock, [&] { return threads_ == 0; });
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void HttpClient::thread_ended() {
  std::lock_guard lock(threads_mutex_);
  --threads_;
  threads_done_.notify_all();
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

void HttpClient::launch(std::shared_ptr<Transfer> t) {
  t->host = host_of(t->request.url);
  if (slots_.enter(t, t->host)) run_now(std::move(t));
}

bool HttpClient::settle_if_waiting(const std::shared_ptr<Transfer>& t) {
  if (!slots_.withdraw(t)) return false;
  TransferRunner::conclude(this, t.get(), nullptr, CURLE_OK).deliver();
  return true;
}

void HttpClient::run_now(std::shared_ptr<Transfer> t) {
  {
    std::lock_guard count(threads_mutex_);
    ++threads_;
  }
  auto running = TransferRunner::begin(this, t.get());
  ThreadCache::shared().run([this, t = std::move(t), running = std::move(running)]() mutable {
    TransferRunner::run(this, std::move(t), std::move(running));
  });
}

void HttpClient::start(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return;
  {
    std::lock_guard lock(t->m);
    if (t->started || t->cancelled) return;
    t->started = true;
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
  bool last = false;
  auto body = t->take_body(last);
  lock.unlock();
  if (last) forget(rid);
  return body;
}

void HttpClient::read_body_async(std::uint64_t rid, ChunkCallback done) {
  auto t = find(rid);
  if (!t) return done(std::vector<std::uint8_t>{});
  std::unique_lock lock(t->m);
  if (t->on_chunk) {
    lock.unlock();
    return done(std::unexpected(std::string("the body is already being read")));
  }
  t->on_chunk = std::move(done);
  auto answer = t->answer_reader(this);
  lock.unlock();
  if (answer) answer();
}

bool HttpClient::body_complete(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return false;
  std::lock_guard lock(t->m);
  if (!t->chunks.empty() || t->stopped()) return false;
  return (t->done && t->error.empty()) || (t->head_ready && t->expected && t->received == *t->expected);
}

void HttpClient::cancel(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return;
  std::unique_lock lock(t->m);
  t->cancelled = true;
  t->wake();
  auto answer = t->answer_reader(this);
  lock.unlock();
  if (answer) answer();
  settle_if_waiting(t);
}

void HttpClient::cancel_body(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return;
  std::function<void()> answer;
  {
    std::lock_guard lock(t->m);
    t->body_cancelled = true;
    t->wake();
    answer = t->answer_reader(this);
  }
  forget(rid);
  if (answer) answer();
  settle_if_waiting(t);
}

}  // namespace fenu::host
