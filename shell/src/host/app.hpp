#pragma once
// The desktop web-view shell's public face: the builder that takes the program's registrations, the built
// application with its event loop, and the handles that callbacks and commands receive. The Linux backend
// lives in host/gtk; nothing here names a GTK, WebKit or Win32 type.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/blocking_pool.hpp"
#include "host/context.hpp"

namespace fenu::host {

using Json = nlohmann::json;

struct Header {
  std::string name;   // as the page sent it
  std::string value;  // bytes
};
using Headers = std::vector<Header>;

// The raw bytes of a call whose whole body is one byte array.
using RawBody = std::vector<std::uint8_t>;

// A call's payload: a JSON value, or raw bytes.
struct Payload {
  std::variant<Json, RawBody> value;
  bool is_raw() const { return std::holds_alternative<RawBody>(value); }
  const Json* json() const { return std::get_if<Json>(&value); }
  const RawBody* raw() const { return std::get_if<RawBody>(&value); }
  RawBody* raw() { return std::get_if<RawBody>(&value); }
};

// Answers one call, once. May be used from any thread; the answer reaches the page through the event loop.
// A responder dropped without an answer leaves the call pending.
class Responder {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void answer(bool ok, Json value) = 0;
    // A success that carries raw bytes (channel data); by default the bytes as a JSON binary value.
    virtual void answer_bytes(RawBody bytes) { answer(true, Json::binary(std::move(bytes))); }
    // A success whose value is already written as JSON text, so that an object keeps its member order.
    // By default the text is read back into a value.
    virtual void answer_json_text(std::string text) { answer(true, Json::parse(text)); }
  };
  Responder() = default;
  explicit Responder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  void resolve(Json value) { send(true, std::move(value)); }
  void reject(Json error) { send(false, std::move(error)); }
  // Success with raw bytes: the page receives them as a byte array, not as JSON.
  void resolve_bytes(RawBody bytes) {
    if (auto s = std::move(sink_)) s->answer_bytes(std::move(bytes));
  }
  // Success with a JSON text written by the caller (a record keeps its field order).
  void resolve_json_text(std::string text) {
    if (auto s = std::move(sink_)) s->answer_json_text(std::move(text));
  }
  bool answered() const { return !sink_; }

 private:
  void send(bool ok, Json value) {
    if (auto s = std::move(sink_)) s->answer(ok, std::move(value));
  }
  std::shared_ptr<Sink> sink_;
};

enum class PathBase { app_data, app_local_data };  // the known folders joined with the identifier

class Window;
class AppHandle;
class Service;
class Channel;
struct GrantEntry;  // host/permissions.hpp

// The tray icon: a tooltip, an image, a menu of items, and the icon's mouse events.
struct TrayMenuItem {
  std::string id;
  std::string text;
};
struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::optional<IconImage> icon;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
};
enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  MouseButtonState state = MouseButtonState::up;
};
using TrayMenuHandler = std::function<void(const AppHandle&, std::string_view item_id)>;
using TrayIconHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

// What callbacks and command bodies get to reach the application. Cheap to copy.
class AppHandle {
 public:
  struct Impl;
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const AppContext& context() const;
  // The orderly exit: the services' exit hooks run, then the process ends with the code. From any thread.
  void exit(int code) const;
  // The built-in restart: starts the program's executable again with this process's arguments (all but
  // the program path) and its environment as it was received, then ends the process at once without exit
  // hooks. Returns only when no new process could be started, with the system's text; the program then
  // goes on running.
  [[nodiscard]] std::expected<void, std::string> restart() const;
  // The process's command-line arguments, the program path first.
  const std::vector<std::string>& args() const;
  // The path service: a known folder joined with the identifier; "unknown path" when it cannot be found.
  std::expected<std::filesystem::path, std::string> resolve_path(PathBase base) const;
  // Queues `work` on the blocking pool's lane: a few threads each, the rest waiting in turn, so work that
  // waits long (a system program without a time limit) delays no work of another lane. Throws when the work
  // can be neither run nor queued; inside a call's body the call then answers that error.
  void spawn_blocking(std::function<void()> work, BlockingLane lane = BlockingLane::general) const;
  // Runs `work` on the event-loop thread.
  void run_on_main(std::function<void()> work) const;
  std::shared_ptr<Window> window(std::string_view label) const;
  // Opens a data channel through which a service streams bytes to the page (host/channel.hpp).
  std::shared_ptr<Channel> open_channel() const;
  // Creates the tray icon (main thread).
  std::expected<void, std::string> create_tray(TrayConfig config, TrayMenuHandler on_menu,
                                               TrayIconHandler on_icon) const;
  // The service of that name (built-in or registered), or nothing.
  Service* service(std::string_view name) const;

  Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

// A window of the application (main thread only).
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
};

// One command call from the page, as the dispatcher receives it.
struct InvokeRequest {
  std::string cmd;
  Payload payload;
  Headers headers;
  std::string window_label;
  AppHandle app;
  Responder responder;
};

// Returns true when the call was handled (answered, handed to a task, or the process is ending); false
// leaves it to the shell, which answers its unknown-command error.
using CommandHandler = std::function<bool(InvokeRequest&)>;

struct WindowEvent {
  enum class Kind { close_requested, destroyed, focused, unfocused, resized, moved };
  Kind kind;
  // For close_requested: call to keep the window open.
  std::function<void()> prevent_close;
};
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

// The launch that a later instance handed over: its arguments (program path first) and working folder.
using SecondInstanceHandler = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// A granted call of a built-in service's operation ("plugin:<service>|<operation>").
struct BuiltinCall {
  std::string key;        // "plugin:http|fetch"
  std::string service;    // "http"
  std::string operation;  // "fetch"
  Payload payload;
  Headers headers;
  std::string window_label;
  std::vector<const GrantEntry*> grants;  // the grant entries that matched (their scope ids, for example)
  AppHandle app;
  Responder responder;
  // Whether the same caller may also call `key`, decided as the bridge decides this call.
  std::function<bool(std::string_view key)> may_call;
};

// A service of the shell: set up when the application is built, in registration order; the exit hooks run
// at the orderly exit in the opposite order, the last set up first. A service may add a script that is
// injected into every web view after the core API.
// A service whose name() is a built-in service name answers the granted calls "plugin:<name>|<op>".
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  virtual std::expected<void, std::string> setup(const AppHandle& app) = 0;
  virtual void on_exit(const AppHandle&) {}
  // The built-in restart's clean-up, run before the new process starts (exit hooks do not run then):
  // release what the new process needs at once, such as the single-instance lock. The start may still
  // fail, and the program then goes on: what this leaves must let it.
  virtual void on_restart(const AppHandle&) {}
  // The document in a window was replaced (a reload, a navigation) or its web process ended: what the
  // old page held is let go. Main thread.
  virtual void on_page_replaced(const AppHandle&, std::string_view /*window_label*/) {}
  virtual std::string init_script() const { return {}; }
  // Answers a granted call of one of its operations; false when it has no such operation (the shell then
  // answers an error naming the key).
  virtual bool handle(BuiltinCall&) { return false; }
};

using SetupCallback = std::function<std::expected<void, std::string>(const AppHandle&)>;
// What a launch does once it is the running copy (the single instance is its own), before the other services
// are set up and so before the HTTP client loads the cookie jar.
using InstanceHeldCallback = std::function<void(const AppHandle&)>;

class App {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  App(App&&) noexcept;
  ~App();
  // Runs the event loop; the process ends there.
  [[noreturn]] void run();
  AppHandle handle() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  ~Builder();
  Builder& service(std::unique_ptr<Service> service);
  Builder& invoke_handler(CommandHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupCallback callback);
  Builder& on_instance_held(InstanceHeldCallback callback);
  // Creates the event loop, sets up the built-in services and then the registered ones in order. Once the
  // single-instance service is set up (a later launch has handed over and ended there), the local
  // application-data folder of an earlier version is moved in and the instance-held callback runs; only
  // then are the other services set up and the web view's storage opened.
  std::expected<App, std::string> build(AppContext context, int argc, char** argv);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenu::host
