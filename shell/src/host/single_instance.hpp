#pragma once
// The single-instance service. Its set-up decides whether this process is the first running copy of the
// application (per user, named after the identifier). A later launch hands its arguments and working folder
// to the running copy and ends the process with exit code 0 right there, before any window, web view or
// tray exists. The running copy gets each handed-over launch on the main thread, and gives up its instance
// at the orderly exit.
#include <memory>
#include <string_view>

#include "host/app.hpp"

namespace fenu::host {

inline constexpr std::string_view SINGLE_INSTANCE_SERVICE = "single-instance";

std::unique_ptr<Service> single_instance_service(SecondInstanceHandler on_second_instance);

}  // namespace fenu::host
