#pragma once
// File operations whose failures carry the operating system's error text.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenu::sys {

enum class FileMode { normal, owner_only };  // owner_only: created readable and writable by the owner alone

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// How a symbolic link at the last part of a path is taken, for files in the program's own folders that
// nothing should redirect: followed, or not. Not followed, a read takes the link as no file at all, and a
// write fails with the system's text for it (on POSIX: on Windows, where making a link takes rights of its
// own, a write goes where the path leads).
enum class Links { follow, not_followed };

// The file's bytes, read while others may read, write and delete it; nothing when no file is there; the OS's
// error text when one is there but cannot be read.
std::expected<std::optional<std::string>, std::string> read_file_if_present(const std::filesystem::path& path,
                                                                            Links links = Links::follow);
// Why a bounded read gave no bytes.
struct ReadFailure {
  enum class Kind {
    unreadable,   // it could not be opened or read, a folder in its place among these
    not_a_file,   // a pipe, a device or a socket stands in its place
    too_large,    // a regular file longer than the bound
  } kind;
  std::string text;  // the system's text
};

// One of the program's own files, which anything may have put something else in the place of: opened
// without waiting (a pipe with no writer, a device), taken only when it is a regular file, and read up to
// `max_bytes`, never further. Nothing when no file is there (and, with links not followed, when a link is
// there); others may read, write and delete it meanwhile.
std::expected<std::optional<std::string>, ReadFailure> read_own_file(const std::filesystem::path& path,
                                                                     std::size_t max_bytes,
                                                                     Links links = Links::follow);

// Creates or truncates the file and writes the bytes in place. Only a regular file is written: for
// anything else in its place (a pipe, a device) this fails, and nothing goes into it.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::byte> data,
                                            FileMode mode = FileMode::normal, Links links = Links::follow);
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view data,
                                            FileMode mode = FileMode::normal, Links links = Links::follow);
// Writes `tmp`, flushes it to disk, renames it over `path` and flushes the folder, so a crash leaves
// either the old or the new file. `tmp` is made new (whatever had its name is removed first), and a link at
// `path` is replaced, never written through. On failure `path` is as it was; `tmp` may remain.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                              std::string_view data, FileMode mode = FileMode::normal);
std::expected<void, std::string> create_directories(const std::filesystem::path& path,
                                                    FileMode mode = FileMode::normal);
// Like create_directories, for a folder that nothing should redirect: a symbolic link standing at the last
// part of the path is removed (never what it leads to) and a real folder made in its place.
std::expected<void, std::string> create_real_directory(const std::filesystem::path& path,
                                                       FileMode mode = FileMode::normal);
// Removes every entry of the folder that can be removed as a file, each entry itself: a link goes, never
// what it leads to, and sub-folders stay. The folder is taken only as a real folder, never through a link
// at its path. Failures are not reported: whatever cannot be removed stays.
void remove_files_in(const std::filesystem::path& folder);
std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` to `to` unless something is at `to` already: false then, and nothing moved.
std::expected<bool, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace fenu::sys
