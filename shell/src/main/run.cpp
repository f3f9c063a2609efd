// The program's main function: renderer flags, the relaunch delay, the shell's registrations, the context
// built on its own thread, the application build and the event loop.
#include <thread>

#include "host/app.hpp"
#include "host/embedded.hpp"
#include "host/http_service.hpp"
#include "host/notification_service.hpp"
#include "host/single_instance.hpp"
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
  // 1-5: the renderer settings become browser flags in the environment, then the applied record.
  const perf::Cfg cfg = perf::load_shell_settings();
  const std::string args = extend_browser_args(sys::env_unicode(BROWSER_ARGS_VAR), cfg.renderer);
  if (auto set = sys::set_env(BROWSER_ARGS_VAR, args); !set)
    sys::fatal(std::string("could not set ") + BROWSER_ARGS_VAR + " to \"" + args + "\": " + set.error());
  perf::fill_applied_cfg(cfg);

  // 6: the delay a relaunch asked for; the variable stays as it is.
  if (auto delay = relaunch_delay(sys::env_unicode(RELAUNCH_DELAY_VAR))) std::this_thread::sleep_for(*delay);

  // 7: assemble the shell.
  host::Builder builder;
  builder.service(host::single_instance_service(on_second_instance));
  builder.service(host::http_client_service());
  builder.service(host::notification_service());
  builder.invoke_handler(invoke_handler).on_window_event(on_window_event).setup(setup_tray);

  // 8: the context, on a thread with a large stack.
  std::optional<host::AppContext> context;
  if (auto started = sys::run_on_thread_with_stack(
          CONTEXT_THREAD_STACK, [&] { context.emplace(generate_context(host::embedded_frontend())); });
      !started)
    sys::fatal("unable to create thread with 8MiB stack: " + started.error());

  // 9, 10: build the application and run its event loop.
  auto app = builder.build(std::move(*context), argc, argv);
  if (!app) sys::fatal("failed to run Fenu: " + app.error());
  app->run();
}

}  // namespace fenu
