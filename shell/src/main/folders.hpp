#pragma once
// Where the shell keeps its per-user files: the saved accounts in the roaming application-data folder, the
// cookie jar and the staged installer's folder in the local one. Nothing here creates a folder or touches a
// file, and nothing is cached: every call asks the path service again.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "host/app.hpp"

namespace fenu {

using PathResult = std::expected<std::filesystem::path, std::string>;

// The path service: the application's roaming or local data folder, each already joined with the
// identifier (the local one is the Windows local application data, and the state folder elsewhere, never
// a cache folder that may be emptied), or the service's error text ("unknown path" when the known folder
// cannot be found).
using PathService = std::function<PathResult(host::PathBase)>;

// The running application's path service.
inline PathService path_service(const host::AppHandle& app) {
  return [app](host::PathBase base) { return app.resolve_path(base); };
}

inline constexpr const char* ACCOUNTS_FILE = "accounts.json";
inline constexpr const char* COOKIE_JAR_FILE = ".cookies";
inline constexpr const char* UPDATE_FOLDER = "update";

// The roaming data folder joined with "accounts.json".
PathResult accounts_path(const PathService& paths);
// The local data folder joined with ".cookies": the very file the HTTP client service keeps its jar in.
PathResult cookie_jar_path(const PathService& paths);
// The local data folder joined with "update".
PathResult update_dir(const PathService& paths);

inline PathResult accounts_path(const host::AppHandle& app) { return accounts_path(path_service(app)); }
inline PathResult cookie_jar_path(const host::AppHandle& app) { return cookie_jar_path(path_service(app)); }
inline PathResult update_dir(const host::AppHandle& app) { return update_dir(path_service(app)); }

}  // namespace fenu
