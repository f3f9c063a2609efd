// The program's main function: renderer flags, the relaunch delay, the shell's registrations, the context
// built on its own thread, the application build and the event loop.
#include <cstdio>
#include <thread>

#include "host/app.hpp"
#include "host/embedded.hpp"
#include "host/http_service.hpp"
#include "host/notification_service.hpp"
#include "host/single_instance.hpp"
#include "main/accounts.hpp"
#include "main/context.hpp"
#include "main/dispatcher.hpp"
#include "main/startup.hpp"
#include "main/window.hpp"
#include "perf/settings.hpp"
#include "sys/env.hpp"
#include "sys/fatal.hpp"
#include "sys/thread.hpp"

namespace fenu {

void run(int argc, char** argv) {
  // The stored renderer choice becomes the web view's browser flags before any web view exists, and the
  // record is kept as the one applied for the whole run.
  const perf::Cfg cfg = perf::load_shell_settings();
  apply_browser_args(cfg.renderer);
  perf::fill_applied_cfg(cfg);

  // A relaunch asks for a pause before this process competes for the single instance; the variable stays
  // as it is, so a restart from here pauses too.
  if (auto delay = relaunch_delay(sys::env_unicode(RELAUNCH_DELAY_VAR))) std::this_thread::sleep_for(*delay);

  // The services in the order they are set up (the single instance first, so that a later launch hands
  // over before it loads the cookie jar), then the program's own handlers.
  host::Builder builder;
  builder.service(host::single_instance_service(on_second_instance));
  builder.service(host::http_client_service());
  builder.service(host::notification_service());
  builder.invoke_handler(invoke_handler).on_window_event(on_window_event).setup(setup_tray);
  // Once this launch is the running copy, before the HTTP client loads the jar: an account switch that a
  // kill cut short is finished, so that the jar holds the current account's sign-in.
  builder.on_instance_held([](const host::AppHandle& app) {
    if (auto settled = settle_account_switch(path_service(app)); !settled)
      std::fprintf(stderr, "fenu: an account switch could not be finished: %s\n", settled.error().c_str());
  });

  // The context is built on a thread of its own with a large stack, whatever the main thread's size.
  std::optional<host::AppContext> context;
  if (auto started = sys::run_on_thread_with_stack(
          CONTEXT_THREAD_STACK, [&] { context.emplace(generate_context(host::embedded_frontend())); });
      !started)
    sys::fatal("unable to create thread with 8MiB stack: " + started.error());

  // Building sets the services up (a later instance ends there); the event loop then creates the window
  // "main" hidden, runs the tray set-up and serves everything until the process ends.
  auto app = builder.build(std::move(*context), argc, argv);
  if (!app) sys::fatal("failed to run Fenu: " + app.error());
  app->run();
}

}  // namespace fenu
