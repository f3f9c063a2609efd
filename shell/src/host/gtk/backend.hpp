#pragma once
// The Linux backend's state behind AppHandle: GTK windows with WebKit web views, the web context with the
// shell's two schemes, the data channels and the bridge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/bridge.hpp"
#include "host/channel.hpp"

namespace fenu::host {

// The shell's own origin: the embedded files are served on this scheme (WebKit cannot take over http).
inline constexpr std::string_view APP_SCHEME = "app";
inline constexpr std::string_view APP_ORIGIN = "app://localhost";

namespace gtk {

class GtkAppWindow;

// Runs `work` on the event-loop thread, later (never inside the caller).
void post_to_main(std::function<void()> work);

// The web context with the shell's schemes registered; made once.
WebKitWebContext* make_web_context(AppHandle::Impl& app);
// A web view on the context, with the core API and the services' scripts, renderer settings applied.
WebKitWebView* make_web_view(AppHandle::Impl& app);

#ifdef FENU_TEST_BUILD
// Test builds: serves FENU_TEST_CONTROL (a Unix socket path) for the e2e harness.
void start_test_control(WebKitWebView* view);
void test_marker(const std::string& line);
// Test builds: the harness's own commands ("__test_echo", "__test_stream", "__test_exit"); false for others.
bool test_command(InvokeRequest& req);
#endif

}  // namespace gtk

struct AppHandle::Impl {
  AppContext context;
  std::vector<std::string> args;
  std::vector<std::unique_ptr<Service>> builtins;  // the core built-in services
  std::vector<std::unique_ptr<Service>> services;  // the registered ones, in order
  CommandHandler commands;
  std::vector<WindowEventHandler> window_handlers;
  SetupCallback setup;

  ChannelTable channels;
  std::unique_ptr<Bridge> bridge;
  std::string channel_key;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::shared_ptr<gtk::GtkAppWindow>, std::less<>> windows;

  bool loop_running = false;
  bool exiting = false;
  int exit_code = 0;

  AppHandle handle();
  std::weak_ptr<Impl> self;

  Service* find_service(std::string_view name) const;
  std::string label_of(WebKitWebView* view) const;
  void create_window(const WindowConfig& config);
  void exit_now(int code);
};

}  // namespace fenu::host
