#include "host/builtins.hpp"

namespace fenu::host {

// No core built-in service answers calls yet: a granted call then gets an error naming its key.
std::vector<std::unique_ptr<Service>> core_builtin_services() { return {}; }

}  // namespace fenu::host
