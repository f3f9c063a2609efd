/*
 * Stages and launches the update installer. update_stage checks the version header and the raw
 * body, empties the owner-only update folder, and writes a .part file without following links
 * before renaming it to the .exe name. update_install accepts only a regular .exe lying directly
 * in that folder, starts it detached and asks for exit after a delay. Both calls ask the
 * FolderResolver for the folder afresh.
 */
#include "main/update.hpp"

#include <span>
#include <system_error>
#include <thread>

#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"

namespace fenu {
namespace fs = std::filesystem;

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded (adding 32 gives the lower-case letter), so "X-Version" matches while
    // non-ASCII bytes must be equal.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The path's components that count when comparing paths: no empty ones (repeated or trailing separators)
// and no ".".
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    // Dropping the trailing empty element makes "dir/" and "dir" compare equal in
    // lies_directly_in.
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string version_header(const host::Headers& headers) {
  for (const auto& h : headers) {
    if (!equals_ignoring_ascii_case(h.name, VERSION_HEADER)) continue;
    for (unsigned char c : h.value)
      if ((c < 32 || c > 126) && c != '\t') return {};
    return h.value;
  }
  return {};
}

bool valid_update_version(std::string_view v) {
  if (v.empty() || v.size() > MAX_VERSION_LENGTH) return false;
  // With the digit check this allows "1.2.10" but refuses ".1", "1." and "1..2"; the version goes
  // into a file name, so only digits and dots reach it.
  if (v.front() == '.' || v.back() == '.' || v.find("..") != std::string_view::npos) return false;
  for (char c : v)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

fs::path staged_installer_path(const fs::path& folder, std::string_view version) {
  return folder / ("Fenu_" + std::string(version) + "_x64-setup.exe");
}

fs::path staging_temp_path(const fs::path& folder, std::string_view version) {
  return folder / ("Fenu_" + std::string(version) + "_x64-setup.part");
}

std::expected<std::string, std::string> update_stage(const host::Headers& headers, const host::Payload& payload,
                                                     const FolderResolver& update_folder) {
  const std::string version = version_header(headers);
  if (!valid_update_version(version)) return std::unexpected(std::string("bad version"));

  const host::RawBody* body = payload.raw();
  if (!body) return std::unexpected(std::string("expected the installer as raw bytes"));
  if (body->size() < MIN_INSTALLER_BYTES || body->size() > MAX_INSTALLER_BYTES)
    return std::unexpected(std::string("bad installer size"));
  // The minimum size ensures that indexes 0 and 1 exist.
  if ((*body)[0] != 'M' || (*body)[1] != 'Z') return std::unexpected(std::string("this is not a Windows installer"));

  auto folder = update_folder();
  if (!folder) return std::unexpected(folder.error());
  // Emptied as the program's own folder: a link in its place would lead the removals to files elsewhere.
  if (auto made = sys::create_real_directory(*folder, sys::FileMode::owner_only); !made)
    return std::unexpected(made.error());
  // Clearing first drops installers staged by earlier calls.
  sys::remove_files_in(*folder);

  const fs::path final_path = staged_installer_path(*folder, version);
  const fs::path temp_path = staging_temp_path(*folder, version);
  // Never through a link that someone put in the way since the folder was emptied.
  if (auto written = sys::write_file(temp_path, std::as_bytes(std::span(*body)), sys::FileMode::owner_only,
                                     sys::Links::not_followed);
      !written)
    return std::unexpected(written.error());
  // The .exe name is given only after the whole write has succeeded.
  if (auto renamed = sys::rename_file(temp_path, final_path); !renamed) return std::unexpected(renamed.error());
  return sys::path_display(final_path);
}

bool lies_directly_in(const fs::path& path, const fs::path& folder) {
  auto parts = components(path);
  // An empty path has no entry. Example: "upd/a.exe" loses "a.exe", leaving ["upd"], which equals
  // the components of "upd/".
  if (parts.empty()) return false;
  parts.pop_back();
  return parts == components(folder);
}

std::expected<void, std::string> update_install(std::string_view path_text, const FolderResolver& update_folder,
                                                const InstallHooks& hooks) {
  auto folder = update_folder();
  if (!folder) return std::unexpected(folder.error());

  const fs::path path = sys::path_from_utf8(path_text);
  const auto parts = components(path);
  std::error_code ec;
  // The entry itself must be a regular file: a link there may lead to any program.
  const bool prepared = lies_directly_in(path, *folder) &&
                        fs::symlink_status(path, ec).type() == fs::file_type::regular &&
                        fs::path(parts.back()).extension() == ".exe";
  if (!prepared) return std::unexpected(std::string("this file was not prepared by the app"));

  // When hooks.start is set, it replaces the system start, which passes the environment as the
  // process received it.
  const auto started = hooks.start ? hooks.start(path, INSTALLER_ARGS, sys::DETACHED_INSTALLER_FLAGS)
                                   : sys::spawn_detached(sys::path_display(path), INSTALLER_ARGS,
                                                         sys::DETACHED_INSTALLER_FLAGS,
                                                         sys::environment_as_received());
  if (!started) return std::unexpected(started.error());

  try {
    // Detaching lets this call return before the delayed exit.
    std::thread(exit_after_install_thread, hooks.exit).detach();
  } catch (const std::system_error&) {
    // The installer is already running and expects the program to go: ask for the exit at once.
    hooks.exit(0);
  }
  return {};
}

void exit_after_install_thread(ExitRequest exit) {
  std::this_thread::sleep_for(EXIT_AFTER_INSTALL_DELAY);
  exit(0);
}

}  // namespace fenu
