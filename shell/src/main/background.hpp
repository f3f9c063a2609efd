#pragma once
// Start with the system: one string value in the current user's Run key, read and written through reg.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fenu {

inline constexpr const char* RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* RUN_VALUE = "Fenu";
inline constexpr const char* REG_PROGRAM = "reg";
inline constexpr const char* START_UP_ENTRY_FAILED = "could not write the start-up entry";

// reg's argument lists for testing, writing and removing the value.
std::vector<std::string> run_value_test_args();
std::vector<std::string> run_value_write_args(const std::string& data);
std::vector<std::string> run_value_remove_args();

// The value's data: the executable's path in its display form, quoted, then " --hidden". Nothing when the
// path holds a quotation mark: a command line's program part ends at the next one, so no value can name
// such a program, and one written anyway would start another.
std::optional<std::string> run_value_data(const std::filesystem::path& executable);

// Runs reg with the arguments and waits for it: true when it ended with status 0, or the start's error text.
std::expected<bool, std::string> run_reg(const std::vector<std::string>& args);

bool background_get();
std::expected<bool, std::string> background_set(bool enabled);

}  // namespace fenu
