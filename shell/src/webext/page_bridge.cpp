// Loaded by WebKit into each web process: gives every page's top frame the bridge function described in
// protocol.hpp. It checks nothing itself; the program decides on every call exactly as on the bridge scheme.
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "webext/protocol.hpp"

namespace {

using fenu::webext::BRIDGE_MESSAGE;
using fenu::webext::POST_FUNCTION;

WebKitWebExtension* g_extension = nullptr;

void call_done(JSCValue* done, guint status, JSCValue* answer) {
  JSCValue* result = jsc_value_function_call(done, G_TYPE_UINT, status, JSC_TYPE_VALUE, answer, G_TYPE_NONE);
  if (result) g_object_unref(result);
  jsc_context_clear_exception(jsc_value_get_context(done));
}

void fail(JSCValue* done, const char* reason) {
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(done), reason);
  call_done(done, 0, text);
  g_object_unref(text);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* done = static_cast<JSCValue*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(fenu::webext::REPLY_TYPE))) {
    fail(done, error ? error->message : "the program's answer was not understood");
  } else {
    guint32 status = 0;
    const char* type = nullptr;
    GVariant* body = nullptr;
    g_variant_get(params, "(u&s@ay)", &status, &type, &body);
    JSCContext* context = jsc_value_get_context(done);
    gsize size = 0;
    const void* bytes = g_variant_get_fixed_array(body, &size, 1);
    JSCValue* answer = nullptr;
    if (std::strncmp(type, "application/octet-stream", 24) == 0) {
      // The page's heap may not take outside memory, so the bytes are copied into an array of its own.
      answer = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
      if (size) {
        gsize count = 0;
        std::memcpy(jsc_value_typed_array_get_data(answer, &count), bytes, size);
      }
    } else {
      GBytes* text = g_bytes_new_static(bytes, size);
      answer = jsc_value_new_string_from_bytes(context, text);
      g_bytes_unref(text);
    }
    call_done(done, status ? status : 500, answer);
    g_object_unref(answer);
    g_variant_unref(body);
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  g_object_unref(done);
}

GVariant* body_of(JSCValue* body) {
  if (jsc_value_is_typed_array(body)) {
    gsize count = 0;
    void* data = jsc_value_typed_array_get_data(body, &count);
    const gsize size = jsc_value_typed_array_get_size(body);
    static char empty;
    // Serialised into the message before the call returns; the array is held until then.
    return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, size ? data : &empty, size, TRUE, g_object_unref,
                                   g_object_ref(body));
  }
  char* text = jsc_value_to_string(body);
  if (!text) text = g_strdup("");
  return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, text, std::strlen(text), TRUE, g_free, text);
}

void post(JSCValue* path, JSCValue* headers, JSCValue* body, JSCValue* done, gpointer page_id) {
  if (!jsc_value_is_function(done)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id));
  if (!page) return fail(done, "the page is gone");
  char* path_text = jsc_value_to_string(path);
  char* headers_text = jsc_value_to_string(headers);
  const char* uri = webkit_web_page_get_uri(page);
  GVariant* params = g_variant_new("(sss@ay)", path_text ? path_text : "", headers_text ? headers_text : "[]",
                                   uri ? uri : "", body_of(body));
  g_free(path_text);
  g_free(headers_text);
  WebKitUserMessage* message = webkit_user_message_new(BRIDGE_MESSAGE, params);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, g_object_ref(done));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function =
      jsc_value_new_function(context, POST_FUNCTION, G_CALLBACK(post), GSIZE_TO_POINTER(webkit_web_page_get_id(page)),
                             nullptr, G_TYPE_NONE, 4, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(context, POST_FUNCTION, function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
