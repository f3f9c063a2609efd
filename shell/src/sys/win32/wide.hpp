#pragma once
// UTF-8 and UTF-16 conversions and the system's error texts.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace fenu::sys::win32 {

std::wstring widen(std::string_view utf8);
// Nothing when the UTF-16 text holds an unpaired surrogate (not valid Unicode).
std::optional<std::string> narrow_strict(std::wstring_view utf16);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// FormatMessageW's text for the error code, without the trailing line break.
std::string error_text(DWORD code);
// The text of the code's own kind: FormatMessageW's for a system code, the C library's for a generic one
// (the file system library reports most of its failures so).
std::string error_text(const std::error_code& code);

}  // namespace fenu::sys::win32
