// The bare baseline of the start-up benchmarks: a GTK window with one WebKit web view that loads the same
// embedded page from memory on a custom scheme, with nothing of the shell (no services, no bridge, no policy,
// no injected scripts). Console messages go to standard output, where the benchmark looks for the page's marks.
//
// With --bridge it also answers a bare `ipc` scheme, the same mechanism the shell's bridge rides on: every POST
// has its body read and gets a fixed small JSON answer at once, with no checks (raw bytes come back as they
// came, but for the staging call, which only takes them). Each line on standard input is then the body of an async function run in the page; its result goes
// to standard output as "fenu-bench-result: <JSON>".
#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/embedded.hpp"

namespace {

std::vector<std::uint8_t>* decode(std::span<const unsigned char> stream) {
  auto* out = new std::vector<std::uint8_t>();
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::uint8_t buffer[1 << 16];
  BrotliDecoderResult result;
  do {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out->insert(out->end(), buffer, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  return out;
}

const char* type_of(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string key = webkit_uri_scheme_request_get_path(request);
  if (key.empty() || key == "/") key = "/index.html";
  for (const auto& file : fenu::host::embedded_frontend().files) {
    if (file.key != key) continue;
    auto* body = decode(file.compressed);
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type_of(key));
    g_object_unref(stream);
    g_bytes_unref(bytes);
    return;
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

GBytes* bytes_of(std::vector<std::uint8_t>* body) {
  return g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
}

void on_ipc(WebKitURISchemeRequest* request, gpointer) {
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  const char* type = in ? soup_message_headers_get_one(in, "Content-Type") : nullptr;
  const bool raw = type && std::string_view(type).starts_with("application/octet-stream");
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(out, "Access-Control-Allow-Origin", origin ? origin : "*");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto* body = new std::vector<std::uint8_t>();
  int status = 200;
  const char* answer_type = "application/json";
  if (method && std::string_view(method) == "OPTIONS") {
    const char* asked = soup_message_headers_get_one(in, "Access-Control-Request-Headers");
    soup_message_headers_append(out, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(out, "Access-Control-Allow-Headers", asked ? asked : "*");
    soup_message_headers_append(out, "Access-Control-Max-Age", "600");
    status = 204;
    answer_type = "text/plain";
  } else {
    if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
      if (const char* length = soup_message_headers_get_one(in, "Content-Length")) body->reserve(std::strtoull(length, nullptr, 10));
      constexpr gsize kStep = 1 << 20;
      for (;;) {
        const std::size_t at = body->size();
        body->resize(at + kStep);
        gsize got = 0;
        const gboolean ok = g_input_stream_read_all(stream, body->data() + at, kStep, &got, nullptr, nullptr);
        body->resize(at + got);
        if (!ok || got < kStep) break;
      }
      g_object_unref(stream);
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (raw && !(path && std::string_view(path) == "/update_stage")) {
      answer_type = "application/octet-stream";
    } else {
      static constexpr std::string_view kAnswer = R"("1.0.0")";
      body->assign(kAnswer.begin(), kAnswer.end());
    }
  }
  soup_message_headers_append(out, "Content-Type", answer_type);
  GBytes* bytes = bytes_of(body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "No Content");
  webkit_uri_scheme_response_set_content_type(response, answer_type);
  webkit_uri_scheme_response_set_http_headers(response, out);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_result(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::printf("fenu-bench-error: %s\n", error ? error->message : "unknown");
    if (error) g_error_free(error);
  } else {
    char* json = jsc_value_to_json(value, 0);
    std::printf("fenu-bench-result: %s\n", json ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  std::fflush(stdout);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer view) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), line, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_result, nullptr);
  g_free(line);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  const bool bridge = argc > 1 && std::string_view(argv[1]) == "--bridge";
  if (bridge) {
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Fenu");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  if (bridge) {
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, view);
  }
  gtk_main();
  return 0;
}
