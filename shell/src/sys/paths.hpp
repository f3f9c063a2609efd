#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace fenu::sys {

// Full path of the running program's executable; the OS error text on failure.
std::expected<std::filesystem::path, std::string> executable_path();
// The system's temporary folder (GetTempPath2W/GetTempPathW on Windows; TMPDIR or /tmp elsewhere).
std::filesystem::path temp_dir();

enum class KnownFolder { roaming_app_data, local_app_data };
// Roaming and local application-data base folders (SHGetKnownFolderPath on Windows; XDG_DATA_HOME or
// ~/.local/share, XDG_STATE_HOME or ~/.local/state elsewhere, a variable counting only when it holds an
// absolute path). "unknown path" when it cannot be found.
std::expected<std::filesystem::path, std::string> known_folder(KnownFolder which);

// Earlier versions on Linux kept the local application-data folder in the cache folder (XDG_CACHE_HOME or
// ~/.cache). When `folder` (the local application-data folder) does not exist yet and a folder of its name
// is found there, of this user and not a link, it is moved to `folder`, so an update keeps the cookie jar
// and the web view's storage. On another file system it is copied: into a fresh folder beside `folder`,
// each file flushed to disk, the folders too, then renamed to `folder` in one step; only then is the earlier
// one removed. A copy cut short leaves the earlier folder whole, and the next start copies again. The error
// says what could not be done and where; the earlier folder is then where it was, whole. Only the launch
// that holds the instance may call it. Linux only: on Windows the folder has always been the same.
std::expected<void, std::string> move_in_earlier_local_folder(const std::filesystem::path& folder);

// A path in its display form: UTF-8, with any part that is not valid Unicode replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);
// The path that UTF-8 text names.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace fenu::sys
