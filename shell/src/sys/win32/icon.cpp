/*
 * Loads the program's own icon resource at the system icon size and turns it into 32-bit pixel
 * rows, top row first. The colour bitmap is read through a memory device context. When all of its
 * alpha bytes are zero, the icon's mask is read too and handed back through a function that
 * returns it. Every GDI handle is freed before returning, and any failed step yields nothing.
 */
#include "sys/icon.hpp"

#include <windows.h>

namespace fenu::sys {
namespace {

// Reads a bitmap as 32-bit pixels, rows top to bottom; nothing unless every line was copied.
std::optional<std::vector<std::uint8_t>> read_bitmap(HBITMAP bitmap, int width, int height) {
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return std::nullopt;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height asks GetDIBits for a top-down layout, so the first row in the vector is the
  // top line of the image.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0);
  const int lines = GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  DeleteDC(dc);
  if (lines != height) return std::nullopt;
  return pixels;
}

}  // namespace

std::optional<IconBitmaps> load_program_icon() {
  int width = GetSystemMetrics(SM_CXICON), height = GetSystemMetrics(SM_CYICON);
  // GetSystemMetrics returns 0 on failure, and 32 by 32 is used then.
  if (width <= 0) width = 32;
  if (height <= 0) height = 32;
  HMODULE module = GetModuleHandleW(nullptr);
  if (!module) return std::nullopt;
  HANDLE image = LoadImageW(module, MAKEINTRESOURCEW(PROGRAM_ICON_RESOURCE), IMAGE_ICON, width, height, LR_DEFAULTCOLOR);
  if (!image || image == INVALID_HANDLE_VALUE) return std::nullopt;
  HICON icon = static_cast<HICON>(image);
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) {
    DestroyIcon(icon);
    return std::nullopt;
  }
  const auto release = [&] {
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  };
  if (!info.hbmColor) {
    release();
    return std::nullopt;
  }
  auto color = read_bitmap(info.hbmColor, width, height);
  if (!color) {
    release();
    return std::nullopt;
  }
  // The mask is read now, on this thread, so every handle is released before returning.
  std::optional<std::vector<std::uint8_t>> mask;
  bool need_mask = true;
  // Every fourth byte, from index 3 on, is alpha. A single 255 there leaves need_mask false, and
  // the mask is skipped.
  for (size_t i = 3; i < color->size(); i += 4) need_mask = need_mask && (*color)[i] == 0;
  if (need_mask) {
    mask = info.hbmMask ? read_bitmap(info.hbmMask, width, height) : std::nullopt;
  }
  release();
  // An icon with no alpha whose mask could not be read yields nothing.
  if (need_mask && !mask) return std::nullopt;
  return IconBitmaps{std::move(*color), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     [mask] { return mask; }};
}

}  // namespace fenu::sys
