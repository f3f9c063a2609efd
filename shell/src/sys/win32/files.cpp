#include "sys/files.hpp"

#include <windows.h>

#include "sys/win32/wide.hpp"

namespace fenu::sys {
namespace {

std::string last_error() { return win32::error_text(GetLastError()); }

std::expected<void, std::string> write_handle_file(const std::filesystem::path& path, const char* data, size_t size,
                                                   bool flush) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::expected<void, std::string> result;
  while (size > 0 && result) {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr)) {
      result = std::unexpected(last_error());
      break;
    }
    data += written;
    size -= written;
  }
  if (result && flush && !FlushFileBuffers(h)) result = std::unexpected(last_error());
  if (!CloseHandle(h) && result) result = std::unexpected(last_error());
  return result;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Others may read, write and delete the file while it is read.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::string out;
  char buffer[65536];
  while (true) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      const std::string err = last_error();
      CloseHandle(h);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buffer, n);
  }
  CloseHandle(h);
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::byte> data,
                                            FileMode, Links) {
  return write_handle_file(path, reinterpret_cast<const char*>(data.data()), data.size(), false);
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view data, FileMode,
                                            Links) {
  return write_handle_file(path, data.data(), data.size(), false);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                              std::string_view data, FileMode) {
  if (auto w = write_handle_file(tmp, data.data(), data.size(), true); !w) return w;
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::string> create_directories(const std::filesystem::path& path, FileMode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(win32::error_text(ec));
  return {};
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::unexpected(last_error());
  return {};
}

}  // namespace fenu::sys
