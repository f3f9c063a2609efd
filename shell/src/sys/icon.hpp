#pragma once
// The program's own icon as 32-bit bitmaps in the Windows layout: blue, green, red, alpha per pixel, rows
// top to bottom, with the mask read only when asked for.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace fenu::sys {

inline constexpr int PROGRAM_ICON_RESOURCE = 32512;

struct IconBitmaps {
  std::vector<std::uint8_t> color;
  std::uint32_t width = 0, height = 0;
  std::function<std::optional<std::vector<std::uint8_t>>()> mask;
};

// The icon at the system's default icon size; nothing when it cannot be loaded.
std::optional<IconBitmaps> load_program_icon();

}  // namespace fenu::sys
