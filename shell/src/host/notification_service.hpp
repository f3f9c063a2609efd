#pragma once
// The notification service ("notification"): desktop notifications through the notification server on the
// session bus. Showing one never blocks the event loop.
//
// The page-side script adds `notification` to the global API object, one function per operation:
// isPermissionGranted, permissionState, checkPermissions, requestPermission (granted on the desktop),
// notify and show ({title, body, icon, id} or a title text), batch (a list of those), cancel (ids),
// getActive, removeActive ([{id}]), getPending; the operations this host cannot serve (channels, action
// types, listeners) answer an error that names them.
#include <memory>
#include <string>

#include "host/app.hpp"

namespace fenu::host {

std::unique_ptr<Service> notification_service();

// The page-side script (portable: the same on every backend).
std::string notification_api_script();

}  // namespace fenu::host
