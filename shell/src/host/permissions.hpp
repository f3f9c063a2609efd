#pragma once
// The page's permission set and the access decision for its calls.
#include <memory>

namespace fenu::host {

struct ResolvedPermissions;

// The resolved permission set the program's page runs under.
std::shared_ptr<const ResolvedPermissions> resolved_permission_set();

}  // namespace fenu::host
