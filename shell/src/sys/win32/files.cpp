#include "sys/files.hpp"

#include <windows.h>

#include "sys/win32/wide.hpp"

namespace fenu::sys {
namespace {

std::string last_error() { return win32::error_text(GetLastError()); }

// Writes the bytes to a file made with `disposition` (CREATE_ALWAYS: created or truncated; CREATE_NEW: only
// made new). With `flush` the bytes are on disk before the file is closed.
std::expected<void, std::string> write_handle_file(const std::filesystem::path& path, const char* data, size_t size,
                                                   DWORD disposition, bool flush) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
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

std::expected<std::string, std::string> read_handle(HANDLE h) {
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

// Others may read, write and delete the file while it is read.
HANDLE open_for_reading(const std::filesystem::path& path, DWORD flags) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  HANDLE h = open_for_reading(path, 0);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return read_handle(h);
}

std::expected<std::optional<std::string>, std::string> read_file_if_present(const std::filesystem::path& path,
                                                                            Links links) {
  // Not followed: the link itself is opened, and then counts as no file.
  HANDLE h = open_for_reading(path, links == Links::not_followed ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(win32::error_text(err));
  }
  if (links == Links::not_followed) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      return std::nullopt;
    }
  }
  return read_handle(h);
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::byte> data,
                                            FileMode, Links) {
  return write_handle_file(path, reinterpret_cast<const char*>(data.data()), data.size(), CREATE_ALWAYS, false);
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view data, FileMode,
                                            Links) {
  return write_handle_file(path, data.data(), data.size(), CREATE_ALWAYS, false);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                              std::string_view data, FileMode) {
  // A new file of its own: nothing that had the name (a link above all) is written through.
  if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return std::unexpected(last_error());
  if (auto w = write_handle_file(tmp, data.data(), data.size(), CREATE_NEW, true); !w) return w;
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

std::expected<bool, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return std::unexpected(win32::error_text(err));
}

}  // namespace fenu::sys
