// Builder, App and AppHandle on GTK: the event loop on the main thread, the services' set-up and exit hooks,
// the windows, the built-in restart.
#include <gdk/gdkx.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "host/builtins.hpp"
#include "host/gtk/backend.hpp"
#include "host/gtk/window.hpp"
#include "host/runtime.hpp"
#include "host/single_instance.hpp"
#include "sys/fatal.hpp"
#include "sys/paths.hpp"

namespace fenu::host {

namespace {

// The page command-channel key: 32 bytes from the system's random generator, as hex.
std::expected<std::string, std::string> make_channel_key() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("no random key for the page: " + std::system_category().message(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

// The application lives as long as the process; nothing tears it down behind the event loop.
std::shared_ptr<AppHandle::Impl>* g_app = nullptr;

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

namespace gtk {

void post_to_main(std::function<void()> work) {
  auto* fn = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace gtk

// ---- AppHandle::Impl ----

AppHandle AppHandle::Impl::handle() { return AppHandle(self.lock()); }

Service* AppHandle::Impl::find_service(std::string_view name) const {
  for (const auto* list : {&builtins, &services})
    for (const auto& s : *list)
      if (s->name() == name) return s.get();
  return nullptr;
}

std::string AppHandle::Impl::label_of(WebKitWebView* view) const {
  for (const auto& [label, win] : windows)
    if (win->web_view() == view) return label;
  return {};
}

void AppHandle::Impl::create_window(const WindowConfig& config) {
  if (windows.contains(config.label)) return;
  WebKitWebView* view = gtk::make_web_view(*this);
  auto win = std::make_shared<gtk::GtkAppWindow>(*this, config, view);
  windows.emplace(config.label, win);
#ifdef FENU_TEST_BUILD
  gtk::test_marker("window " + config.label + " created");
  if (config.label == "main") gtk::start_test_control(view);
#endif
  win->load(std::string(APP_ORIGIN) + "/" + config.url);
  if (config.visible) win->show();
}

void AppHandle::Impl::exit_now(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  AppHandle app = handle();
  // The last set up ends first: the HTTP client writes its jar before the single instance lets a new launch
  // in (and so before that launch could load the jar), and the built-in services end after the program's.
  for (const auto* list : {&services, &builtins})
    for (auto s = list->rbegin(); s != list->rend(); ++s) (*s)->on_exit(app);
  if (loop_running) gtk_main_quit();
  else end_process(code);
}

// ---- AppHandle ----

const AppContext& AppHandle::context() const { return impl_->context; }

void AppHandle::exit(int code) const {
  gtk::post_to_main([impl = impl_, code] { impl->exit_now(code); });
}

std::expected<void, std::string> AppHandle::restart() const {
  // As at the exit, the last set up first: the HTTP client's jar is on disk before the instance is let go.
  for (const auto* list : {&impl_->services, &impl_->builtins})
    for (auto s = list->rbegin(); s != list->rend(); ++s) (*s)->on_restart(*this);
  // Without a successor the program must not end.
  if (auto started = start_again(impl_->args); !started) return started;
  end_process(0);
}

const std::vector<std::string>& AppHandle::args() const { return impl_->args; }

std::expected<std::filesystem::path, std::string> AppHandle::resolve_path(PathBase base) const {
  return resolve_app_path(impl_->context.identity.identifier, base);
}

void AppHandle::spawn_blocking(std::function<void()> work, BlockingLane lane) const {
  BlockingPool::shared(lane).post(std::move(work));
}

void AppHandle::run_on_main(std::function<void()> work) const { gtk::post_to_main(std::move(work)); }

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return nullptr;
  return it->second;
}

std::shared_ptr<Channel> AppHandle::open_channel() const { return impl_->channels.open(); }

Service* AppHandle::service(std::string_view name) const { return impl_ ? impl_->find_service(name) : nullptr; }

// ---- App ----

struct App::Impl {
  std::shared_ptr<AppHandle::Impl> app;
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return impl_->app->handle(); }

void App::run() {
  AppHandle::Impl* app = impl_->app.get();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* a = static_cast<AppHandle::Impl*>(data);
        for (const auto& w : a->context.windows)
          if (w.create) a->create_window(w);
        if (a->setup) {
          if (auto done = a->setup(a->handle()); !done) sys::fatal("the set-up callback failed: " + done.error());
        }
        return G_SOURCE_REMOVE;
      },
      app);
  app->loop_running = true;
  gtk_main();
  app->loop_running = false;
  end_process(app->exit_code);
}

// ---- Builder ----

struct Builder::Impl {
  std::vector<std::unique_ptr<Service>> services;
  CommandHandler commands;
  std::vector<WindowEventHandler> window_handlers;
  SetupCallback setup;
  InstanceHeldCallback instance_held;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::service(std::unique_ptr<Service> service) {
  impl_->services.push_back(std::move(service));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  impl_->commands = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  impl_->window_handlers.push_back(std::move(handler));
  return *this;
}
Builder& Builder::setup(SetupCallback callback) {
  impl_->setup = std::move(callback);
  return *this;
}
Builder& Builder::on_instance_held(InstanceHeldCallback callback) {
  impl_->instance_held = std::move(callback);
  return *this;
}

std::expected<App, std::string> Builder::build(AppContext context, int argc, char** argv) {
  // The arguments as the process got them, before GTK takes its own options out.
  std::vector<std::string> args(argv, argv + argc);
  if (!gtk_init_check(&argc, &argv)) return std::unexpected(std::string("cannot open the display"));

  auto key = make_channel_key();
  if (!key) return std::unexpected(key.error());

  auto app = std::make_shared<AppHandle::Impl>();
  app->self = app;
  app->context = std::move(context);
  app->args = std::move(args);
  app->commands = std::move(impl_->commands);
  app->window_handlers = std::move(impl_->window_handlers);
  app->setup = std::move(impl_->setup);
  app->channel_key = std::move(*key);
  g_app = new std::shared_ptr<AppHandle::Impl>(app);

  app->bridge = std::make_unique<Bridge>(BridgeConfig{
      &app->context, app->channel_key, std::string(APP_ORIGIN),
      [raw = app.get()](InvokeRequest& req) {
#ifdef FENU_TEST_BUILD
        if (gtk::test_command(req)) return true;
#endif
        return raw->commands ? raw->commands(req) : false;
      },
      [raw = app.get()](std::string_view name) { return raw->find_service(name); }, &app->channels,
      app->handle()});

  // The built-in services first, then the registered ones, each set up in order.
  AppHandle handle = app->handle();
  app->builtins = core_builtin_services();
  for (auto& s : app->builtins)
    if (auto done = s->setup(handle); !done) return std::unexpected(s->name() + ": " + done.error());
  // The local folder is this launch's to change only once it holds the instance: a launch that hands over
  // ends in the single instance's set-up and leaves the running copy's files alone.
  bool held = false;
  const auto hold = [&] {
    if (std::exchange(held, true)) return;
    if (auto local = resolve_app_path(app->context.identity.identifier, PathBase::app_local_data))
      if (auto moved = sys::move_in_earlier_local_folder(*local); !moved)
        std::fprintf(stderr, "fenu: %s\n", moved.error().c_str());
    if (impl_->instance_held) impl_->instance_held(handle);
  };
  for (auto& s : impl_->services) {
    if (s->name() != SINGLE_INSTANCE_SERVICE) hold();
    app->services.push_back(std::move(s));
    if (auto done = app->services.back()->setup(handle); !done)
      return std::unexpected(app->services.back()->name() + ": " + done.error());
  }
  impl_->services.clear();
  hold();
  // The web view's storage lies in the local folder too.
  app->web_context = gtk::make_web_context(*app);

  auto out = std::make_unique<App::Impl>();
  out->app = app;
  return App(std::move(out));
}

}  // namespace fenu::host
