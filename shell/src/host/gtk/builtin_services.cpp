// The shell's core built-in services on GTK: app, event, path, resources, image, menu, tray, window and
// webview. Calls arrive on the event-loop thread, already granted by the permission set.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>

#include "host/builtin_support.hpp"
#include "host/builtins.hpp"
#include "host/gtk/backend.hpp"
#include "host/gtk/window.hpp"
#include "sys/env.hpp"
#include "sys/paths.hpp"

namespace fenu::host {
namespace {

using Answer = std::expected<Json, std::string>;

// Builds the rejection text for an operation this host cannot offer, led by the call's full key so
// the page sees which command was refused, followed by the reason.
std::string not_on_this_host(const BuiltinCall& call, std::string_view why) {
  return call.key + " is not available on this host: " + std::string(why);
}

// Answers the call from an Answer; raw bytes go through the responder's byte path.
void settle(BuiltinCall& call, Answer answer) {
  // On success the JSON value resolves the call; otherwise the error string is moved into the
  // rejection.
  if (answer) call.responder.resolve(std::move(*answer));
  else call.responder.reject(std::move(answer.error()));
}

// Runs `body` with the call's arguments object, answering an argument error when they are not an object.
template <class Body>
bool with_args(BuiltinCall& call, Body body) {
  // A null result means the payload's arguments are not a JSON object, and the call is refused
  // before the body ever runs.
  const Json* args = args_object(call.payload.json());
  if (!args) {
    call.responder.reject(invalid_argument(call.operation, "arguments", "expected an object"));
    // The call counts as handled even when refused: errors reach the page through the responder,
    // not through the return value.
    return true;
  }
  settle(call, body(*args));
  // The body's Answer is settled once here, so a body only returns a value or an error and never
  // touches the responder itself.
  return true;
}

// ---- image decoding ----

std::expected<IconImage, std::string> image_of_pixbuf(GdkPixbuf* source) {
  // A pixbuf without alpha is widened to four channels by gdk_pixbuf_add_alpha, which returns a
  // new pixbuf with every alpha byte opaque. A pixbuf that has alpha only gains a reference.
  // Either way this function then holds exactly one reference, which the unref below drops.
  GdkPixbuf* pb = gdk_pixbuf_get_has_alpha(source) ? GDK_PIXBUF(g_object_ref(source))
                                                   : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  if (!pb) return std::unexpected(std::string("the image cannot be converted to RGBA"));
  // Rows can be padded, so the stride may exceed width × 4. For example, a 3-pixel-wide image has
  // 12 bytes of pixels per row but may have a 16-byte stride. The copy therefore goes row by row
  // into a tightly packed buffer.
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb), stride = gdk_pixbuf_get_rowstride(pb);
  // Read-only access to the pixbuf's own bytes, without a copy; they are copied into out below.
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  IconImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  // The result is packed RGBA at 4 bytes per pixel with no row padding, which is the layout
  // pixbuf_of expects back.
  out.pixels.resize(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    std::copy_n(px + std::size_t(y) * stride, std::size_t(w) * 4, out.pixels.data() + std::size_t(y) * w * 4);
  g_object_unref(pb);
  return out;
}

std::expected<IconImage, std::string> decode_image(const std::vector<std::uint8_t>& bytes) {
  // The whole buffer is written in one go and the loader is then closed, which finishes format
  // detection. If the write fails, && skips the close.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  // The default error covers a loader that succeeded but yielded no pixbuf.
  std::expected<IconImage, std::string> out = std::unexpected(std::string("the bytes are not an image"));
  if (!ok) {
    // When GdkPixbuf gave a reason, its message is appended to the error.
    if (error) out = std::unexpected("the bytes are not an image: " + std::string(error->message));
    // A write that failed without a GError still gets its loader closed (the result ignored)
    // before the loader is released.
    if (!error) gdk_pixbuf_loader_close(loader, nullptr);
  } else if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
    out = image_of_pixbuf(pb);
  }
  // Either the write or the close may have set error, and it is freed once here.
  if (error) g_error_free(error);
  // The pixbuf from gdk_pixbuf_loader_get_pixbuf belongs to the loader and is not unreferenced
  // separately. Its pixels have already been copied into out.
  g_object_unref(loader);
  return out;
}

std::expected<IconImage, std::string> decode_image_file(const std::string& path) {
  GError* error = nullptr;
  // gdk_pixbuf_new_from_file returns a new reference, dropped below once the pixels are copied.
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pb) {
    // The GError can be null on failure, hence the fallback text.
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  auto out = image_of_pixbuf(pb);
  g_object_unref(pb);
  return out;
}

// Turns a packed RGBA IconImage back into a pixbuf with a row stride of width × 4; a 16 × 16
// image, for example, gives a stride of 64 and 1024 bytes. g_bytes_new copies the pixels, and the
// pixbuf keeps its own reference to the GBytes. Dropping ours therefore leaves a pixbuf that does
// not depend on image.
GdkPixbuf* pixbuf_of(const IconImage& image) {
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                            int(image.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

// ---- windows ----

gtk::GtkAppWindow* find_window(const AppHandle& app, std::string_view label) {
  // A handle without a backend state has no windows, which reads as not found.
  auto* impl = app.impl();
  if (!impl) return nullptr;
  // The windows map is ordered by std::less<>, so a string_view label is looked up without
  // building a std::string.
  const auto it = impl->windows.find(label);
  return it == impl->windows.end() ? nullptr : it->second.get();
}

// Searches the windows configured in the context; a window whose label no entry has yields null.
// The pointer points into the context's vector.
const WindowConfig* window_config(const AppHandle& app, std::string_view label) {
  for (const auto& w : app.context().windows)
    if (w.label == label) return &w;
  return nullptr;
}

// These shared JSON shapes are used by every geometry answer in this file.
Json point(double x, double y) { return {{"x", x}, {"y", y}}; }
Json size(double w, double h) { return {{"width", w}, {"height", h}}; }

// A null monitor becomes JSON null, so callers can pass a monitor that may be missing. Logical
// geometry is scaled by the monitor's factor into physical pixels: 1920 × 1080 at factor 2 reports
// 3840 × 2160.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const double s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", size(geo.width * s, geo.height * s)},
          {"position", point(geo.x * s, geo.y * s)},
          {"work_area", {{"position", point(work.x * s, work.y * s)}, {"size", size(work.width * s, work.height * s)}}},
          {"scale_factor", s}};
}

// Before the widget is realized it has no GdkWindow. State 0 then clears every flag, so the
// maximized, minimized, fullscreen and above queries read false.
GdkWindowState window_state(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

// The result is dark when the prefer-dark setting is on or the theme name contains "dark" in any
// case. For example, "Adwaita-Dark" lowercases to "adwaita-dark" and gives dark; any other name
// gives light.
std::string theme_of(GtkWidget* w) {
  GtkSettings* settings = gtk_widget_get_settings(w);
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  // g_object_get handed out a copy of the name, which this frees.
  g_free(name);
  for (auto& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return dark || theme.find("dark") != std::string::npos ? "dark" : "light";
}

// Answers queries about one window, chosen by an optional label or else the calling window, plus a
// maximize toggle. Every size and position is reported in physical pixels.
class WindowService final : public Service {
 public:
  std::string name() const override { return "window"; }
  std::expected<void, std::string> setup(const AppHandle&) override { return {}; }

  bool handle(BuiltinCall& call) override {
    // Argument-shape errors are handled once by with_args, and answer only sees an object.
    return with_args(call, [&](const Json& args) { return answer(call, args); });
  }

 private:
  Answer answer(BuiltinCall& call, const Json& args) {
    const std::string& op = call.operation;
    // These mobile-only queries are refused before any label lookup.
    if (op == "activity_name" || op == "scene_identifier")
      return std::unexpected(not_on_this_host(call, "desktop windows have no activity or scene"));
    // This op needs no label. Labels come out in the map's sorted order.
    if (op == "get_all_windows") {
      Json labels = Json::array();
      if (auto* impl = call.app.impl())
        for (const auto& [label, win] : impl->windows) labels.push_back(label);
      return labels;
    }
    auto label = arg_optional_text(args, op, "label");
    if (!label) return std::unexpected(label.error());
    // Without a label the call addresses the window it came from.
    const std::string target = label->value_or(call.window_label);
    auto* win = find_window(call.app, target);
    if (!win) return std::unexpected("window not found: " + target);
    GtkWindow* gw = win->gtk_window();
    GtkWidget* widget = GTK_WIDGET(gw);
    // The widget's integer scale factor multiplies every geometry answer below. For example, an
    // 800 × 600 inner size at factor 2 answers 1600 × 1200.
    const double s = gtk_widget_get_scale_factor(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    const WindowConfig* cfg = window_config(call.app, target);
    // The window state is read once and shared by the flag queries below.
    const auto state = window_state(widget);

    if (op == "scale_factor") return s;
    if (op == "title") return std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
    if (op == "theme") return theme_of(widget);
    if (op == "is_maximized") return bool(state & GDK_WINDOW_STATE_MAXIMIZED);
    // Either the GDK state or the window object's own minimized flag is enough to report
    // minimized.
    if (op == "is_minimized") return bool(state & GDK_WINDOW_STATE_ICONIFIED) || win->is_minimized();
    if (op == "is_fullscreen") return bool(state & GDK_WINDOW_STATE_FULLSCREEN);
    // The always-on-top answer is true from the ABOVE state or from the window's config.
    if (op == "is_always_on_top") return bool(state & GDK_WINDOW_STATE_ABOVE) || (cfg && cfg->always_on_top);
    if (op == "is_focused") return bool(gtk_window_is_active(gw));
    if (op == "is_decorated") return bool(gtk_window_get_decorated(gw));
    if (op == "is_resizable") return bool(gtk_window_get_resizable(gw));
    // A window is maximizable only when it is resizable and its config allows it; a window with no
    // config entry counts as maximizable.
    if (op == "is_maximizable") return bool(gtk_window_get_resizable(gw)) && (!cfg || cfg->maximizable);
    // The minimizable answer comes from config alone, and defaults to true without an entry.
    if (op == "is_minimizable") return !cfg || cfg->minimizable;
    if (op == "is_closable") return bool(gtk_window_get_deletable(gw));
    if (op == "is_visible") return win->is_visible();
    if (op == "is_enabled") return bool(gtk_widget_is_sensitive(widget));
    // These four need the native GdkWindow, which exists only once the widget is realized.
    if (op == "inner_position" || op == "outer_position" || op == "inner_size" || op == "outer_size") {
      GdkWindow* g = gtk_widget_get_window(widget);
      if (!g) return std::unexpected("window " + target + " has no native window yet");
      if (op == "inner_position") {
        int x = 0, y = 0;
        // The origin is the client area's top-left in root coordinates. The frame extents further
        // down include the decorations and give the outer values.
        gdk_window_get_origin(g, &x, &y);
        return point(x * s, y * s);
      }
      if (op == "inner_size") {
        int w = 0, h = 0;
        gtk_window_get_size(gw, &w, &h);
        return size(w * s, h * s);
      }
      GdkRectangle frame{};
      gdk_window_get_frame_extents(g, &frame);
      if (op == "outer_position") return point(frame.x * s, frame.y * s);
      return size(frame.width * s, frame.height * s);
    }
    if (op == "current_monitor") {
      GdkWindow* g = gtk_widget_get_window(widget);
      // A window with no native window yet answers null rather than an error.
      return g ? monitor_json(gdk_display_get_monitor_at_window(display, g)) : Json(nullptr);
    }
    if (op == "primary_monitor") {
      GdkMonitor* m = gdk_display_get_primary_monitor(display);
      // The display may name no primary monitor, in which case the first one is used. With zero
      // monitors m stays null and the answer is null.
      if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      return monitor_json(m);
    }
    if (op == "available_monitors") {
      Json list = Json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return list;
    }
    if (op == "monitor_from_point") {
      auto x = arg_number(args, op, "x");
      if (!x) return std::unexpected(x.error());
      auto y = arg_number(args, op, "y");
      if (!y) return std::unexpected(y.error());
      // Physical coordinates in, as every answer here gives them.
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        // Each monitor's logical rectangle is scaled by its own factor and tested half-open. For a
        // monitor at x 0, width 1920, factor 1, the point x = 1920 falls outside it and into the
        // next monitor.
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle geo{};
        gdk_monitor_get_geometry(m, &geo);
        const double ms = gdk_monitor_get_scale_factor(m);
        if (*x >= geo.x * ms && *x < (geo.x + geo.width) * ms && *y >= geo.y * ms && *y < (geo.y + geo.height) * ms)
          return monitor_json(m);
      }
      // A point on no monitor answers null.
      return nullptr;
    }
    if (op == "cursor_position") {
      // A display without a seat or a pointer device refuses the query.
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return std::unexpected(not_on_this_host(call, "no pointer device"));
      int x = 0, y = 0;
      // The position comes relative to the screen. It is scaled by the calling window's factor,
      // not by the factor of the monitor under the pointer.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      return point(x * s, y * s);
    }
    if (op == "internal_toggle_maximize") {
      // On a window that cannot be maximized the toggle does nothing, and it still answers null.
      if (gtk_window_get_resizable(gw) && (!cfg || cfg->maximizable)) {
        if (state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(gw);
        else gtk_window_maximize(gw);
      }
      return nullptr;
    }
    // Any operation not matched above reaches this refusal.
    return std::unexpected("built-in command " + call.key + " is not available");
  }
};

// Each window holds the single web view made for it in create_window, so web view labels are
// window labels.
class WebviewService final : public Service {
 public:
  std::string name() const override { return "webview"; }
  std::expected<void, std::string> setup(const AppHandle&) override { return {}; }

  bool handle(BuiltinCall& call) override {
    return with_args(call, [&](const Json& args) -> Answer {
      const std::string& op = call.operation;
      if (op == "get_all_webviews") {
        Json list = Json::array();
        if (auto* impl = call.app.impl())
          for (const auto& [label, win] : impl->windows) list.push_back({{"label", label}, {"window_label", label}});
        return list;
      }
      auto label = arg_optional_text(args, op, "label");
      if (!label) return std::unexpected(label.error());
      const std::string target = label->value_or(call.window_label);
      auto* win = find_window(call.app, target);
      if (!win) return std::unexpected("web view not found: " + target);
      GtkWidget* view = GTK_WIDGET(win->web_view());
      const double s = gtk_widget_get_scale_factor(view);
      GtkAllocation a{};
      // The allocation is relative to the view's parent window, scaled like the window queries.
      gtk_widget_get_allocation(view, &a);
      if (op == "webview_position") return point(a.x * s, a.y * s);
      if (op == "webview_size") return size(a.width * s, a.height * s);
      if (op == "internal_toggle_devtools") {
        WebKitSettings* settings = webkit_web_view_get_settings(win->web_view());
        // The inspector can only be toggled when developer extras were enabled on the view's
        // settings.
        if (!webkit_settings_get_enable_developer_extras(settings))
          return std::unexpected(not_on_this_host(call, "developer tools are not enabled in this build"));
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(win->web_view());
        // The inspector counts as open when it is attached or has its own view, and such an
        // inspector is closed; otherwise it is shown.
        if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
          webkit_web_inspector_close(inspector);
        else
          webkit_web_inspector_show(inspector);
        return nullptr;
      }
      return std::unexpected("built-in command " + call.key + " is not available");
    });
  }
};

// ---- app, event, path, resources, image ----

class AppService final : public Service {
 public:
  std::string name() const override { return "app"; }
  std::expected<void, std::string> setup(const AppHandle&) override { return {}; }

  bool handle(BuiltinCall& call) override {
    return with_args(call, [&](const Json& args) -> Answer {
      // app_query answers the fixed context queries first. Listener ops are only checked when it
      // returns an empty optional.
      if (auto v = app_query(call.app.context(), call.operation)) return *v;
      if (call.operation == "register_listener" || call.operation == "remove_listener") {
        // Application events (such as a mobile back button) do not occur on the desktop; the registry only
        // keeps what the page asked for: the event's name and the page's short id of its handler.
        const std::string& op = call.operation;
        auto event = arg_text(args, op, "event");
        if (!event) return std::unexpected(event.error());
        // The event name is bounded to MAX_LISTENER_TEXT bytes before it is stored.
        if (event->size() > MAX_LISTENER_TEXT)
          return std::unexpected(invalid_argument(op, "event", "longer than " + std::to_string(MAX_LISTENER_TEXT) + " bytes"));
        const auto found = args.find("handler");
        const Json& handler = found != args.end() ? *found : null_json();
        // A handler must be any number, or a string within the length limit. A missing handler is
        // JSON null and fails this test, so register refuses it.
        const bool is_id = handler.is_number() || (handler.is_string() && handler.get_ref<const std::string&>().size() <= MAX_LISTENER_TEXT);
        if (op == "register_listener") {
          if (!is_id) return std::unexpected(invalid_argument(op, "handler", "expected the page's handler id"));
          // The cap counts listeners from all windows together, since every window shares one
          // vector.
          if (listeners_.size() >= MAX_LISTENERS) return std::unexpected(op + ": the page holds too many listeners");
          listeners_.push_back({call.window_label, *event, handler});
        } else {
          // A null or missing handler removes every listener for the event, from any window. A
          // given handler removes only entries equal to it.
          std::erase_if(listeners_, [&](const AppListener& l) {
            return l.event == *event && (handler.is_null() || l.handler == handler);
          });
        }
        return nullptr;
      }
      return std::unexpected("built-in command " + call.key + " is not available");
    });
  }

  // When a page is replaced its handler ids no longer exist, so that window's entries are dropped.
  void on_page_replaced(const AppHandle&, std::string_view window_label) override {
    std::erase_if(listeners_, [&](const AppListener& l) { return l.window_label == window_label; });
  }

 private:
  struct AppListener {
    std::string window_label;
    std::string event;
    Json handler;  // a number or a short string
  };
  // This gives a lasting null to bind a reference to when an argument is missing.
  static const Json& null_json() {
    static const Json null;
    return null;
  }
  // Calls arrive on the event-loop thread, so this vector is used without a lock.
  std::vector<AppListener> listeners_;
};

class EventService final : public Service {
 public:
  std::string name() const override { return "event"; }
  // This script is injected into the pages and carries the page side of the event API.
  std::string init_script() const override { return event_api_script(); }

  std::expected<void, std::string> setup(const AppHandle& app) override {
    // The hub holds only a weak pointer to the app state. A handle without state gives an empty
    // weak pointer, and every delivery through it is then dropped.
    std::weak_ptr<AppHandle::Impl> weak = app.impl() ? app.impl()->self : std::weak_ptr<AppHandle::Impl>();
    hub_ = std::make_shared<EventHub>([weak](const std::string& label, const std::string& script) {
      // The evaluation is deferred to the loop and runs after the caller returns, so emitting from
      // inside a call never re-enters a page. A window that closed before then is skipped.
      gtk::post_to_main([weak, label, script] {
        auto impl = weak.lock();
        if (!impl) return;
        const auto it = impl->windows.find(label);
        if (it == impl->windows.end()) return;
        // The evaluation is fire-and-forget: no cancellable and no completion callback.
        webkit_web_view_evaluate_javascript(it->second->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      });
    });
    // The hub is also registered process-wide, and on_exit clears it so nothing is delivered once
    // exit begins.
    set_page_event_hub(hub_);
    return {};
  }
  void on_exit(const AppHandle&) override { set_page_event_hub(nullptr); }
  void on_page_replaced(const AppHandle&, std::string_view window_label) override { hub_->forget_window(window_label); }

  bool handle(BuiltinCall& call) override {
    return with_args(call, [&](const Json& args) -> Answer {
      const std::string& op = call.operation;
      auto event = arg_text(args, op, "event");
      if (!event) return std::unexpected(event.error());
      // The name is checked before the op is dispatched, so listen, unlisten, emit and emit_to all
      // require a valid name.
      if (!valid_event_name(*event))
        return std::unexpected(invalid_argument(op, "event", "names use letters, digits, '-', '/', ':' and '_'"));
      if (op == "listen") {
        auto target = arg_optional_text(args, op, "target");
        if (!target) return std::unexpected(target.error());
        const auto found = args.find("handler");
        // Here a handler must be an unsigned number or a short string, which is stricter than the
        // app registry, where any number passes.
        const bool is_id = found != args.end() && (found->is_number_unsigned() ||
                                                   (found->is_string() && found->get_ref<const std::string&>().size() <= MAX_LISTENER_TEXT));
        if (!is_id) return std::unexpected(invalid_argument(op, "handler", "expected the page's handler id"));
        // Both the event name and an optional target are bounded before anything is stored.
        if (event->size() > MAX_LISTENER_TEXT || (*target && (*target)->size() > MAX_LISTENER_TEXT))
          return std::unexpected(invalid_argument(op, "event", "longer than " + std::to_string(MAX_LISTENER_TEXT) + " bytes"));
        // The hub returns an empty id when the page is full. Otherwise the id goes to the page for
        // a later unlisten.
        auto id = hub_->listen(*event, call.window_label, *target, *found);
        if (!id) return std::unexpected(op + ": the page holds too many listeners");
        return *id;
      }
      if (op == "unlisten") {
        auto id = arg_uint(args, op, "eventId");
        if (!id) return std::unexpected(id.error());
        // The eventId is the value listen answered earlier.
        hub_->unlisten(*event, static_cast<std::uint32_t>(*id));
        return nullptr;
      }
      // The payload is written into each listener's script as it stands, never copied.
      const auto found = args.find("payload");
      // A missing payload is delivered as JSON null.
      const Json& payload = found != args.end() ? *found : null_json();
      if (op == "emit") {
        hub_->emit(*event, payload);
        return nullptr;
      }
      if (op == "emit_to") {
        auto target = arg_text(args, op, "target");
        if (!target) return std::unexpected(target.error());
        // Unlike emit, emit_to needs a target text.
        hub_->emit_to(*target, *event, payload);
        return nullptr;
      }
      return std::unexpected("built-in command " + call.key + " is not available");
    });
  }

 private:
  static const Json& null_json() {
    static const Json null;
    return null;
  }
  std::shared_ptr<EventHub> hub_;
};

class PathService final : public Service {
 public:
  std::string name() const override { return "path"; }
  std::expected<void, std::string> setup(const AppHandle&) override { return {}; }

  bool handle(BuiltinCall& call) override {
    return with_args(call, [&](const Json& args) -> Answer {
      // The folders are rebuilt on each call, so environment, temp folder and working folder are
      // read as they stand at that moment.
      PathFolders folders;
      folders.identifier = call.app.context().identity.identifier;
      folders.env = [](std::string_view name) { return sys::env_os(name); };
      folders.temp = sys::temp_dir();
      // A path that cannot be resolved is left at its default in folders, and the call still
      // proceeds.
      if (auto exe = sys::executable_path()) folders.executable = *exe;
      if (auto p = call.app.resolve_path(PathBase::app_data)) folders.app_data = *p;
      if (auto p = call.app.resolve_path(PathBase::app_local_data)) folders.app_local_data = *p;
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      // A working folder that cannot be read falls back to the root, so relative paths still
      // resolve.
      if (ec) cwd = "/";
      return path_operation(call.operation, args, folders, cwd);
    });
  }
};

class ResourcesService final : public Service {
 public:
  // This shares the same resource table as image, menu and tray, so any of their rids can be
  // closed here.
  explicit ResourcesService(std::shared_ptr<ResourceTable> table) : table_(std::move(table)) {}
  std::string name() const override { return "resources"; }
  std::expected<void, std::string> setup(const AppHandle&) override { return {}; }

  bool handle(BuiltinCall& call) override {
    return with_args(call, [&](const Json& args) -> Answer {
      if (call.operation != "close") return std::unexpected("built-in command " + call.key + " is not available");
      auto rid = arg_uint(args, call.operation, "rid");
      if (!rid) return std::unexpected(rid.error());
      // Rids are 32-bit. A larger number is reported as a missing resource rather than wrapped
      // onto another id.
      if (*rid > UINT32_MAX || !table_->close(static_cast<std::uint32_t>(*rid)))
        return std::unexpected("no resource " + std::to_string(*rid));
      return nullptr;
    });
  }

 private:
  std::shared_ptr<ResourceTable> table_;
};

class ImageService final : public Service {
 public:
  explicit ImageService(std::shared_ptr<ResourceTable> table) : table_(std::move(table)) {}
  std::string name() const override { return "image"; }
  std::expected<void, std::string> setup(const AppHandle&) override { return {}; }

  bool handle(BuiltinCall& call) override {
    const std::string& op = call.operation;
    // A raw payload on from_bytes skips the JSON arguments and decodes the body directly.
    if (op == "from_bytes" && call.payload.is_raw()) {
      settle(call, add(decode_image(*call.payload.raw())));
      return true;
    }
    // rgba answers with bytes, not JSON. It is handled outside with_args, which only settles JSON
    // answers.
    if (op == "rgba") {
      const Json* args = args_object(call.payload.json());
      auto image = args ? find(*args) : std::unexpected(invalid_argument(op, "arguments", "expected an object"));
      if (!image) call.responder.reject(image.error());
      else call.responder.resolve_bytes((*image)->image.pixels);
      return true;
    }
    return with_args(call, [&](const Json& args) -> Answer {
      if (op == "new") {
        auto rgba = arg_bytes(args, op, "rgba");
        if (!rgba) return std::unexpected(rgba.error());
        auto w = arg_uint(args, op, "width");
        if (!w) return std::unexpected(w.error());
        auto h = arg_uint(args, op, "height");
        if (!h) return std::unexpected(h.error());
        // On success the new image is stored and its rid answered; any error passes straight
        // through.
        return add(image_from_rgba(std::move(*rgba), *w, *h));
      }
      if (op == "from_bytes") {
        auto bytes = arg_bytes(args, op, "bytes");
        if (!bytes) return std::unexpected(bytes.error());
        return add(decode_image(*bytes));
      }
      if (op == "from_path") {
        auto path = arg_text(args, op, "path");
        if (!path) return std::unexpected(path.error());
        auto image = decode_image_file(*path);
        // The decoder's reason is kept next to the path.
        if (!image) return std::unexpected("cannot read the image " + *path + ": " + image.error());
        return add(std::move(image));
      }
      if (op == "size") {
        auto image = find(args);
        if (!image) return std::unexpected(image.error());
        return size((*image)->image.width, (*image)->image.height);
      }
      return std::unexpected("built-in command " + call.key + " is not available");
    });
  }

 private:
  // A failed image passes its error through. A decoded one is wrapped in a resource, and the
  // table's new rid becomes the answer.
  Answer add(std::expected<IconImage, std::string> image) {
    if (!image) return std::unexpected(image.error());
    auto res = std::make_shared<ImageResource>();
    res->image = std::move(*image);
    return table_->add(std::move(res));
  }
  std::expected<std::shared_ptr<ImageResource>, std::string> find(const Json& args) {
    auto rid = arg_uint(args, "image", "rid");
    if (!rid) return std::unexpected(rid.error());
    // A rid past 32 bits, or one the table does not hold as an image, answers "no image".
    auto image = *rid <= UINT32_MAX ? table_->get_as<ImageResource>(static_cast<std::uint32_t>(*rid)) : nullptr;
    if (!image) return std::unexpected("no image " + std::to_string(*rid));
    return image;
  }
  std::shared_ptr<ResourceTable> table_;
};

// ---- menu and tray ----

// Builds a GTK menu from the model. Activating an item emits "menu:activate" with the item's id to the pages.
GtkWidget* build_gtk_menu(const std::shared_ptr<ResourceTable>& table, const MenuItem& menu, int depth = 0) {
  // Each popup builds a fresh widget tree. The children list is copied under the menu's lock, so
  // the parent is not held while widgets are built.
  GtkWidget* out = gtk_menu_new();
  std::vector<std::shared_ptr<MenuItem>> children;
  {
    std::lock_guard lock(menu.mutex);
    children = menu.children;
  }
  for (const auto& child : children) {
    // Each child stays locked while its kind, text and flags are read.
    std::lock_guard lock(child->mutex);
    GtkWidget* w = nullptr;
    switch (child->kind) {
      case MenuItem::Kind::separator: w = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::check:
        w = gtk_check_menu_item_new_with_label(child->text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), child->checked);
        break;
      // Any kind other than separator or check, submenus included, starts as a plain labelled
      // item.
      default: w = gtk_menu_item_new_with_label(child->text.c_str()); break;
    }
    gtk_widget_set_sensitive(w, child->enabled);
    // The recursion locks this child again as its own menu, so the lock is released around it and
    // retaken for the guard's unlock. Submenus 16 levels down are built as plain items that emit
    // activate.
    if (child->kind == MenuItem::Kind::submenu && depth < 16) {
      child->mutex.unlock();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_gtk_menu(table, *child, depth + 1));
      child->mutex.lock();
    } else if (child->kind != MenuItem::Kind::separator) {
      // The signal owns this heap weak pointer and frees it in its destroy notify. Being weak, it
      // lets a deleted model item simply ignore clicks.
      auto* keep = new std::weak_ptr<MenuItem>(child);
      g_signal_connect_data(
          w, "activate",
          G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
            auto m = static_cast<std::weak_ptr<MenuItem>*>(data)->lock();
            if (!m) return;
            std::string id;
            {
              std::lock_guard l(m->mutex);
              // A check item's new state is copied from the widget into the model before the id is
              // read.
              if (m->kind == MenuItem::Kind::check) m->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
              id = m->id;
            }
            // The activation is emitted after the item's lock is released.
            emit_to_pages("menu:activate", Json{{"id", id}});
          }),
          keep, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuItem>*>(data); },
          GConnectFlags(0));
    }
    // Items start hidden, so each one is shown before it is appended.
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(out), w);
  }
  return out;
}

// Consumes menu, a freshly built widget with no other owner, which the deactivate handler
// destroys.
void popup_menu(GtkWidget* menu, GdkWindow* at, std::optional<std::pair<int, int>> position) {
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destroyed after the activation has been handled.
                     g_idle_add(+[](gpointer w) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(w));
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }),
                   nullptr);
  // With a window and a point, the menu opens at a 1 × 1 rectangle at that point relative to the
  // window, in unscaled window coordinates. Otherwise it opens at the pointer.
  if (at && position) {
    GdkRectangle rect{position->first, position->second, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), at, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }
}

class MenuService final : public Service {
 public:
  // Menus that the model builds live in the same shared table, which is how popup finds them by
  // rid.
  explicit MenuService(std::shared_ptr<ResourceTable> table) : table_(table), model_(table) {}
  std::string name() const override { return "menu"; }
  std::expected<void, std::string> setup(const AppHandle&) override { return {}; }

  bool handle(BuiltinCall& call) override {
    return with_args(call, [&](const Json& args) -> Answer {
      const std::string& op = call.operation;
      // These menu-bar placements have no equivalent here and are refused.
      if (op == "set_as_app_menu" || op == "set_as_help_menu_for_nsapp" || op == "set_as_windows_menu_for_nsapp")
        return std::unexpected(not_on_this_host(call, "there is no application menu bar"));
      if (op == "set_as_window_menu")
        return std::unexpected(not_on_this_host(call, "the web view fills the window, which has no menu bar"));
      if (op == "create_default")
        return std::unexpected(not_on_this_host(call, "there is no default menu bar to build"));
      if (op == "popup") {
        auto rid = arg_uint(args, op, "rid");
        if (!rid) return std::unexpected(rid.error());
        // The rid must name a menu or submenu, so a plain item cannot be popped up.
        auto menu = *rid <= UINT32_MAX ? table_->get_as<MenuItem>(static_cast<std::uint32_t>(*rid)) : nullptr;
        if (!menu || (menu->kind != MenuItem::Kind::menu && menu->kind != MenuItem::Kind::submenu))
          return std::unexpected("popup: no menu " + std::to_string(*rid));
        auto label = arg_optional_text(args, op, "label");
        if (!label) return std::unexpected(label.error());
        auto* win = find_window(call.app, label->value_or(call.window_label));
        if (!win) return std::unexpected("window not found: " + label->value_or(call.window_label));
        std::optional<std::pair<int, int>> at;
        // A position is used only when both x and y are present; with one alone the menu opens at
        // the pointer.
        if (args.contains("x") && args.contains("y")) {
          auto x = arg_number(args, op, "x");
          auto y = arg_number(args, op, "y");
          if (!x || !y) return std::unexpected(!x ? x.error() : y.error());
          // Coordinates are truncated to whole pixels.
          at = {{int(*x), int(*y)}};
        }
        // The menu is placed relative to the web view's native window.
        popup_menu(build_gtk_menu(table_, *menu), gtk_widget_get_window(GTK_WIDGET(win->web_view())), at);
        return nullptr;
      }
      // Remaining ops go to the menu model. An empty result means it does not know the op.
      if (auto answer = model_.handle(op, args)) return *answer;
      return std::unexpected("built-in command " + call.key + " is not available");
    });
  }

 private:
  std::shared_ptr<ResourceTable> table_;
  MenuModel model_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The menu is kept as a rid rather than a pointer, so it is looked up at each popup and a closed
// menu simply does not show. The table is held weakly because the table owns this resource.
struct TrayResource final : Resource {
  std::string id;
  GtkStatusIcon* icon = nullptr;
  std::optional<std::uint32_t> menu;
  bool menu_on_left_click = true;
  std::weak_ptr<ResourceTable> table;
  // The icon is hidden before the reference is dropped, so it leaves the tray even if GTK still
  // holds the object.
  ~TrayResource() override {
    if (icon) {
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
  }
};

class TrayService final : public Service {
 public:
  explicit TrayService(std::shared_ptr<ResourceTable> table) : table_(std::move(table)) {}
  std::string name() const override { return "tray"; }
  std::expected<void, std::string> setup(const AppHandle&) override { return {}; }

  bool handle(BuiltinCall& call) override {
    return with_args(call, [&](const Json& args) -> Answer { return answer(call, args); });
  }

 private:
  Answer answer(BuiltinCall& call, const Json& args) {
    const std::string& op = call.operation;
    if (op == "set_icon_as_template" || op == "set_icon_with_as_template")
      return std::unexpected(not_on_this_host(call, "tray icons here have no template form"));
    if (op == "set_temp_dir_path") {
      // The path is still checked for its type, but it is not used.
      auto path = arg_optional_text(args, op, "path");
      if (!path) return std::unexpected(path.error());
      return nullptr;  // tray images are handed over in memory; nothing is written there
    }
    if (op == "new") return create(args);
    if (op == "get_by_id" || op == "remove_by_id") {
      auto id = arg_text(args, op, "id");
      if (!id) return std::unexpected(id.error());
      const auto it = by_id_.find(*id);
      // An unknown id answers null for get and false for remove, not an error.
      if (it == by_id_.end()) return op == "get_by_id" ? Json(nullptr) : Json(false);
      if (op == "get_by_id") return it->second;
      // Closing the rid and forgetting the id removes the icon from both lookups; the destructor
      // hides it once the last reference goes.
      table_->close(it->second);
      by_id_.erase(it);
      return true;
    }
    auto rid = arg_uint(args, op, "rid");
    if (!rid) return std::unexpected(rid.error());
    // Every other op addresses an icon by its rid. A rid past 32 bits, or one that is not a tray
    // icon, is refused.
    auto tray = *rid <= UINT32_MAX ? table_->get_as<TrayResource>(static_cast<std::uint32_t>(*rid)) : nullptr;
    if (!tray) return std::unexpected(op + ": no tray icon " + std::to_string(*rid));
    return change(*tray, op, args);
  }

  Answer change(TrayResource& tray, const std::string& op, const Json& args) {
    if (op == "set_icon") {
      // A missing or null icon clears the image.
      if (!args.contains("icon") || args["icon"].is_null()) {
        gtk_status_icon_set_from_icon_name(tray.icon, nullptr);
        return nullptr;
      }
      auto image_rid = arg_uint(args, op, "icon");
      if (!image_rid) return std::unexpected(image_rid.error());
      auto image = *image_rid <= UINT32_MAX ? table_->get_as<ImageResource>(std::uint32_t(*image_rid)) : nullptr;
      if (!image) return std::unexpected(op + ": no image " + std::to_string(*image_rid));
      // The status icon takes its own reference to the pixbuf, so ours is dropped at once.
      GdkPixbuf* pb = pixbuf_of(image->image);
      gtk_status_icon_set_from_pixbuf(tray.icon, pb);
      g_object_unref(pb);
      return nullptr;
    }
    if (op == "set_menu") {
      if (!args.contains("menu") || args["menu"].is_null()) {
        tray.menu.reset();
        return nullptr;
      }
      auto menu_rid = arg_uint(args, op, "menu");
      if (!menu_rid) return std::unexpected(menu_rid.error());
      auto menu = *menu_rid <= UINT32_MAX ? table_->get_as<MenuItem>(std::uint32_t(*menu_rid)) : nullptr;
      // Only a top-level menu is accepted here; popup also accepts submenus.
      if (!menu || menu->kind != MenuItem::Kind::menu) return std::unexpected(op + ": no menu " + std::to_string(*menu_rid));
      tray.menu = std::uint32_t(*menu_rid);
      return nullptr;
    }
    if (op == "set_show_menu_on_left_click") {
      auto v = arg_flag(args, op, "on_left");
      if (!v) return std::unexpected(v.error());
      tray.menu_on_left_click = *v;
      return nullptr;
    }
    if (op == "set_title" || op == "set_tooltip") {
      auto v = arg_optional_text(args, op, op == "set_title" ? "title" : "tooltip");
      if (!v) return std::unexpected(v.error());
      // A null title sets an empty one, while a null tooltip removes the tooltip.
      if (op == "set_title") gtk_status_icon_set_title(tray.icon, v->value_or("").c_str());
      else gtk_status_icon_set_tooltip_text(tray.icon, *v ? (*v)->c_str() : nullptr);
      return nullptr;
    }
    if (op == "set_visible") {
      auto v = arg_flag(args, op, "visible");
      if (!v) return std::unexpected(v.error());
      gtk_status_icon_set_visible(tray.icon, *v);
      return nullptr;
    }
    // change does not see the call, so the command key is spelled out here.
    return std::unexpected("built-in command plugin:tray|" + op + " is not available");
  }

  Answer create(const Json& args) {
    auto id = arg_optional_text(args, "new", "id");
    if (!id) return std::unexpected(id.error());
    // Without an id the icons are named "tray-1", "tray-2" and so on; next_ only advances in that
    // case. A given id equal to an existing one, generated or not, is refused.
    std::string tray_id = id->value_or("tray-" + std::to_string(next_++));
    if (by_id_.contains(tray_id)) return std::unexpected("new: a tray icon with the id " + tray_id + " exists");
    auto tray = std::make_shared<TrayResource>();
    tray->id = tray_id;
    tray->table = table_;
    tray->icon = gtk_status_icon_new();
    // The icon enters the table before its options are applied so that change can work on it. A
    // failing option closes it again.
    const auto rid = table_->add(tray);
    // Icon, menu, tooltip and title are applied in that order through change, so they follow the
    // same rules as the set_ ops. The first failure stops creation.
    for (const char* key : {"icon", "menu", "tooltip", "title"}) {
      if (!args.contains(key) || args[key].is_null()) continue;
      const std::string op = std::string(key) == "icon" ? "set_icon" : std::string(key) == "menu" ? "set_menu"
                             : std::string(key) == "tooltip" ? "set_tooltip" : "set_title";
      if (auto done = change(*tray, op, args); !done) {
        table_->close(rid);
        return std::unexpected(done.error());
      }
    }
    // A non-boolean show_menu_on_left_click is ignored, and the default of true stays.
    if (args.contains("show_menu_on_left_click") && args["show_menu_on_left_click"].is_boolean())
      tray->menu_on_left_click = args["show_menu_on_left_click"].get<bool>();
    // Each signal gets its own weak pointer, freed by that signal's destroy notify. A removed icon
    // then ignores late clicks.
    auto* weak = new std::weak_ptr<TrayResource>(tray);
    auto on_click = +[](GtkStatusIcon*, gpointer data) {
      auto t = static_cast<std::weak_ptr<TrayResource>*>(data)->lock();
      if (!t) return;
      emit_to_pages("tray:click", Json{{"id", t->id}, {"button", "left"}});
      // The tray menu opens on a left click only while menu_on_left_click is set.
      if (t->menu_on_left_click) popup_tray_menu(*t);
    };
    // The popup-menu signal, a right click, always emits and opens the menu.
    auto on_menu = +[](GtkStatusIcon*, guint, guint, gpointer data) {
      auto t = static_cast<std::weak_ptr<TrayResource>*>(data)->lock();
      if (!t) return;
      emit_to_pages("tray:click", Json{{"id", t->id}, {"button", "right"}});
      popup_tray_menu(*t);
    };
    g_signal_connect_data(tray->icon, "activate", G_CALLBACK(on_click), weak,
                          [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<TrayResource>*>(d); },
                          GConnectFlags(0));
    g_signal_connect_data(tray->icon, "popup-menu", G_CALLBACK(on_menu), new std::weak_ptr<TrayResource>(tray),
                          [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<TrayResource>*>(d); },
                          GConnectFlags(0));
    gtk_status_icon_set_visible(tray->icon, TRUE);
    // The id is recorded only after every option succeeded.
    by_id_[tray_id] = rid;
    return Json{{"rid", rid}, {"id", tray_id}};
  }

  static void popup_tray_menu(TrayResource& tray) {
    auto table = tray.table.lock();
    // Nothing opens when the table is gone or no menu is set. A menu rid that has since been
    // closed also finds nothing.
    if (!table || !tray.menu) return;
    auto menu = table->get_as<MenuItem>(*tray.menu);
    // Tray menus have no window to anchor to and open at the pointer.
    if (menu) popup_menu(build_gtk_menu(table, *menu), nullptr, std::nullopt);
  }

  std::shared_ptr<ResourceTable> table_;
  std::map<std::string, std::uint32_t> by_id_;
  std::uint64_t next_ = 1;
};

#pragma GCC diagnostic pop

}  // namespace

std::vector<std::unique_ptr<Service>> core_builtin_services() {
  // One table is shared by resources, image, menu and tray, so an image rid can serve as a tray
  // icon and any rid can be closed through resources.
  auto table = std::make_shared<ResourceTable>();
  std::vector<std::unique_ptr<Service>> out;
  // The order matters: build sets these up first to last, and exit and restart end them last to
  // first, so tray ends first and path last.
  out.push_back(std::make_unique<PathService>());
  out.push_back(std::make_unique<EventService>());
  out.push_back(std::make_unique<WindowService>());
  out.push_back(std::make_unique<WebviewService>());
  out.push_back(std::make_unique<AppService>());
  out.push_back(std::make_unique<ResourcesService>(table));
  out.push_back(std::make_unique<ImageService>(table));
  out.push_back(std::make_unique<MenuService>(table));
  out.push_back(std::make_unique<TrayService>(table));
  return out;
}

}  // namespace fenu::host
