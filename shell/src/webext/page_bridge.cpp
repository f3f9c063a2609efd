// Loaded by WebKit into each web process: gives the top frame's document the bridge function described in
// protocol.hpp when that document lies on the shell's own origin (the program names the origin when it
// starts the extension). Beyond that it checks nothing; the program decides on every call exactly as on
// the bridge scheme.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "webext/origin.hpp"
#include "webext/protocol.hpp"

namespace {

using namespace fenu::webext;

WebKitWebExtension* g_extension = nullptr;
std::string g_shell_origin;  // "app://localhost"; empty: no document gets the function

// A page's answer area, mapped for reading.
struct Area {
  const std::uint8_t* data = nullptr;
  gsize size = 0;
  guint32 read = 0;  // the generation last read
};
std::map<guint64, Area> g_areas;

struct Call {
  guint64 page;
  JSCValue* done;
  JSCValue* into;  // or null
};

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

// Raw bytes for the page: written into `into` when they fit (the answer is then their number), else a new
// array. The page's heap may not take outside memory, so they are copied either way.
JSCValue* bytes_for_page(JSCContext* context, JSCValue* into, const void* bytes, gsize size) {
  if (into) {
    gsize count = 0;
    void* target = jsc_value_typed_array_get_data(into, &count);
    if (size <= jsc_value_typed_array_get_size(into)) {
      if (size) std::memcpy(target, bytes, size);
      return jsc_value_new_number(context, static_cast<double>(size));
    }
  }
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  if (size) {
    gsize count = 0;
    std::memcpy(jsc_value_typed_array_get_data(array, &count), bytes, size);
  }
  return array;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(REPLY_TYPE))) {
    fail(call->done, error ? error->message : "the program's answer was not understood");
  } else {
    guint32 status = 0, generation = 0, length = 0;
    const char* type = nullptr;
    GVariant* body = nullptr;
    g_variant_get(params, "(u&s@ayuu)", &status, &type, &body, &generation, &length);
    JSCContext* context = jsc_value_get_context(call->done);
    gsize size = 0;
    const void* bytes = g_variant_get_fixed_array(body, &size, 1);
    if (generation) {
      auto it = g_areas.find(call->page);
      if (it != g_areas.end() && length <= it->second.size) {
        bytes = it->second.data;
        size = length;
      } else {
        size = 0;
      }
    }
    JSCValue* answer = nullptr;
    if (std::strncmp(type, "application/octet-stream", 24) == 0) {
      answer = bytes_for_page(context, call->into, bytes, size);
    } else {
      GBytes* text = g_bytes_new_static(bytes, size);
      answer = jsc_value_new_string_from_bytes(context, text);
      g_bytes_unref(text);
    }
    // Read: the program may use the area again.
    if (generation)
      if (auto it = g_areas.find(call->page); it != g_areas.end()) it->second.read = generation;
    call_done(call->done, status ? status : 500, answer);
    g_object_unref(answer);
    g_variant_unref(body);
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  g_object_unref(call->done);
  if (call->into) g_object_unref(call->into);
  delete call;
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

// The document a function was made for: its page and its own address, fixed when its window object was
// made. The page's address would already name the next document while a navigation is under way.
struct Document {
  guint64 page;
  std::string uri;
};

void post(JSCValue* path, JSCValue* headers, JSCValue* body, JSCValue* done, JSCValue* into, gpointer data) {
  if (!jsc_value_is_function(done)) return;
  const auto* document = static_cast<const Document*>(data);
  const guint64 id = document->page;
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, id);
  if (!page) return fail(done, "the page is gone");
  char* path_text = jsc_value_to_string(path);
  char* headers_text = jsc_value_to_string(headers);
  const auto area = g_areas.find(id);
  GVariant* params = g_variant_new("(sss@ayu)", path_text ? path_text : "", headers_text ? headers_text : "[]",
                                   document->uri.c_str(), body_of(body), area != g_areas.end() ? area->second.read : 0u);
  g_free(path_text);
  g_free(headers_text);
  WebKitUserMessage* message = webkit_user_message_new(BRIDGE_MESSAGE, params);
  auto* call = new Call{id, JSC_VALUE(g_object_ref(done)),
                        jsc_value_is_typed_array(into) ? JSC_VALUE(g_object_ref(into)) : nullptr};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
}

void forget_area(gpointer page_id, GObject*) {
  auto it = g_areas.find(GPOINTER_TO_SIZE(page_id));
  if (it == g_areas.end()) return;
  munmap(const_cast<std::uint8_t*>(it->second.data), it->second.size);
  g_areas.erase(it);
}

// Makes the page's answer area and hands it to the program. Without one, answers travel in the messages.
void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  const int fd = memfd_create("fenu-bridge-area", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return;
  void* data = MAP_FAILED;
  if (ftruncate(fd, AREA_SIZE) == 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    data = mmap(nullptr, AREA_SIZE, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    close(fd);
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(AREA_MESSAGE, g_variant_new_handle(0), fds);
  g_object_unref(fds);
  const guint64 id = webkit_web_page_get_id(page);
  g_areas[id] = Area{static_cast<const std::uint8_t*>(data), AREA_SIZE, 0};
  g_object_weak_ref(G_OBJECT(page), forget_area, GSIZE_TO_POINTER(id));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (g_shell_origin.empty() || !uri || document_origin(uri) != g_shell_origin) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(
      context, POST_FUNCTION, G_CALLBACK(post), new Document{webkit_web_page_get_id(page), uri},
      [](gpointer data) { delete static_cast<Document*>(data); }, G_TYPE_NONE, 5, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
      JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(context, POST_FUNCTION, function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  g_extension = extension;
  auto* origin = const_cast<GVariant*>(data);
  if (origin && g_variant_is_of_type(origin, G_VARIANT_TYPE_STRING)) g_shell_origin = g_variant_get_string(origin, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
