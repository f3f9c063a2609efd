/*
 * Builds each per-user path by asking the path service for a base folder and joining a fixed name.
 */
#include "main/folders.hpp"

namespace fenu {
namespace {

PathResult entry(const PathService& paths, host::PathBase base, const char* name) {
  auto folder = paths(base);
  // The service's error text passes through unchanged.
  if (!folder) return std::unexpected(folder.error());
  return *folder / name;
}

}  // namespace

PathResult accounts_path(const PathService& paths) { return entry(paths, host::PathBase::app_data, ACCOUNTS_FILE); }

PathResult cookie_jar_path(const PathService& paths) {
  return entry(paths, host::PathBase::app_local_data, COOKIE_JAR_FILE);
}

PathResult update_dir(const PathService& paths) { return entry(paths, host::PathBase::app_local_data, UPDATE_FOLDER); }

}  // namespace fenu
