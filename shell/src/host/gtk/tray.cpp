// The tray icon on Linux: a GtkStatusIcon, embedded by the desktop's tray host over XEmbed. It is the one
// GTK 3 tray that reports every button press and release with its button, which the tray's callers tell
// apart, so it is used despite being deprecated.
#include <gtk/gtk.h>

#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "host/app.hpp"
#ifdef FENU_TEST_BUILD
#include "host/gtk/backend.hpp"
#endif

namespace fenu::host {
namespace {

// Shared state for one tray icon: the same pointer is the callback data of both icon button
// signals and of every menu item's "activate", and the icon's "fenu-tray" data owns it and frees
// it through free_tray.
struct Tray {
  AppHandle app;
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
  // Right release always opens the menu; left release opens it only while this is true.
  bool menu_on_left_click = true;
  GtkWidget* menu = nullptr;  // owned (sunk reference)
};

// Key under which each menu item holds a heap copy of its id string, deleted together with the
// item.
constexpr const char* ITEM_ID_KEY = "fenu-tray-item-id";

// GDK numbers the buttons 1, 2 and 3 for left, middle and right; any other number yields nullopt,
// so the handlers return FALSE and let the event go on.
std::optional<MouseButton> button_of(guint button) {
  switch (button) {
    case 1: return MouseButton::left;
    case 2: return MouseButton::middle;
    case 3: return MouseButton::right;
    default: return std::nullopt;
  }
}

void deliver(Tray& tray, const TrayIconEvent& event) {
  if (tray.on_icon) tray.on_icon(tray.app, event);
}

// GDK reports a double click as two GDK_BUTTON_PRESS events and then a GDK_2BUTTON_PRESS, so
// callers get two click-down events before the double_click.
gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  const auto button = button_of(ev->button);
  if (!button) return FALSE;
  if (ev->type == GDK_BUTTON_PRESS)
    deliver(tray, {TrayIconEvent::Kind::click, *button, MouseButtonState::down});
  else if (ev->type == GDK_2BUTTON_PRESS)
    deliver(tray, {TrayIconEvent::Kind::double_click, *button, MouseButtonState::down});
  // Nothing else reacts to a press: the menu opens on the release.
#ifdef FENU_TEST_BUILD
  gtk::test_marker("tray press " + std::to_string(ev->button));
#endif
  return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  const auto button = button_of(ev->button);
  if (!button) return FALSE;
  // Every known button's release is delivered as a click-up before the menu may open.
  deliver(tray, {TrayIconEvent::Kind::click, *button, MouseButtonState::up});
  const bool opens_menu =
      *button == MouseButton::right || (*button == MouseButton::left && tray.menu_on_left_click);
  // Handing over the release event lets GTK place the menu at the pointer and tie the popup to
  // that event.
  if (opens_menu && tray.menu) gtk_menu_popup_at_pointer(GTK_MENU(tray.menu), reinterpret_cast<GdkEvent*>(ev));
#ifdef FENU_TEST_BUILD
  gtk::test_marker("tray release " + std::to_string(ev->button));
#endif
  return TRUE;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  // An item created without the key would give null here and is ignored.
  const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
  if (id && tray.on_menu) tray.on_menu(tray.app, *id);
}

// Runs when the icon drops its "fenu-tray" data; the menu's sunk reference and the Tray go
// together.
void free_tray(gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (tray->menu) g_object_unref(tray->menu);
  delete tray;
}

std::expected<GdkPixbuf*, std::string> pixbuf_of(const IconImage& icon) {
  // Computed in 64 bits so a large size cannot wrap; for example, 32 by 32 needs 32*32*4 = 4096
  // bytes of RGBA. The width limit keeps the row stride width*4 within an int.
  const std::uint64_t need = std::uint64_t(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.width > std::numeric_limits<int>::max() / 4 ||
      icon.height > std::numeric_limits<int>::max() || icon.pixels.size() != need)
    return std::unexpected(std::string("invalid tray icon image"));
  // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to the bytes, so they
  // can be released right after.
  GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  if (!pixbuf) return std::unexpected(std::string("invalid tray icon image"));
  return pixbuf;
}

// Every tray icon stays until the process ends.
std::vector<GObject*>& living_icons() {
  // Pointers are only ever added here; each icon keeps its first reference, so it is never
  // finalized.
  static std::vector<GObject*> icons;
  return icons;
}

}  // namespace

std::expected<void, std::string> AppHandle::create_tray(TrayConfig config, TrayMenuHandler on_menu,
                                                        TrayIconHandler on_icon) const {
  GdkPixbuf* pixbuf = nullptr;
  // The image is checked before anything else is made, so a bad icon returns with nothing
  // allocated.
  if (config.icon) {
    auto made = pixbuf_of(*config.icon);
    if (!made) return std::unexpected(made.error());
    pixbuf = *made;
  }

  auto* tray = new Tray{*this, std::move(on_menu), std::move(on_icon), config.menu_on_left_click, nullptr};
  if (!config.menu.empty()) {
    GtkWidget* menu = gtk_menu_new();
    // Takes over the floating reference, so the menu lives on while it is not shown, until
    // free_tray drops it.
    g_object_ref_sink(menu);
    for (const auto& item : config.menu) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(widget), ITEM_ID_KEY, new std::string(item.id),
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), tray);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_show(widget);
    }
    tray->menu = menu;
  }

  // Without a configured id the names are "<identifier>.tray0", ".tray1", and so on; the atomic
  // counter keeps them distinct across calls.
  static std::atomic<unsigned> counter{0};
  const std::string id = config.id.empty()
                             ? context().identity.identifier + ".tray" + std::to_string(counter.fetch_add(1))
                             : config.id;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  GtkStatusIcon* icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
  gtk_status_icon_set_name(icon, id.c_str());
  if (!config.tooltip.empty()) gtk_status_icon_set_tooltip_text(icon, config.tooltip.c_str());
  gtk_status_icon_set_visible(icon, TRUE);
#pragma GCC diagnostic pop
  // The status icon holds its own reference to the pixbuf, so the one from pixbuf_of is dropped
  // here.
  if (pixbuf) g_object_unref(pixbuf);

#ifdef FENU_TEST_BUILD
  // What the user gets, read back from the widgets: the tooltip, the image's size, each item's id and label.
  {
    Json seen = {{"tooltip", nullptr}, {"image", nullptr}, {"items", Json::array()}};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (gchar* tip = gtk_status_icon_get_tooltip_text(icon)) {
      seen["tooltip"] = tip;
      g_free(tip);
    }
    if (gtk_status_icon_get_storage_type(icon) == GTK_IMAGE_PIXBUF) {
      GdkPixbuf* shown = gtk_status_icon_get_pixbuf(icon);
      seen["image"] = {gdk_pixbuf_get_width(shown), gdk_pixbuf_get_height(shown)};
    }
#pragma GCC diagnostic pop
    if (tray->menu) {
      GList* items = gtk_container_get_children(GTK_CONTAINER(tray->menu));
      for (GList* i = items; i; i = i->next) {
        const auto* item_id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(i->data), ITEM_ID_KEY));
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
        seen["items"].push_back({item_id ? Json(*item_id) : Json(nullptr), label ? Json(label) : Json(nullptr)});
      }
      g_list_free(items);
    }
    gtk::test_marker("tray " + seen.dump());
  }
#endif
  // From here the Tray's lifetime follows the icon, and free_tray is its only release.
  g_object_set_data_full(G_OBJECT(icon), "fenu-tray", tray, free_tray);
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button_press), tray);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), tray);
  living_icons().push_back(G_OBJECT(icon));
  return {};
}

}  // namespace fenu::host
