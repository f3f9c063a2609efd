#pragma once
// The shell's core built-in services (path, event, window, webview, app, resources, image, menu, tray):
// the shell sets them up in this order when the application is built, before the registered services,
// and sends them the granted "plugin:<name>|<op>" calls.
#include <memory>
#include <vector>

#include "host/app.hpp"

namespace fenu::host {

std::vector<std::unique_ptr<Service>> core_builtin_services();

}  // namespace fenu::host
