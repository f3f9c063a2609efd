// The program's own icon on Linux: drawn into a 32-bit pixel buffer in the Windows bitmap layout (blue
// first, alpha 0, with a separate mask) so the same conversion as on Windows runs.
#include <algorithm>
#include <array>
#include <cmath>

#include "sys/icon.hpp"

namespace fenu::sys {
namespace {

constexpr std::uint32_t kSize = 32;

// A rounded square in the brand blue with a white letter F.
bool inside_rounded_square(double x, double y) {
  const double r = 7.0, lo = 1.0, hi = kSize - 1.0;
  const double cx = std::clamp(x, lo + r, hi - r), cy = std::clamp(y, lo + r, hi - r);
  return x >= lo && x <= hi && y >= lo && y <= hi && std::hypot(x - cx, y - cy) <= r;
}

bool in_letter(std::uint32_t x, std::uint32_t y) {
  const bool stem = x >= 10 && x < 14 && y >= 7 && y < 25;
  const bool top = x >= 10 && x < 23 && y >= 7 && y < 11;
  const bool bar = x >= 10 && x < 20 && y >= 14 && y < 18;
  return stem || top || bar;
}

}  // namespace

std::optional<IconBitmaps> load_program_icon() {
  std::vector<std::uint8_t> color(kSize * kSize * 4, 0), mask(kSize * kSize * 4, 0);
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const std::size_t i = (y * kSize + x) * 4;
      const bool on = inside_rounded_square(x + 0.5, y + 0.5);
      std::array<std::uint8_t, 3> bgr = in_letter(x, y) ? std::array<std::uint8_t, 3>{255, 255, 255}
                                                        : std::array<std::uint8_t, 3>{0xE5, 0x7A, 0x2B};
      if (on) color[i] = bgr[0], color[i + 1] = bgr[1], color[i + 2] = bgr[2];
      const std::uint8_t m = on ? 0 : 255;
      mask[i] = mask[i + 1] = mask[i + 2] = m;
    }
  }
  return IconBitmaps{std::move(color), kSize, kSize, [mask] { return std::optional(mask); }};
}

}  // namespace fenu::sys
