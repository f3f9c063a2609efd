#pragma once
// File operations whose failures carry the operating system's error text.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace fenu::sys {

enum class FileMode { normal, owner_only };  // owner_only: created readable and writable by the owner alone
// A symbolic link at the path itself when a file is opened for writing: followed, or refused (the write
// fails with the system's text for it), for files in the program's own folders that nothing should
// redirect. Links are a POSIX matter here: on Windows making one takes rights of their own.
enum class Links { follow, refuse };

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Creates or truncates the file and writes the bytes in place.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::byte> data,
                                            FileMode mode = FileMode::normal, Links links = Links::follow);
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view data,
                                            FileMode mode = FileMode::normal, Links links = Links::follow);
// Writes `tmp`, flushes it to disk, renames it over `path` and flushes the folder, so a crash leaves
// either the old or the new file.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                              std::string_view data, FileMode mode = FileMode::normal);
std::expected<void, std::string> create_directories(const std::filesystem::path& path,
                                                    FileMode mode = FileMode::normal);
std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace fenu::sys
