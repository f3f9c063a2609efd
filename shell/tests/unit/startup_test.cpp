/*
 * Checks two startup helpers: extend_browser_args adds renderer flags to any existing browser
 * arguments, and relaunch_delay turns optional text into a bounded delay.
 */
#include <gtest/gtest.h>

#include "main/startup.hpp"

namespace fenu {
namespace {

// Only the exact renderer cpu turns the GPU off, and every other value, including CPU, asks for
// GPU rasterization. Existing text is kept verbatim, even a trailing space or a repeated flag, and
// is joined to the new flags with one space unless it is absent or empty.
TEST(BrowserArgs, AppendsTheRendererFlags) {
  struct Case {
    std::optional<std::string> old;
    std::string renderer;
    std::string expected;
  } cases[] = {
      {std::nullopt, "cpu", "--disable-gpu --disable-gpu-compositing"},
      {std::nullopt, "gpu", "--ignore-gpu-blocklist --enable-gpu-rasterization"},
      {std::nullopt, "auto", "--ignore-gpu-blocklist --enable-gpu-rasterization"},
      {std::nullopt, "CPU", "--ignore-gpu-blocklist --enable-gpu-rasterization"},
      {"", "cpu", "--disable-gpu --disable-gpu-compositing"},
      {"--user-flag", "cpu", "--user-flag --disable-gpu --disable-gpu-compositing"},
      {"--user-flag ", "cpu", "--user-flag  --disable-gpu --disable-gpu-compositing"},
      {"--disable-gpu", "cpu", "--disable-gpu --disable-gpu --disable-gpu-compositing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extend_browser_args(c.old, c.renderer), c.expected) << c.old.value_or("<absent>") << " " << c.renderer;
}

// Accepts one optional plus sign followed by decimal digits, leading zeros allowed, and caps the
// result at 3000 ms. A minus sign, spaces, other characters, empty text and values past the
// largest 64-bit unsigned number give nothing.
TEST(RelaunchDelay, ParsesAnUnsigned64BitNumberCappedAt3000) {
  using ms = std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> text;
    std::optional<ms> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"900", ms(900)},
      {"+900", ms(900)},
      {"9000", ms(3000)},
      {"0", ms(0)},
      {"00000000000000000900", ms(900)},
      {"-900", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++900", std::nullopt},
      {" 900", std::nullopt},
      {"900 ", std::nullopt},
      {"900x", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", ms(3000)},
  };
  for (const auto& c : cases) EXPECT_EQ(relaunch_delay(c.text), c.expected) << c.text.value_or("<absent>");
}

}  // namespace
}  // namespace fenu
