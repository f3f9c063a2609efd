#pragma once
// Handing a new version over to its installer: `update_stage` stores the installer's bytes in the update
// folder under a fixed name, `update_install` starts a file stored there and ends the program in order
// shortly after.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace fenu {

inline constexpr std::size_t MIN_INSTALLER_BYTES = 4096;
inline constexpr std::size_t MAX_INSTALLER_BYTES = 314'572'800;  // 300 MiB
inline constexpr std::size_t MAX_VERSION_LENGTH = 20;
inline constexpr std::chrono::milliseconds EXIT_AFTER_INSTALL_DELAY{600};
inline constexpr const char* VERSION_HEADER = "x-version";
inline const std::vector<std::string> INSTALLER_ARGS = {"/P", "/R", "/UPDATE"};

// Gives the update folder, or the error text of finding it.
using FolderResolver = std::function<std::expected<std::filesystem::path, std::string>()>;
// Starts a program detached with arguments and creation flags, without waiting; the start's error text.
using DetachedStart = std::function<std::expected<void, std::string>(
    const std::filesystem::path& program, const std::vector<std::string>& args, std::uint32_t flags)>;
// The application's orderly exit with an exit code.
using ExitRequest = std::function<void(int code)>;

// The value of the version header, matched without regard to letter case; empty when the header is
// missing or its value holds a byte outside 32..126 other than the tab.
std::string version_header(const host::Headers& headers);
// One or more groups of decimal digits joined by single dots, 1 to 20 characters in all.
bool valid_update_version(std::string_view version);

// The staged installer's names in the update folder.
std::filesystem::path staged_installer_path(const std::filesystem::path& folder, std::string_view version);
std::filesystem::path staging_temp_path(const std::filesystem::path& folder, std::string_view version);

// Checks the version and the installer bytes, empties the update folder and stores the installer there;
// gives the stored file's full path.
std::expected<std::string, std::string> update_stage(const host::Headers& headers, const host::Payload& payload,
                                                     const FolderResolver& update_folder);

// True when `path` names an entry directly inside `folder`, compared component by component: repeated and
// trailing separators and "." components do not count; ".." is kept as it stands.
bool lies_directly_in(const std::filesystem::path& path, const std::filesystem::path& folder);

struct InstallHooks {
  DetachedStart start;  // defaults to the system's detached start
  ExitRequest exit;     // required: the orderly exit
};

// Starts the staged installer at `path` with its update switches, in the environment the program received
// (the installer starts the program again), and asks for the orderly exit 600 ms later.
std::expected<void, std::string> update_install(std::string_view path, const FolderResolver& update_folder,
                                                const InstallHooks& hooks);

// The body of the thread that `update_install` starts: waits, then asks for the orderly exit with code 0.
void exit_after_install_thread(ExitRequest exit);

}  // namespace fenu
