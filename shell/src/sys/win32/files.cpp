/*
 * Windows file helpers: whole-file reads through handles that share access with others, a bounded
 * read for the program's own files, writes, replacement through a temporary file, folder creation
 * and renames. Reads open with open_for_reading and collect bytes with read_handle or
 * read_bounded. read_handle closes the handle it is given, while read_bounded leaves closing to
 * read_own_file. Every write goes through write_handle_file, which refuses anything but a disk
 * file and closes its handle on each path.
 */
#include "sys/files.hpp"

#include <windows.h>

#include <algorithm>
#include <string_view>

#include "sys/win32/wide.hpp"

namespace fenu::sys {
namespace {

// This must run before any other call that may overwrite the thread's last error.
std::string last_error() { return win32::error_text(GetLastError()); }

constexpr std::string_view NOT_A_FILE_TEXT = "Not a regular file";

// Writes the bytes to a file made with `disposition` (CREATE_ALWAYS: created or truncated; CREATE_NEW: only
// made new). With `flush` the bytes are on disk before the file is closed.
std::expected<void, std::string> write_handle_file(const std::filesystem::path& path, const char* data, size_t size,
                                                   DWORD disposition, bool flush) {
  // FILE_SHARE_READ lets others read the file while it is written, but not write to it or delete
  // it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  // The result starts as success; each later step runs only while it stays so, and the handle is
  // closed on every path.
  std::expected<void, std::string> result;
  // Only a file on disk is written: never a pipe or a device that stands at the path.
  if (GetFileType(h) != FILE_TYPE_DISK) result = std::unexpected(std::string(NOT_A_FILE_TEXT));
  while (size > 0 && result) {
    // WriteFile takes a DWORD count, so writes go in chunks of at most 1 GiB; 3 GiB takes three
    // calls. A partial write moves on by `written`.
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
  // A failed close is reported only when nothing failed before it, so the first error is kept.
  if (!CloseHandle(h) && result) result = std::unexpected(last_error());
  return result;
}

std::expected<std::string, std::string> read_handle(HANDLE h) {
  std::string out;
  char buffer[65536];
  while (true) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      // The text is taken before CloseHandle, which could change the last error.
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
  // OPEN_EXISTING never creates a file.
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

// Reads at most `max_bytes` and one byte more, which tells that the file is longer.
std::expected<std::string, ReadFailure> read_bounded(HANDLE h, std::size_t max_bytes) {
  std::string out;
  char buffer[65536];
  while (out.size() <= max_bytes) {
    // With max_bytes 10, at most 11 bytes are asked for. When 11 arrive, the loop ends and
    // too_large is returned. Exactly 10 bytes followed by a read of 0 returns the text.
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - out.size());
    DWORD n = 0;
    if (!ReadFile(h, buffer, static_cast<DWORD>(want), &n, nullptr))
      return std::unexpected(ReadFailure{ReadFailure::Kind::unreadable, last_error()});
    if (n == 0) return out;
    out.append(buffer, n);
  }
  return std::unexpected(ReadFailure{ReadFailure::Kind::too_large, win32::error_text(ERROR_FILE_TOO_LARGE)});
}

}  // namespace

// A missing file, or a link when links are not followed, gives nothing. Other failures carry a
// kind. The size is checked from the metadata first, and the read itself is bounded as well,
// because others may write to the file between the two.
std::expected<std::optional<std::string>, ReadFailure> read_own_file(const std::filesystem::path& path,
                                                                     std::size_t max_bytes, Links links) {
  // Not followed: the link itself is opened, and then counts as no file. A folder cannot be opened so.
  HANDLE h = open_for_reading(path, links == Links::not_followed ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A missing parent folder gives ERROR_PATH_NOT_FOUND, and that counts as absent too.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(ReadFailure{ReadFailure::Kind::unreadable, win32::error_text(err)});
  }
  std::expected<std::optional<std::string>, ReadFailure> result = std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  // The type is checked first, so a pipe or device at the path is never read.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    result = std::unexpected(ReadFailure{ReadFailure::Kind::not_a_file, std::string(NOT_A_FILE_TEXT)});
  } else if (!GetFileInformationByHandle(h, &info) || !GetFileSizeEx(h, &size)) {
    result = std::unexpected(ReadFailure{ReadFailure::Kind::unreadable, last_error()});
  } else if (links == Links::not_followed && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    result = std::nullopt;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    result = std::unexpected(ReadFailure{ReadFailure::Kind::unreadable, win32::error_text(ERROR_ACCESS_DENIED)});
  } else if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
    result = std::unexpected(ReadFailure{ReadFailure::Kind::too_large, win32::error_text(ERROR_FILE_TOO_LARGE)});
  } else if (auto text = read_bounded(h, max_bytes); text) {
    result = std::move(*text);
  } else {
    result = std::unexpected(text.error());
  }
  // This single close serves every branch after a successful open.
  CloseHandle(h);
  return result;
}

// Follows links and sets no size limit; a missing file is an error here.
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
  // The attribute is checked only when links are not followed, because only then is a link itself
  // opened.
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
  // Both overloads ignore the mode and links arguments; the file is created or truncated and is
  // not flushed.
  return write_handle_file(path, reinterpret_cast<const char*>(data.data()), data.size(), CREATE_ALWAYS, false);
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view data, FileMode,
                                            Links) {
  return write_handle_file(path, data.data(), data.size(), CREATE_ALWAYS, false);
}

// The temporary file is removed first, then made anew with CREATE_NEW, then written and flushed.
// Only then is it moved over `path`, so `path` never holds a partly written file from this call.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                              std::string_view data, FileMode) {
  // A new file of its own: nothing that had the name (a link above all) is written through.
  if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return std::unexpected(last_error());
  if (auto w = write_handle_file(tmp, data.data(), data.size(), CREATE_NEW, true); !w) return w;
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_error());
  return {};
}

// The mode is ignored here. A folder that already exists is no error for
// std::filesystem::create_directories.
std::expected<void, std::string> create_directories(const std::filesystem::path& path, FileMode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(win32::error_text(ec));
  return {};
}

std::expected<void, std::string> create_real_directory(const std::filesystem::path& path, FileMode mode) {
  // A link to a folder (a symbolic link or a junction) is removed as a folder entry of its own.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Only an entry that is a link is removed. An ordinary file at the path stays, and creating the
  // folder then fails.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                                 : DeleteFileW(path.c_str());
    if (!removed) return std::unexpected(last_error());
  }
  return create_directories(path, mode);
}

// Works only on a real folder, never a link to one. It removes the files and folder links directly
// inside it, keeps real sub-folders and their contents, and ignores failed deletions.
void remove_files_in(const std::filesystem::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return;
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileW((folder / L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const auto path = folder / entry.cFileName;
    // A link to a folder is removed itself; a real sub-folder stays.
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW(path.c_str());
    else if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) RemoveDirectoryW(path.c_str());
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // This replaces an existing target but does not wait for the move to reach the disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::unexpected(last_error());
  return {};
}

std::expected<bool, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING, an existing target makes the move fail. That case gives
  // false and success gives true. Write-through means the move is on disk before the call returns.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return std::unexpected(win32::error_text(err));
}

}  // namespace fenu::sys
