/*
 * Ties the main window to the tray. setup_tray builds a two-item tray menu and shows the main
 * window unless "--hidden" was passed. The handlers reopen the window from the menu, from a
 * left-button release on the icon or from a second launch, while closing it only hides it.
 */
#include "main/window.hpp"

#include <algorithm>

namespace fenu {
namespace {

constexpr std::string_view MAIN_WINDOW = "main";
constexpr std::string_view HIDDEN_SWITCH = "--hidden";

}  // namespace

bool has_hidden_switch(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == HIDDEN_SWITCH; });
}

std::expected<void, std::string> setup_tray(const host::AppHandle& app) {
  host::TrayConfig tray;
  tray.tooltip = "Fenu";
  tray.icon = app.context().default_window_icon;
  tray.menu = {{"open", "Открыть Fenu"}, {"quit", "Выйти"}};
  tray.menu_on_left_click = false;
  if (auto made = app.create_tray(std::move(tray), on_tray_menu_event, on_tray_icon_event); !made)
    return std::unexpected(made.error());
  if (!has_hidden_switch(app.args())) show_main_window(app);
  return {};
}

void show_main_window(const host::AppHandle& app) {
  auto window = app.window(MAIN_WINDOW);
  // When there is no "main" window, every show request does nothing.
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

void on_window_event(host::Window& window, const host::WindowEvent& event) {
  if (event.kind != host::WindowEvent::Kind::close_requested || window.label() != MAIN_WINDOW) return;
  // Cancelling the close and hiding keeps the program alive in the tray; windows other than main
  // close normally.
  if (event.prevent_close) event.prevent_close();
  window.hide();
}

void on_tray_menu_event(const host::AppHandle& app, std::string_view item_id) {
  if (item_id == "open") show_main_window(app);
  else if (item_id == "quit") app.exit(0);
}

void on_tray_icon_event(const host::AppHandle& app, const host::TrayIconEvent& event) {
  // Only a left-button release opens the window here; the menu is not bound to the left click,
  // since menu_on_left_click is false.
  if (event.kind == host::TrayIconEvent::Kind::click && event.button == host::MouseButton::left &&
      event.state == host::MouseButtonState::up)
    show_main_window(app);
}

void on_second_instance(const host::AppHandle& app, std::vector<std::string>, std::string) {
  show_main_window(app);
}

}  // namespace fenu
