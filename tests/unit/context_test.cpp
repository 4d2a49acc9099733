/*
 * Checks the application context built from the embedded pages. It covers the built-in identity,
 * security, bundle and package values, and the default window icon that refers to the decoded tray
 * PNG. It also covers which version strings the semantic-version parser accepts and which it
 * rejects.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "config/build_settings.h"
#include "config/context.h"
#include "shell/shell.h"

namespace velmora::config {
namespace {

TEST(Context, HoldsTheBuiltInValues) {
  AppContext c = build_app_context(embedded_pages());
  EXPECT_EQ(c.config.identity.product_name, "Velmora");
  EXPECT_EQ(c.config.identity.version, "1.2.1");
  EXPECT_TRUE(c.config.identity.identifier.ends_with(".velmora"));
  EXPECT_EQ(c.config.app.security.capabilities, (std::vector<std::string>{"main", "rail"}));
  EXPECT_FALSE(c.config.app.security.csp);
  // The config lists no windows, tray icon or plug-in entries, not even autostart, although
  // start-up still registers autostart (see the lifecycle tests).
  EXPECT_TRUE(c.config.app.windows.empty());
  EXPECT_FALSE(c.config.app.tray_icon);
  EXPECT_TRUE(c.config.plugins.empty());
  EXPECT_FALSE(c.config.plugins.contains("autostart"));
  EXPECT_EQ(c.config.build.frontend_dist, "../dist");
  EXPECT_EQ(c.config.bundle.icons.size(), 5u);
  EXPECT_EQ(c.config.bundle.dmg_window_size, (UPair{660, 400}));
  EXPECT_EQ(c.package.name, "Velmora");
  EXPECT_EQ(c.package.version, (SemVer{1, 2, 1, "", ""}));
  // A SemVer with empty pre-release and build parts prints as plain "1.2.1", with no trailing '-'
  // or '+', so it matches the identity string.
  EXPECT_EQ(c.package.version.to_string(), c.config.identity.version);
  EXPECT_EQ(c.package.authors, "Tarnwell");
  EXPECT_EQ(c.package.description, "Velmora desktop app (Tarnwell)");
  EXPECT_EQ(c.package.package_name, "velmora");
  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.tray_icon);
}

TEST(Context, WindowIconIsTheDecodedTrayIcon) {
  AppContext c = build_app_context(embedded_pages());
  // 32 by 32 pixels at 4 bytes of RGBA each gives the 4096 bytes checked below.
  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_EQ(c.default_window_icon.height, 32u);
  ASSERT_EQ(c.default_window_icon.rgba.size(), 4096u);
  // The context refers to the constant data; it does not copy it.
  EXPECT_EQ(c.default_window_icon.rgba.data(), tray_icon_rgba().data());
  auto decoded = shell::decode_png(tray_icon_png());
  ASSERT_TRUE(decoded.ok());
  // Decoding the embedded PNG at run time must give exactly the embedded RGBA bytes.
  EXPECT_TRUE(std::equal(decoded->rgba.begin(), decoded->rgba.end(),
                         c.default_window_icon.rgba.begin(), c.default_window_icon.rgba.end()));
  // And the PNG is the file in icons/.
  std::ifstream in(VELMORA_SOURCE_DIR "/icons/tray-icon.png", std::ios::binary);
  std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(std::equal(file.begin(), file.end(), tray_icon_png().begin(), tray_icon_png().end()));
}

TEST(SemVer, ParsesAndRejects) {
  // The text after '-' becomes the pre-release part "rc.1" and the text after '+' becomes the
  // build part "build.5"; to_string prints the same text back.
  auto v = SemVer::parse("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (SemVer{1, 2, 3, "rc.1", "build.5"}));
  EXPECT_EQ(v->to_string(), "1.2.3-rc.1+build.5");
  // The rejected cases include too few or too many parts, a leading zero, an empty pre-release or
  // build part, a numeric pre-release part with a leading zero, an empty identifier, and a major
  // part one past the largest unsigned 64-bit value.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1..3",
                          "1.2.3.4", "18446744073709551616.0.0", "1.2.3-a..b"}) {
    EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace velmora::config
