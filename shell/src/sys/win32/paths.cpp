/*
 * Finds the running executable, the temporary folder and the per-user application data folders,
 * and converts paths to and from UTF-8 through the wide-string helpers. Failures come back as
 * error text, except in temp_dir, which returns whatever the system call wrote.
 */
#include "sys/paths.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "sys/win32/wide.hpp"

namespace fenu::sys {

std::expected<std::filesystem::path, std::string> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(win32::error_text(GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    // A result equal to the buffer size means the name was cut off, so the buffer doubles (260,
    // 520, …) and the call repeats.
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path temp_dir() {
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  // Resolved once, at the first call; when kernel32 lacks GetTempPath2W the pointer is null and
  // GetTempPathW is used instead.
  static const TempPathFn temp_path2 = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<TempPathFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetTempPath2W")))
                  : nullptr;
  }();
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = temp_path2 ? temp_path2(MAX_PATH + 1, buffer) : GetTempPathW(MAX_PATH + 1, buffer);
  // n counts the characters written, without the terminator; on failure it is 0, which gives an
  // empty path.
  return std::filesystem::path(std::wstring(buffer, n));
}

std::expected<std::filesystem::path, std::string> known_folder(KnownFolder which) {
  // Any value other than roaming_app_data selects the local folder.
  const KNOWNFOLDERID& id = which == KnownFolder::roaming_app_data ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData;
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  if (FAILED(hr) || !path) {
    if (path) CoTaskMemFree(path);
    return std::unexpected(std::string("unknown path"));
  }
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

std::string path_display(const std::filesystem::path& path) { return win32::narrow(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win32::widen(text)); }

}  // namespace fenu::sys
