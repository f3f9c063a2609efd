#pragma once
// The device label: maker and model as the firmware reports them and the Windows generation, read from the
// registry through reg, cleaned and joined ("Lenovo ThinkPad X1 Carbon Gen 9 · Windows 11").
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/process.hpp"

namespace fenu {

// Runs reg with an argument list and waits for it: its result, or the text of why it could not start.
using RegRunner =
    std::function<std::expected<sys::ProcessResult, std::string>(const std::vector<std::string>& args)>;

// The runner over the real process start: "reg" by name, without a console window.
RegRunner system_reg_runner();

// The REG_SZ text of the value `name` under `key` from reg's query output; absent when reg cannot start or
// its output holds no line for the name.
std::optional<std::string> reg_query_value(const RegRunner& reg, std::string_view key, std::string_view name);

// A firmware text trimmed of white space and NULs; absent when nothing is left or it is a placeholder.
std::optional<std::string> clean_bios_value(const std::optional<std::string>& value);

// The words of a manufacturer name without the company suffixes, as they stand in the name.
std::vector<std::string> vendor_words(std::string_view manufacturer);

// "Windows 11" for a build number of 22000 or more, otherwise "Windows 10".
std::string windows_generation(const std::optional<std::string>& build_number);

struct FirmwareValues {
  std::optional<std::string> manufacturer, product_name, version, family;
};

// The answer from the values as reg gave them (before cleaning).
std::string compose_device_label(const std::optional<std::string>& build_number, const FirmwareValues& firmware);

// Reads the five values, one reg run each, and builds the answer. Never fails.
std::string device_label(const RegRunner& reg);
std::string device_label();

}  // namespace fenu
