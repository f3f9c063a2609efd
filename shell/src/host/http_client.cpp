#include "host/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "sys/files.hpp"

namespace fenu::host {
namespace {

constexpr std::size_t kBodyQueueLimit = 4 * 1024 * 1024;  // bytes buffered before the transfer waits
constexpr std::size_t kChunkLimit = 1024 * 1024;          // largest chunk handed to the page at once

std::once_flag curl_once;

bool parse_bool(std::string_view s) { return s == "TRUE"; }

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

std::optional<std::vector<std::string>> jar_lines_from_json(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& c : j) {
    if (!c.is_object()) return std::nullopt;
    const auto str = [&](const char* k) -> std::optional<std::string> {
      auto it = c.find(k);
      if (it == c.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto flag = [&](const char* k) {
      auto it = c.find(k);
      return it != c.end() && it->is_boolean() && it->get<bool>();
    };
    auto domain = str("domain"), path = str("path"), name = str("name"), value = str("value");
    auto exp = c.find("expires");
    if (!domain || !path || !name || !value || exp == c.end() || !exp->is_number_integer()) return std::nullopt;
    // Tabs and line breaks would break the line form; such records are not ours.
    for (const auto* s : {&*domain, &*path, &*name, &*value})
      if (s->find_first_of("\t\r\n") != std::string::npos) return std::nullopt;
    const bool host_only = flag("hostOnly");
    std::string d = *domain;
    if (!host_only && !d.empty() && d[0] != '.') d = "." + d;
    lines.push_back((flag("httpOnly") ? "#HttpOnly_" : "") + d + "\t" + (host_only ? "FALSE" : "TRUE") + "\t" + *path +
                    "\t" + (flag("secure") ? "TRUE" : "FALSE") + "\t" + std::to_string(exp->get<std::int64_t>()) +
                    "\t" + *name + "\t" + *value);
  }
  return lines;
}

std::string jar_json_from_lines(const std::vector<std::string>& netscape_lines) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::string_view line : netscape_lines) {
    bool http_only = false;
    if (line.starts_with("#HttpOnly_")) {
      http_only = true;
      line.remove_prefix(10);
    }
    const auto f = split_tabs(line);
    if (f.size() != 7) continue;
    std::int64_t expires = 0;
    std::from_chars(f[4].data(), f[4].data() + f[4].size(), expires);
    std::string domain(f[0]);
    const bool host_only = !parse_bool(f[1]);
    if (!host_only && domain.starts_with('.')) domain.erase(0, 1);
    nlohmann::ordered_json c;
    c["domain"] = domain;
    c["hostOnly"] = host_only;
    c["path"] = std::string(f[2]);
    c["secure"] = parse_bool(f[3]);
    c["expires"] = expires;
    c["name"] = std::string(f[5]);
    c["value"] = std::string(f[6]);
    c["httpOnly"] = http_only;
    out.push_back(std::move(c));
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One request: its curl handle runs on a thread of its own; the head and the body chunks are handed over
// under the mutex.
struct HttpClient::Transfer {
  FetchRequest request;
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool head_ready = false;
  bool done = false;
  bool cancelled = false;
  bool body_cancelled = false;
  bool stored_cookies = false;
  std::string error;
  FetchResponse response;
  std::vector<std::pair<std::string, std::string>> pending_headers;
  std::string pending_status_text;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t queued = 0;
  std::thread thread;
};

struct TransferRunner {
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<HttpClient::Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::lock_guard lock(t->m);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or a 100 Continue): its own headers.
      t->pending_headers.clear();
      const auto sp1 = line.find(' ');
      const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      t->pending_status_text = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == "set-cookie") t->stored_cookies = true;
      t->pending_headers.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
  }

  static void publish_head(HttpClient::Transfer* t, CURL* curl) {
    if (t->head_ready) return;
    long status = 0;
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    t->response.status = status;
    t->response.status_text = t->pending_status_text;
    t->response.url = url ? url : t->request.url;
    t->response.headers = t->pending_headers;
    t->head_ready = true;
    t->cv.notify_all();
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<HttpClient::Transfer*>(user);
    std::unique_lock lock(t->m);
    if (t->cancelled || t->body_cancelled) return 0;  // aborts the transfer
    t->cv.wait(lock, [&] { return t->queued < kBodyQueueLimit || t->cancelled || t->body_cancelled; });
    if (t->cancelled || t->body_cancelled) return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    t->chunks.emplace_back(bytes, bytes + size * n);
    t->queued += size * n;
    t->cv.notify_all();
    return size * n;
  }

  struct WriteContext {
    HttpClient::Transfer* transfer;
    CURL* curl;
  };

  // The first body bytes mean the final response's head is complete.
  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* ctx = static_cast<WriteContext*>(user);
    {
      std::lock_guard lock(ctx->transfer->m);
      publish_head(ctx->transfer, ctx->curl);
    }
    return on_body(data, size, n, ctx->transfer);
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<HttpClient::Transfer*>(user);
    std::lock_guard lock(t->m);
    return t->cancelled || t->body_cancelled ? 1 : 0;
  }

  static void run(HttpClient* client, std::shared_ptr<HttpClient::Transfer> t) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    const FetchRequest& r = t->request;
    curl_easy_setopt(curl, CURLOPT_SHARE, client->share_);
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // the cookie engine on, over the shared jar
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    if (r.redirect == FetchRequest::Redirect::follow) {
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, r.max_redirections);
      // As fetch does: a 301/302/303 answer to a POST is followed with a GET.
      curl_easy_setopt(curl, CURLOPT_POSTREDIR, 0L);
    }
    if (r.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // GET and POST are curl's own, so a redirect can turn a POST into a GET as fetch does.
    else if (r.method != "GET" && r.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method == "POST" && !r.has_body) curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    if (r.method == "POST" && !r.has_body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    if (r.has_body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.data());
    }
    bool has_expect = false;
    for (const auto& [name, value] : r.headers) {
      std::string line = name + (value.empty() ? ";" : ": " + value);
      headers = curl_slist_append(headers, line.c_str());
      if (strcasecmp(name.c_str(), "expect") == 0) has_expect = true;
    }
    if (!has_expect) headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (r.connect_timeout_ms) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, *r.connect_timeout_ms);
    if (r.timeout_ms) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, *r.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    WriteContext write_ctx{t.get(), curl};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &write_ctx);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, t.get());

    const CURLcode rc = curl_easy_perform(curl);
    bool cookies = false;
    {
      std::lock_guard lock(t->m);
      if (rc == CURLE_OK) {
        publish_head(t.get(), curl);
      } else if (t->cancelled || t->body_cancelled) {
        t->error = "request cancelled";
      } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
        t->error = "too many redirects";
      } else {
        t->error = curl_easy_strerror(rc);
      }
      cookies = t->stored_cookies;
      t->done = true;
      t->cv.notify_all();
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (cookies && client->cookie_listener_) client->cookie_listener_();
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
    {
      std::lock_guard lock(t->m);
      t->cancelled = true;
      t->cv.notify_all();
    }
    if (t->thread.joinable()) t->thread.join();
  }
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

std::expected<void, std::string> HttpClient::load_jar() {
  if (auto made = sys::create_directories(jar_path_.parent_path(), sys::FileMode::owner_only); !made) return made;
  auto text = sys::read_file(jar_path_);
  if (!text) {
    // A jar that does not exist yet starts empty; one that cannot be opened fails.
    if (std::filesystem::exists(jar_path_)) return std::unexpected(text.error());
    if (auto created = sys::write_file(jar_path_, std::string_view("[]"), sys::FileMode::owner_only); !created)
      return created;
    text = std::string("[]");
  }
  auto lines = jar_lines_from_json(*text).value_or(std::vector<std::string>{});
  std::lock_guard lock(jar_mutex_);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_SHARE, share_);
  curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
  for (const auto& line : lines) curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str());
  curl_easy_cleanup(curl);
  return {};
}

std::string HttpClient::jar_json() const {
  std::lock_guard lock(jar_mutex_);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_SHARE, share_);
  curl_slist* list = nullptr;
  curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list);
  std::vector<std::string> lines;
  for (auto* item = list; item; item = item->next) lines.emplace_back(item->data);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return jar_json_from_lines(lines);
}

std::expected<void, std::string> HttpClient::save_jar() {
  const std::string text = jar_json();
  std::lock_guard lock(jar_mutex_);
  return sys::write_file(jar_path_, text, sys::FileMode::owner_only);
}

void HttpClient::set_cookie_listener(std::function<void()> listener) { cookie_listener_ = std::move(listener); }

std::uint64_t HttpClient::create(FetchRequest request) {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  std::lock_guard lock(map_mutex_);
  const std::uint64_t rid = next_rid_++;
  transfers_[rid] = std::move(t);
  return rid;
}

std::shared_ptr<HttpClient::Transfer> HttpClient::find(std::uint64_t rid) {
  std::lock_guard lock(map_mutex_);
  auto it = transfers_.find(rid);
  return it == transfers_.end() ? nullptr : it->second;
}

void HttpClient::forget(std::uint64_t rid) {
  std::shared_ptr<Transfer> t;
  {
    std::lock_guard lock(map_mutex_);
    auto it = transfers_.find(rid);
    if (it == transfers_.end()) return;
    t = std::move(it->second);
    transfers_.erase(it);
  }
  if (t->thread.joinable()) {
    if (t->thread.get_id() == std::this_thread::get_id()) t->thread.detach();
    else t->thread.join();
  }
}

std::expected<FetchResponse, std::string> HttpClient::send(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return std::unexpected(std::string("unknown request"));
  std::unique_lock lock(t->m);
  if (t->cancelled && !t->started) {
    lock.unlock();
    forget(rid);
    return std::unexpected(std::string("request cancelled"));
  }
  if (!t->started) {
    t->started = true;
    t->thread = std::thread(TransferRunner::run, this, t);
  }
  t->cv.wait(lock, [&] { return t->head_ready || t->done; });
  if (!t->head_ready) {
    const std::string err = t->error.empty() ? "request failed" : t->error;
    lock.unlock();
    forget(rid);
    return std::unexpected(err);
  }
  if (t->request.redirect == FetchRequest::Redirect::error && t->response.status >= 300 && t->response.status < 400 &&
      std::any_of(t->response.headers.begin(), t->response.headers.end(),
                  [](const auto& h) { return h.first == "location"; })) {
    t->cancelled = true;
    t->cv.notify_all();
    lock.unlock();
    forget(rid);
    return std::unexpected(std::string("unexpected redirect"));
  }
  return t->response;
}

std::expected<std::vector<std::uint8_t>, std::string> HttpClient::read_body(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return std::vector<std::uint8_t>{};
  std::unique_lock lock(t->m);
  t->cv.wait(lock, [&] { return !t->chunks.empty() || t->done; });
  if (!t->chunks.empty()) {
    std::vector<std::uint8_t> out = std::move(t->chunks.front());
    t->chunks.pop_front();
    // Join small chunks so the page gets fewer, larger pieces.
    while (!t->chunks.empty() && out.size() + t->chunks.front().size() <= kChunkLimit) {
      out.insert(out.end(), t->chunks.front().begin(), t->chunks.front().end());
      t->chunks.pop_front();
    }
    t->queued -= std::min(t->queued, out.size());
    t->cv.notify_all();
    return out;
  }
  const std::string err = t->error;
  lock.unlock();
  forget(rid);
  if (!err.empty()) return std::unexpected(err);
  return std::vector<std::uint8_t>{};
}

void HttpClient::cancel(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return;
  {
    std::lock_guard lock(t->m);
    t->cancelled = true;
    t->cv.notify_all();
  }
}

void HttpClient::cancel_body(std::uint64_t rid) {
  auto t = find(rid);
  if (!t) return;
  {
    std::lock_guard lock(t->m);
    t->body_cancelled = true;
    t->cv.notify_all();
  }
  forget(rid);
}

}  // namespace fenu::host
