#pragma once
// The default window icon: read from the program's own icon as 32-bit pixels, blue first as Windows
// stores them, then turned into red, green, blue, alpha.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "host/context.hpp"

namespace fenu {

// `color` and `mask` are width*height*4 bytes, blue first. When every alpha byte of `color` is 0, alpha
// comes from the mask (255 where the mask pixel's first byte is 0, else 0); `mask` is asked for only then
// and may fail (nothing). Then the first and third bytes of each pixel are swapped.
std::optional<host::IconImage> icon_from_bitmaps(std::vector<std::uint8_t> color, std::uint32_t width,
                                                 std::uint32_t height,
                                                 const std::function<std::optional<std::vector<std::uint8_t>>()>& mask);

// The program's own icon at its default size, or nothing when it cannot be loaded.
std::optional<host::IconImage> load_default_window_icon();

}  // namespace fenu
