// The web side of the backend: the web context with the shell's origin scheme and the bridge scheme, and
// web views with the core API script and the services' scripts injected before the page's own scripts.
#include <libsoup/soup.h>

#include <cstdlib>

#include "host/assets.hpp"
#include "host/gtk/backend.hpp"
#include "host/runtime.hpp"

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

RawBody read_body(GInputStream* stream, const Headers& headers) {
  RawBody body;
  if (auto length = find_header(headers, "Content-Length")) {
    const unsigned long long n = std::strtoull(std::string(*length).c_str(), nullptr, 10);
    if (n > 0 && n < (1ull << 32)) body.reserve(n);
  }
  constexpr gsize kStep = 1 << 20;
  for (;;) {
    const std::size_t at = body.size();
    body.resize(at + kStep);
    gsize got = 0;
    GError* error = nullptr;
    const gboolean ok = g_input_stream_read_all(stream, body.data() + at, kStep, &got, nullptr, &error);
    body.resize(at + got);
    if (!ok) {
      g_error_free(error);
      break;
    }
    if (got < kStep) break;
  }
  return body;
}

// The page bridge: one call per request, answered once, from whichever thread answers it.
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
  if (rq.method == "POST") {
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      rq.body = read_body(body, rq.headers);
      g_object_unref(body);
    }
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    const char* uri = webkit_web_view_get_uri(view);
    rq.frame_url = uri ? uri : "";
    rq.window_label = app->label_of(view);
    rq.webview_label = rq.window_label;
  }
  g_object_ref(request);
  app->bridge->handle(std::move(rq), [request](BridgeReply reply) {
    auto finish = [request, reply = std::move(reply)]() mutable {
      respond(request, reply.status, reply.content_type, std::move(reply.body), reply.headers);
      g_object_unref(request);
    };
    if (g_main_context_is_owner(g_main_context_default())) finish();
    else post_to_main(std::move(finish));
  });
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
  webkit_web_context_register_uri_scheme(context, std::string(APP_SCHEME).c_str(), on_app_request, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(IPC_SCHEME).c_str(), on_ipc_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto scheme : {APP_SCHEME, IPC_SCHEME}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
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
  for (const auto& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, "settings",
                                            settings, "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  return view;
}

}  // namespace fenu::host::gtk
