// The web side of the backend: the web context with the shell's origin scheme and the bridge scheme, and
// web views with the core API script and the services' scripts injected before the page's own scripts.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "host/assets.hpp"
#include "host/bounded_json.hpp"
#include "host/gtk/backend.hpp"
#include "host/gtk/window.hpp"
#include "host/permissions.hpp"
#include "host/runtime.hpp"
#include "sys/paths.hpp"
#include "webext/origin.hpp"
#include "webext/protocol.hpp"

namespace fenu::host::gtk {
namespace {

// Environment variable that start-up fills with the renderer's browser flags.
constexpr const char* kBrowserArgsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

GBytes* bytes_of(std::vector<std::uint8_t> data) {
  auto* owned = new std::vector<std::uint8_t>(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Unknown";
  }
}

void respond(WebKitURISchemeRequest* request, int status, const std::string& content_type,
             std::vector<std::uint8_t> body, const Headers& headers) {
  GBytes* bytes = bytes_of(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_of(status));
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(out, "Content-Type", content_type.c_str());
  for (const auto& h : headers) soup_message_headers_append(out, h.name.c_str(), h.value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, out);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The shell's origin: the embedded front end, from memory.
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppHandle::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = serve_asset(app->context, path && *path ? path : "/");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no file for %s", path ? path : "/");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  Headers headers;
  if (file->csp) headers.push_back({"Content-Security-Policy", *file->csp});
  respond(request, 200, file->content_type, std::move(file->body), headers);
}

enum class BodyRead { whole, too_large, failed };

// Reads a call's body, no more than one step beyond `limit` bytes of it.
BodyRead read_body(GInputStream* stream, std::size_t limit, RawBody& body) {
  constexpr gsize kStep = 1 << 20;
  for (;;) {
    const std::size_t at = body.size();
    if (at > limit) return BodyRead::too_large;
    body.resize(at + kStep);
    gsize got = 0;
    GError* error = nullptr;
    const gboolean ok = g_input_stream_read_all(stream, body.data() + at, kStep, &got, nullptr, &error);
    body.resize(at + got);
    if (!ok) {
      g_error_free(error);
      return BodyRead::failed;
    }
    if (got < kStep) return body.size() > limit ? BodyRead::too_large : BodyRead::whole;
  }
}

// Fills in who calls: the web view's current address and its window's label.
void describe_caller(AppHandle::Impl& app, WebKitWebView* view, BridgeRequest& rq) {
  if (!view) return;
  const char* uri = webkit_web_view_get_uri(view);
  rq.frame_url = uri ? uri : "";
  rq.window_label = app.label_of(view);
  rq.webview_label = rq.window_label;
}

// The bridge may answer from any thread; `finish` sends the answer on the event-loop thread.
BridgeReplyFn on_main(std::function<void(BridgeReply)> finish) {
  return [finish = std::move(finish)](BridgeReply reply) mutable {
    if (g_main_context_is_owner(g_main_context_default())) return finish(std::move(reply));
    post_to_main([finish = std::move(finish), reply = std::move(reply)]() mutable { finish(std::move(reply)); });
  };
}

// The page bridge on its scheme: one call per request, answered once. The call is decided from its head;
// the body is asked of WebKit only for a call that passed, and read only up to the call's limit.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppHandle::Impl*>(data);
  BridgeRequest rq;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  rq.method = method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  rq.path = path ? path : "";
  if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        in,
        [](const char* name, const char* value, gpointer out) {
          static_cast<Headers*>(out)->push_back({name, value});
        },
        &rq.headers);
  }
#ifdef FENU_TEST_BUILD
  if (rq.method == "POST") {
    static bool told = false;
    if (!std::exchange(told, true)) test_marker("bridge call by the scheme");
  }
#endif
  describe_caller(*app, webkit_uri_scheme_request_get_web_view(request), rq);
  g_object_ref(request);
  auto call = app->bridge->admit(std::move(rq), on_main([request](BridgeReply reply) {
    respond(request, reply.status, reply.content_type, std::move(reply.body), reply.headers);
    g_object_unref(request);
  }));
  if (!call) return;
  RawBody body;
  BodyRead read = BodyRead::whole;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    read = read_body(stream, call->body_limit(), body);
    g_object_unref(stream);
  }
  // A body that failed to read leaves the call to its own end: answered that it could not be read.
  if (read == BodyRead::whole) std::move(*call).run(std::move(body));
  else if (read == BodyRead::too_large) std::move(*call).refuse_too_large();
}

// A page's answer area (see the extension's protocol), mapped for writing. One answer lies in it at a time,
// until the page reports its generation read.
struct AnswerArea {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  guint32 written = 0;  // generation of the answer last put there
  guint32 read = 0;     // generation the page reported read
  ~AnswerArea() {
    if (data) munmap(data, size);
  }
};
constexpr const char* kAreaKey = "fenu-answer-area";

std::shared_ptr<AnswerArea> area_of(WebKitWebView* view) {
  auto* held = static_cast<std::shared_ptr<AnswerArea>*>(g_object_get_data(G_OBJECT(view), kAreaKey));
  return held ? *held : nullptr;
}

// Takes the area a page's extension made: a sealed memory file that cannot shrink under the mapping.
void take_area(WebKitWebView* view, WebKitUserMessage* message) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!fds || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE_HANDLE)) return;
  const int fd = g_unix_fd_list_get(fds, g_variant_get_handle(params), nullptr);
  if (fd < 0) return;
  struct stat st {};
  const int seals = fcntl(fd, F_GET_SEALS);
  void* data = MAP_FAILED;
  if (seals >= 0 && (seals & F_SEAL_SHRINK) && fstat(fd, &st) == 0 &&
      static_cast<unsigned long>(st.st_size) == webext::AREA_SIZE)
    data = mmap(nullptr, webext::AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (data == MAP_FAILED) return;
  auto area = std::make_shared<AnswerArea>();
  area->data = static_cast<std::uint8_t*>(data);
  area->size = webext::AREA_SIZE;
  g_object_set_data_full(G_OBJECT(view), kAreaKey, new std::shared_ptr<AnswerArea>(std::move(area)),
                         [](gpointer p) { delete static_cast<std::shared_ptr<AnswerArea>*>(p); });
}

void reply_message(WebKitUserMessage* message, guint status, const std::string& type, std::vector<std::uint8_t> body,
                   AnswerArea* area = nullptr) {
  guint32 generation = 0, length = 0;
  if (area && area->read == area->written && body.size() >= webext::AREA_THRESHOLD && body.size() <= area->size &&
      type == "application/octet-stream") {
    std::memcpy(area->data, body.data(), body.size());
    area->written = area->written == G_MAXUINT32 ? 1 : area->written + 1;  // 0 means "in the message"
    generation = area->written;
    length = static_cast<guint32>(body.size());
    body.clear();
  }
  GBytes* bytes = bytes_of(std::move(body));
  GVariant* params = g_variant_new("(us@ayuu)", status, type.c_str(),
                                   g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE), generation, length);
  g_bytes_unref(bytes);
  webkit_user_message_send_reply(message, webkit_user_message_new(webext::BRIDGE_REPLY, params));
}

// The page bridge through the web-process extension: the same call, carried by a user message. The page
// names its headers; its origin is the one of the page the extension reports, never a header of its own.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, webext::AREA_MESSAGE) == 0) {
    take_area(view, message);
    return TRUE;
  }
  if (g_strcmp0(name, webext::BRIDGE_MESSAGE) != 0) return FALSE;
  auto* app = static_cast<AppHandle::Impl*>(data);
#ifdef FENU_TEST_BUILD
  static bool told = false;
  if (!std::exchange(told, true)) test_marker("bridge call by user message");
#endif
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(webext::REQUEST_TYPE))) {
    const std::string text = R"("the call was not understood")";
    reply_message(message, 400, "application/json", {text.begin(), text.end()});
    return TRUE;
  }
  const char* path = nullptr;
  const char* headers = nullptr;
  const char* page = nullptr;
  GVariant* body = nullptr;
  guint32 read = 0;
  g_variant_get(params, "(&s&s&s@ayu)", &path, &headers, &page, &body, &read);
  auto area = area_of(view);
  if (area) area->read = read;
  BridgeRequest rq;
  rq.method = "POST";
  rq.path = path;
  const Json list = parse_bounded_json(headers);
  if (list.is_array())
    for (const auto& pair : list)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string() &&
          g_ascii_strcasecmp(pair[0].get_ref<const std::string&>().c_str(), "Origin") != 0)
        rq.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
  rq.headers.push_back({"Origin", webext::document_origin(page)});
  describe_caller(*app, view, rq);
  g_object_ref(message);
  // The body came with the message; it is copied out only for a call that passed on its head.
  auto call = app->bridge->admit(std::move(rq), on_main([message, area = std::move(area)](BridgeReply reply) {
    reply_message(message, static_cast<guint>(reply.status), reply.content_type, std::move(reply.body), area.get());
    g_object_unref(message);
  }));
  if (call) {
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(body, &size, 1));
    if (size > call->body_limit()) std::move(*call).refuse_too_large();
    else std::move(*call).run(RawBody(bytes, bytes + size));
  }
  g_variant_unref(body);
  return TRUE;
}

// ---- The window stays on the shell's origin ----

// Where a frame may go: the shell's own origin, and the blank and inline documents that take their
// origin from the document that made them. The page's policy keeps frames of other origins out already.
bool may_show(const char* uri) {
  if (!uri) return false;
  if (g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0) return true;
  return classify_origin(uri, APP_ORIGIN) == CallContext::local;
}

#ifdef FENU_TEST_BUILD
// Test builds: FENU_TEST_ANY_NAVIGATION=1 lets frames go anywhere, so that the e2e tests can show what a
// page of another origin finds in the window when it gets there.
bool any_navigation() {
  static const bool any = g_strcmp0(std::getenv("FENU_TEST_ANY_NAVIGATION"), "1") == 0;
  return any;
}
#endif

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!disposition) return false;
  while (*disposition == ' ' || *disposition == '\t') ++disposition;
  return g_ascii_strncasecmp(disposition, "attachment", 10) == 0 &&
         (disposition[10] == '\0' || disposition[10] == ';' || disposition[10] == ' ' || disposition[10] == '\t');
}

// A blob: address of the shell's origin, or a data: address: a file the app's page made.
bool is_own_file(const char* uri) {
  if (!uri) return false;
  if (g_ascii_strncasecmp(uri, "data:", 5) == 0) return true;
  return g_ascii_strncasecmp(uri, "blob:", 5) == 0 && classify_origin(uri + 5, APP_ORIGIN) == CallContext::local;
}

// Navigations elsewhere are cancelled, new windows refused, and a response that the web view would save
// instead of showing is dropped: the front end gets its data through the HTTP client service.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  bool allowed = false;
  [[maybe_unused]] const char* uri = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* page = webkit_web_view_get_uri(view);
    // The app's page may go on to its own files (a link with a download attribute becomes a download
    // here); what they hold is never shown, see the response below.
    allowed = may_show(uri) || (page && classify_origin(page, APP_ORIGIN) == CallContext::local && is_own_file(uri));
#ifdef FENU_TEST_BUILD
    allowed = allowed || any_navigation();
#endif
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(answer));
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(answer);
    allowed = webkit_response_policy_decision_is_mime_type_supported(answer) && !is_attachment(response) &&
              !is_own_file(webkit_uri_response_get_uri(response));
  }
  if (allowed) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
#ifdef FENU_TEST_BUILD
  if (!allowed) {
    const char* kind = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? "navigation"
                       : type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new window"
                                                                                : "response";
    test_marker(std::string("refused ") + kind + " " + (uri ? uri : ""));
  }
#endif
  return TRUE;
}

// ---- Downloads ----
// A file that a page of the shell's origin saves itself (a link with a download attribute on a blob: or
// data: address it made) goes into the user's download folder; every other download is cancelled before it
// has a file. The bytes go to a temporary file beside the destination, created for this download alone, and
// take the free name only once complete; nothing replaces or follows what is already there.

constexpr std::size_t kMaxNameBytes = 200;
constexpr const char* kDownloadKey = "fenu-download";

// The user's download folder, made when it is missing; where none is set, "Downloads" in the home folder.
std::expected<std::filesystem::path, std::string> download_folder() {
  const char* set = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path folder = set && *set ? std::filesystem::path(set)
                                                   : std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder, ec))
    return std::unexpected(ec ? ec.message() : std::string("not a folder: ") + folder.string());
  return folder;
}

// The suggested name as a plain file name: its last path part, valid UTF-8 without control characters, no
// leading dots or spaces, at most kMaxNameBytes bytes (the extension kept); "download" when nothing is left.
std::string clean_file_name(std::string_view suggested) {
  if (const auto cut = suggested.find_last_of("/\\"); cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  gchar* valid = g_utf8_make_valid(suggested.data(), static_cast<gssize>(suggested.size()));
  std::string name;
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029) continue;
    name.append(p, g_utf8_next_char(p) - p);
  }
  g_free(valid);
  const auto first = name.find_first_not_of(". \t");
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.size() > kMaxNameBytes) {
    const auto dot = name.rfind('.');
    std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    std::string stem = name.substr(0, kMaxNameBytes - ext.size());
    // Not in the middle of a character.
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xc0) == 0x80) stem.pop_back();
    if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xc0) stem.pop_back();
    name = stem + ext;
  }
  return name.empty() ? std::string("download") : name;
}

// "name.ext", then "name (1).ext", "name (2).ext", ...
std::string numbered(const std::string& name, int n) {
  if (n == 0) return name;
  const auto dot = name.rfind('.');
  const bool ext = dot != std::string::npos && dot > 0;
  return (ext ? name.substr(0, dot) : name) + " (" + std::to_string(n) + ")" + (ext ? name.substr(dot) : "");
}

// Moves `from` to `to` unless something (a file, a link, anything) is there; errno EEXIST when it is.
bool move_no_replace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without it: a new link fails on anything that is there; then the temporary name goes.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

struct AppDownload {
  AppHandle::Impl* app = nullptr;
  std::filesystem::path folder;
  std::string name;  // the cleaned name asked for
  std::string temp;  // the temporary file, while it exists
  bool failed = false;
  ~AppDownload() {
    if (!temp.empty()) unlink(temp.c_str());
  }
};

// Tells the user through the notification service, as a page's notification would be shown.
void tell_user(AppHandle::Impl& app, const std::string& title, const std::string& body) {
  Service* service = app.find_service("notification");
  if (!service) return;
  BuiltinCall call;
  call.key = "plugin:notification|notify";
  call.service = "notification";
  call.operation = "notify";
  call.payload.value = Json{{"options", {{"title", title}, {"body", body}}}};
  call.app = app.handle();
  service->handle(call);
}

void download_failed(AppDownload& d, const std::string& why) {
  if (std::exchange(d.failed, true)) return;
  if (!d.temp.empty()) unlink(std::exchange(d.temp, {}).c_str());
#ifdef FENU_TEST_BUILD
  test_marker("download failed: " + d.name + ": " + why);
#endif
  tell_user(*d.app, "Файл не сохранён", (d.name.empty() ? std::string() : d.name + ": ") + why);
}

gboolean on_refused_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

// The bytes go to a fresh temporary file in the download folder.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& d = *static_cast<AppDownload*>(data);
  d.name = clean_file_name(suggested ? suggested : "");
  auto folder = download_folder();
  if (!folder) {
    download_failed(d, folder.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  d.folder = *folder;
  for (int attempt = 0; attempt < 100 && d.temp.empty(); ++attempt) {
    const std::string temp = (d.folder / (".fenu-download-" + std::to_string(g_random_int()) + ".part")).string();
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      d.temp = temp;
    } else if (errno != EEXIST) {
      download_failed(d, std::strerror(errno));
      webkit_download_cancel(download);
      return TRUE;
    }
  }
  gchar* uri = d.temp.empty() ? nullptr : g_filename_to_uri(d.temp.c_str(), nullptr, nullptr);
  if (!uri) {
    download_failed(d, "no temporary file could be made");
    webkit_download_cancel(download);
    return TRUE;
  }
  // The temporary file is this download's own.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  download_failed(*static_cast<AppDownload*>(data),
                  error && error->message && *error->message ? error->message : "the download failed");
}

// Complete: the file takes the first free name.
void on_download_finished(WebKitDownload*, gpointer data) {
  auto& d = *static_cast<AppDownload*>(data);
  if (d.failed || d.temp.empty()) return;
  for (int n = 0; n < 10000; ++n) {
    const std::string name = numbered(d.name, n);
    if (move_no_replace(d.temp, (d.folder / name).string())) {
      d.temp.clear();
#ifdef FENU_TEST_BUILD
      test_marker("download saved: " + (d.folder / name).string());
#endif
      tell_user(*d.app, "Файл сохранён", name + " — " + d.folder.string());
      return;
    }
    if (errno != EEXIST) break;
  }
  download_failed(d, std::strerror(errno));
}

// A download the page of the shell's origin started from a blob: address of that origin or a data: address.
bool is_own_download(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!page || !uri || classify_origin(page, APP_ORIGIN) != CallContext::local) return false;
  return is_own_file(uri);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  if (!is_own_download(download)) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_refused_destination), nullptr);
    webkit_download_cancel(download);
#ifdef FENU_TEST_BUILD
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    test_marker(std::string("cancelled download ") + (uri ? uri : ""));
#endif
    return;
  }
  auto* d = new AppDownload{static_cast<AppHandle::Impl*>(data)};
  g_object_set_data_full(G_OBJECT(download), kDownloadKey, d, [](gpointer p) { delete static_cast<AppDownload*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), d);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), d);
}

// The page in a view was replaced, or its web process ended: the services let go of what it held.
void page_replaced(AppHandle::Impl& app, WebKitWebView* view) {
  const std::string label = app.label_of(view);
  const AppHandle handle = app.handle();
  for (const auto* list : {&app.builtins, &app.services})
    for (const auto& s : *list) s->on_page_replaced(handle, label);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) page_replaced(*static_cast<AppHandle::Impl*>(data), view);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  page_replaced(*static_cast<AppHandle::Impl*>(data), view);
}

}  // namespace

WebKitWebContext* make_web_context(AppHandle::Impl& app) {
  WebKitWebContext* context = nullptr;
  // The web view keeps its storage between runs, in the local application-data folder.
  if (auto local = resolve_app_path(app.context.identity.identifier, PathBase::app_local_data)) {
    const auto base = *local / "webview";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                 (base / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    context = webkit_web_context_new();
  }
  // The bridge's faster carrier, when the extension lies beside the program; without it the page uses the
  // bridge scheme.
  if (auto exe = sys::executable_path()) {
    const auto folder = exe->parent_path() / webext::EXTENSION_FOLDER;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
      webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(APP_SCHEME).c_str(), on_app_request, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(IPC_SCHEME).c_str(), on_ipc_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto scheme : {APP_SCHEME, IPC_SCHEME}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  // The extension gives its function to documents of this origin only.
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_new_string(std::string(APP_ORIGIN).c_str()));
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &app);
  return context;
}


WebKitWebView* make_web_view(AppHandle::Impl& app) {
  WebKitSettings* settings = webkit_settings_new();
  const char* flags = std::getenv(kBrowserArgsVar);
  if (flags && has_flag(flags, "--disable-gpu"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef FENU_TEST_BUILD
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  test_marker(std::string("hardware acceleration ") +
              (webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                   ? "never"
                   : "default"));
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> scripts{core_api_script(app.channel_key)};
  for (const auto& s : app.context.global_api_scripts) scripts.push_back(s);
  for (const auto* list : {&app.builtins, &app.services})
    for (const auto& s : *list)
      if (auto text = s->init_script(); !text.empty()) scripts.push_back(std::move(text));
  // Into the documents of the shell's own origin only: a page of another origin gets neither the global API
  // object nor the key.
  const std::string own = std::string(APP_ORIGIN) + "/*";
  const char* const allow[] = {own.c_str(), nullptr};
  for (const auto& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, "settings",
                                            settings, "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &app);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);
  return view;
}

}  // namespace fenu::host::gtk
