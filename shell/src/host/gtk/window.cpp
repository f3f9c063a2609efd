/*
 * Wraps a WebKit view in a GTK toplevel window set up from a WindowConfig. It turns the window's
 * GTK signals into WindowEvents, passed in order to each handler in the app's window_handlers.
 * When GTK destroys the window, destroyed_ is set, a destroyed event goes out, and removal from
 * the app's windows table is posted to the main loop. After that, the public operations do
 * nothing.
 */
#include "host/gtk/window.hpp"

#include <gdk/gdkx.h>

#include "host/gtk/backend.hpp"

namespace fenu::host::gtk {
namespace {

// Returns null unless the buffer holds exactly width × height × 4 bytes of 8-bit RGBA rows with
// stride width × 4; a 16×16 icon needs 1024 bytes. The caller owns the returned pixbuf.
GdkPixbuf* pixbuf_of(const IconImage& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != std::size_t{icon.width} * icon.height * 4)
    return nullptr;
  // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to the bytes, so
  // releasing ours just below leaves it intact.
  GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

GtkAppWindow::GtkAppWindow(AppHandle::Impl& app, const WindowConfig& config, WebKitWebView* view)
    : app_(app), label_(config.label), view_(view) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Adds a reference of our own, released only in the destructor, so window_ stays a valid pointer
  // after GTK destroys the widget.
  g_object_ref_sink(window_);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_keep_below(win, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_accept_focus(win, config.focusable);
  gtk_window_set_focus_on_map(win, config.focus);

  GdkGeometry geometry{};
  int hints = 0;
  // An unset minimum becomes 0 and an unset maximum becomes G_MAXSHORT, so a max_width of 800
  // alone gives 800 × G_MAXSHORT.
  if (config.min_width || config.min_height) {
    geometry.min_width = static_cast<int>(config.min_width.value_or(0));
    geometry.min_height = static_cast<int>(config.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));

  if (app.context.default_window_icon) {
    // Also becomes the default icon for windows made later; the window holds its own reference, so
    // ours is dropped at once.
    if (GdkPixbuf* icon = pixbuf_of(*app.context.default_window_icon)) {
      gtk_window_set_icon(win, icon);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  // Each handler gets this object as user data and casts it back.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap), this);

  // The native window exists from now on, hidden until shown.
  gtk_widget_realize(window_);
}

GtkAppWindow::~GtkAppWindow() {
  if (window_) g_object_unref(window_);
}

void GtkAppWindow::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void GtkAppWindow::show() {
  if (!destroyed_) gtk_widget_show(window_);
}

void GtkAppWindow::hide() {
  if (!destroyed_) gtk_widget_hide(window_);
}

void GtkAppWindow::unminimize() {
  if (!destroyed_) gtk_window_deiconify(GTK_WINDOW(window_));
}

void GtkAppWindow::set_focus() {
  if (destroyed_) return;
  // On X11 the server's time is passed so the window manager treats the present as current;
  // elsewhere GDK_CURRENT_TIME is used.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
}

bool GtkAppWindow::is_visible() const { return !destroyed_ && gtk_widget_get_visible(window_); }

void GtkAppWindow::emit(WindowEvent::Kind kind, bool* prevented) {
  WindowEvent event{kind, {}};
  // Only a caller that passes a flag gets a prevent_close hook; the other events carry none.
  if (prevented) event.prevent_close = [prevented] { *prevented = true; };
  // Handlers may drop the window from the table; keep it alive through the calls.
  auto keep = app_.windows.contains(label_) ? app_.windows.find(label_)->second : nullptr;
  for (const auto& handler : app_.window_handlers) handler(*this, event);
}

// Returning TRUE stops GTK's default handling, which would destroy the window, so any handler
// calling prevent_close keeps it open.
gboolean GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  bool prevented = false;
  static_cast<GtkAppWindow*>(self)->emit(WindowEvent::Kind::close_requested, &prevented);
  return prevented ? TRUE : FALSE;
}

void GtkAppWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  // A second destroy emission is ignored, so handlers see destroyed only once.
  if (w->destroyed_) return;
  w->destroyed_ = true;
  w->emit(WindowEvent::Kind::destroyed);
  // The table lets go of the window once this signal is over.
  post_to_main([app = &w->app_, label = w->label_, w] {
    // The pointer is compared so that a newer window already registered under the same label is
    // not erased.
    if (auto it = app->windows.find(label); it != app->windows.end() && it->second.get() == w) app->windows.erase(it);
  });
}

gboolean GtkAppWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // Tracks only the iconified bit; is_minimized reads this cached value.
  static_cast<GtkAppWindow*>(self)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkAppWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkAppWindow*>(self)->emit(WindowEvent::Kind::focused);
  return FALSE;
}

gboolean GtkAppWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkAppWindow*>(self)->emit(WindowEvent::Kind::unfocused);
  return FALSE;
}

gboolean GtkAppWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  // Compared against the last configure, with everything starting at zero: a first configure of
  // 800×600 at 0,0 reports resized but not moved.
  const bool resized = event->width != w->width_ || event->height != w->height_;
  const bool moved = event->x != w->x_ || event->y != w->y_;
  w->x_ = event->x, w->y_ = event->y, w->width_ = event->width, w->height_ = event->height;
  if (resized) w->emit(WindowEvent::Kind::resized);
  if (moved) w->emit(WindowEvent::Kind::moved);
  return FALSE;
}

// Outside test builds, mapping and unmapping report nothing.
gboolean GtkAppWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
#ifdef FENU_TEST_BUILD
  test_marker("window " + static_cast<GtkAppWindow*>(self)->label_ + " shown");
#else
  (void)self;
#endif
  return FALSE;
}

gboolean GtkAppWindow::on_unmap(GtkWidget*, GdkEvent*, gpointer self) {
#ifdef FENU_TEST_BUILD
  test_marker("window " + static_cast<GtkAppWindow*>(self)->label_ + " hidden");
#else
  (void)self;
#endif
  return FALSE;
}

}  // namespace fenu::host::gtk
