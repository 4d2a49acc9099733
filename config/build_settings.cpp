/*
 * Returns the values fixed at build time. The three strings come from macros in config/settings.h,
 * and the two icon spans wrap byte arrays linked into the program, so they stay valid for the
 * whole run.
 */
#include "config/build_settings.h"

#include "config/settings.h"

namespace velmora::embedded {
extern const std::uint8_t tray_icon_png[];
extern const std::size_t tray_icon_png_size;
extern const std::uint8_t tray_icon_rgba[];
extern const std::size_t tray_icon_rgba_size;
}  // namespace velmora::embedded

namespace velmora::config {

std::string_view version() { return VELMORA_SETTING_VERSION; }
std::string_view service_host() { return VELMORA_SETTING_SERVICE_HOST; }
std::string_view identifier() { return VELMORA_SETTING_IDENTIFIER; }

// Each span pairs an embedded array with its separately linked size.
std::span<const std::uint8_t> tray_icon_png() {
  return {embedded::tray_icon_png, embedded::tray_icon_png_size};
}
std::span<const std::uint8_t> tray_icon_rgba() {
  return {embedded::tray_icon_rgba, embedded::tray_icon_rgba_size};
}

}  // namespace velmora::config
