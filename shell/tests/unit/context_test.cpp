/*
 * Checks what generate_context builds from a set of embedded assets, which version texts
 * parse_semver accepts or refuses, and how icon_from_bitmaps turns a small colour bitmap and an
 * optional mask into pixels. The table-driven tests stream each case's input or name into every
 * failed expectation, so a failure names its row. The icon test passes the converter a lambda for
 * the mask, so the test can see whether the mask was asked for at all.
 */
#include <gtest/gtest.h>

#include "host/embedded.hpp"
#include "main/context.hpp"
#include "main/icon.hpp"

namespace fenu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What generate_context returns, read as the shell uses it.
TEST(Context, PolicyWindowAndVersionAsBuilt) {
  // The context keeps the address of these assets, which is compared below, so they must outlive
  // ctx.
  const host::EmbeddedAssets assets{};
  const host::AppContext ctx = generate_context(assets);

  // The policy is compared as one exact string, so reordering directives or changing spacing fails
  // here even where the meaning is the same.
  EXPECT_EQ(ctx.security.csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src 'self' https://fonts.gstatic.com; img-src 'self' blob: data:; "
            "media-src 'self' blob: mediastream:; connect-src 'self' ipc: http://ipc.localhost");
  EXPECT_TRUE(ctx.security.add_script_nonces_and_hashes);
  EXPECT_TRUE(ctx.security.add_style_nonces_and_hashes);
  EXPECT_EQ(ctx.assets, &assets);

  // ASSERT stops the test before windows[0] is read when the list is empty.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ((std::tuple{w.label, w.url, w.title}), (std::tuple{"main", "index.html", "Fenu"}));
  EXPECT_EQ((std::pair{w.width, w.height}), (std::pair{1280.0, 820.0}));
  EXPECT_EQ(w.min_width, 420.0);
  EXPECT_EQ(w.min_height, 520.0);
  EXPECT_EQ(w.max_width, std::nullopt);
  EXPECT_EQ(w.max_height, std::nullopt);
  // The window is to be created but stays hidden at first.
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.create && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.incognito || w.use_https_scheme || w.zoom_hotkeys);

  EXPECT_EQ((std::tuple{ctx.identity.identifier, ctx.identity.product_name, ctx.identity.version}),
            (std::tuple{"app.fenu.desktop", "Fenu", "0.3.20"}));
  EXPECT_EQ(ctx.package_info.name, "Fenu");
  EXPECT_EQ(ctx.package_info.version, (host::SemVer{0, 3, 20, {}, {}}));
  EXPECT_EQ(ctx.package_info.description, "Fenu messenger for desktop");
  EXPECT_EQ(ctx.package_info.package_name, "fenu-desktop");
  EXPECT_TRUE(ctx.permissions);
}

// Leading zeros, missing or extra numeric parts, empty or underscore-bearing identifiers, a prefix
// letter and one past the 64-bit maximum are all refused, while 18446744073709551615 itself is
// accepted.
TEST(Context, VersionParse) {
  struct Case {
    const char* text;
    std::optional<host::SemVer> expected;
  } cases[] = {
      {"0.3.20", host::SemVer{0, 3, 20, {}, {}}},
      {"1.2.3-beta.1+build.5", host::SemVer{1, 2, 3, {"beta", "1"}, {"build", "5"}}},
      {"10.0.0+exp-sha.5114f85", host::SemVer{10, 0, 0, {}, {"exp-sha", "5114f85"}}},
      {"18446744073709551615.0.0", host::SemVer{18446744073709551615u, 0, 0, {}, {}}},
      {"18446744073709551616.0.0", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"1.2.3-be_ta", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text), c.expected) << c.text;
}

// The icon's 32-bit pixels, blue first as Windows gives them, become red, green, blue, alpha; alpha comes
// from the mask only when every colour pixel has alpha 0.
TEST(Icon, ConversionOfSmallBitmaps) {
  struct Case {
    const char* name;
    Bytes color;
    std::optional<Bytes> mask;  // nothing: reading the mask fails
    bool mask_read;
    std::optional<Bytes> expected;
  } cases[] = {
      {"alpha present: the mask is not read, alpha 0 stays transparent",
       {255, 0, 0, 0, 1, 2, 3, 128}, Bytes{0, 0, 0, 0, 0, 0, 0, 0}, false, Bytes{0, 0, 255, 0, 3, 2, 1, 128}},
      {"all alpha 0: opaque where the mask's first byte is 0",
       {255, 0, 0, 0, 10, 20, 30, 0}, Bytes{0, 9, 9, 9, 255, 0, 0, 0}, true, Bytes{0, 0, 255, 255, 30, 20, 10, 0}},
      {"a mask shorter than the colour: only the pixels both hold",
       {1, 2, 3, 0, 4, 5, 6, 0}, Bytes{0, 0, 0, 0}, true, Bytes{3, 2, 1, 255, 6, 5, 4, 0}},
      {"all alpha 0 and the mask cannot be read: no icon", {1, 2, 3, 0, 4, 5, 6, 0}, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    bool read = false;
    // Two by one pixels match the eight colour bytes; the lambda only records that it ran and
    // returns the case's mask.
    const auto got = icon_from_bitmaps(c.color, 2, 1, [&] {
      read = true;
      return c.mask;
    });
    EXPECT_EQ(read, c.mask_read) << c.name;
    // A case that expects no icon stops here, before got is dereferenced.
    if (!c.expected) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    // In the second case the first pixel 255,0,0,0 becomes 0,0,255 and, because the mask's first
    // byte for it is 0, alpha 255; the second pixel's mask byte is 255, so its alpha stays 0.
    EXPECT_EQ(got->pixels, *c.expected) << c.name;
    EXPECT_EQ((std::pair{got->width, got->height}), (std::pair{2u, 1u})) << c.name;
  }
}

}  // namespace
}  // namespace fenu
