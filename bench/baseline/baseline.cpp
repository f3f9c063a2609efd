// The bare baseline of the start-up benchmarks: a GTK window with one WebKit web view that loads the same
// embedded page from memory on a custom scheme, with nothing of the shell (no services, no bridge, no policy,
// no injected scripts). Console messages go to standard output, where the benchmark looks for the page's marks.
#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/embedded.hpp"

namespace {

// Decodes the whole stream by draining the decoder into a 64 KiB stack buffer and appending each
// chunk. It loops only while the decoder reports that it needs more output, so a stream that fails
// or ends early leaves just the bytes produced so far. The caller owns the returned vector.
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

// Serves a bench: request from the embedded table. The URI path is the key, and an empty path or
// "/" means /index.html. The first entry whose key matches is decoded and handed over as a memory
// stream; with no match the request ends with a not-found error.
void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string key = webkit_uri_scheme_request_get_path(request);
  if (key.empty() || key == "/") key = "/index.html";
  for (const auto& file : fenu::host::embedded_frontend().files) {
    if (file.key != key) continue;
    auto* body = decode(file.compressed);
    // The free function deletes the decoded vector, so the body stays alive for as long as
    // anything holds a reference to the bytes.
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type_of(key));
    // Only this handler's references are dropped here; the vector is freed when the last reference
    // to the bytes goes.
    g_object_unref(stream);
    g_bytes_unref(bytes);
    return;
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Fenu");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window ends gtk_main, so main returns 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The page is loaded through the scheme registered above, so every file it fetches comes through
  // on_request.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
