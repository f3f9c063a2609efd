/*
 * Turns the program icon's bitmaps into an RGBA window icon.
 */
#include "main/icon.hpp"

#include <algorithm>

#include "sys/icon.hpp"

namespace fenu {

std::optional<host::IconImage> icon_from_bitmaps(
    std::vector<std::uint8_t> color, std::uint32_t width, std::uint32_t height,
    const std::function<std::optional<std::vector<std::uint8_t>>()>& mask) {
  // Four bytes per pixel; any trailing partial pixel is ignored.
  const std::size_t count = color.size() / 4;
  bool any_alpha = false;
  for (std::size_t i = 0; i < count && !any_alpha; ++i) any_alpha = color[i * 4 + 3] != 0;
  // The colour bitmap has no alpha at all, so the mask gives it: mask byte 0 gives opaque 255,
  // anything else gives 0.
  if (!any_alpha) {
    auto m = mask();
    if (!m) return std::nullopt;
    // If the mask is shorter, the remaining pixels keep alpha 0.
    const std::size_t both = std::min(count, m->size() / 4);
    for (std::size_t i = 0; i < both; ++i) color[i * 4 + 3] = (*m)[i * 4] == 0 ? 255 : 0;
  }
  // Swaps the first and third bytes of each pixel, turning BGRA into RGBA.
  for (std::size_t i = 0; i < count; ++i) std::swap(color[i * 4], color[i * 4 + 2]);
  return host::IconImage{std::move(color), width, height};
}

std::optional<host::IconImage> load_default_window_icon() {
  auto bitmaps = sys::load_program_icon();
  if (!bitmaps) return std::nullopt;
  return icon_from_bitmaps(std::move(bitmaps->color), bitmaps->width, bitmaps->height, bitmaps->mask);
}

}  // namespace fenu
