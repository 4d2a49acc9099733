#pragma once
// Values fixed when the program is built.

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::config {

// The program's version, "major.minor.patch" (CMakeLists.txt's project()).
std::string_view version();
// The service's host: a bare host name, without scheme or port.
std::string_view service_host();
// The application's reverse-domain identifier (ends in ".velmora").
std::string_view identifier();
// The tray icon as a PNG picture (32 x 32 with alpha).
std::span<const std::uint8_t> tray_icon_png();
// The same picture decoded: 32 x 32 straight RGBA, 4,096 bytes.
std::span<const std::uint8_t> tray_icon_rgba();

}  // namespace velmora::config
