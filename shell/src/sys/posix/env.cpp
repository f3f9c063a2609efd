/*
 * Wraps the C library's environment calls, copying values out as strings and turning failures into
 * the system's text for errno.
 */
#include "sys/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "sys/utf8.hpp"

namespace fenu::sys {

std::optional<std::string> env_os(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_unicode(std::string_view name) {
  auto v = env_os(name);
  // An unset variable passes through as nothing; a set value that is not valid UTF-8 also becomes
  // nothing.
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::expected<void, std::string> set_env(std::string_view name, std::string_view value) {
  // The 1 lets an existing value be replaced.
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
    return std::unexpected(std::system_category().message(errno));
  return {};
}

std::expected<void, std::string> unset_env(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return std::unexpected(std::system_category().message(errno));
  return {};
}

}  // namespace fenu::sys
