#pragma once

namespace fenu::sys {

// The number of logical processors the system reports (GetSystemInfo on Windows, the online processors
// elsewhere); 0 when it cannot tell.
unsigned logical_processor_count();

}  // namespace fenu::sys
