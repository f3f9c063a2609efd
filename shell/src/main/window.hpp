#pragma once
// The main window, the tray and the second launch.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace fenu {

std::expected<void, std::string> setup_tray(const host::AppHandle& app);
void show_main_window(const host::AppHandle& app);
void on_window_event(host::Window& window, const host::WindowEvent& event);
void on_tray_menu_event(const host::AppHandle& app, std::string_view item_id);
void on_tray_icon_event(const host::AppHandle& app, const host::TrayIconEvent& event);
void on_second_instance(const host::AppHandle& app, std::vector<std::string> args, std::string cwd);

// True when one of the arguments is exactly "--hidden".
bool has_hidden_switch(const std::vector<std::string>& args);

}  // namespace fenu
