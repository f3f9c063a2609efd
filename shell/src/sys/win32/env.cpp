/*
 * Reads and changes this process's environment through the wide-character Windows calls,
 * converting names and values with the win32 widen and narrow helpers.
 */
#include "sys/env.hpp"

#include "sys/win32/wide.hpp"

namespace fenu::sys {
namespace {

// The variable's UTF-16 value, or nothing when it is unset.
std::optional<std::wstring> read_wide(std::string_view name) {
  const std::wstring wname = win32::widen(name);
  // The last error is cleared first, so that a 0 result can tell an unset variable from one set to
  // the empty string.
  SetLastError(ERROR_SUCCESS);
  // Called with no buffer, this returns the size needed including the terminating NUL.
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  // The second call returns the length without the NUL, so the resize drops it.
  value.resize(n);
  return value;
}

}  // namespace

// env_os and env_unicode differ only in the conversion applied to the value: narrow or
// narrow_strict.
std::optional<std::string> env_os(std::string_view name) {
  auto v = read_wide(name);
  if (!v) return std::nullopt;
  return win32::narrow(*v);
}

std::optional<std::string> env_unicode(std::string_view name) {
  auto v = read_wide(name);
  if (!v) return std::nullopt;
  return win32::narrow_strict(*v);
}

std::expected<void, std::string> set_env(std::string_view name, std::string_view value) {
  if (!SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str()))
    return std::unexpected(win32::error_text(GetLastError()));
  return {};
}

std::expected<void, std::string> unset_env(std::string_view name) {
  // Removing a variable that is already absent counts as success.
  if (!SetEnvironmentVariableW(win32::widen(name).c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    return std::unexpected(win32::error_text(GetLastError()));
  return {};
}

}  // namespace fenu::sys
