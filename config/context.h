#pragma once
// The application context: everything the program knows about itself, fixed
// at build time and gathered once at start-up. Immutable once built.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/acl.h"
#include "shell/result.h"

namespace velmora::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, "" when none
  std::string build;  // build metadata, "" when none

  static Result<SemVer> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool isolation = false;
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> headers;
};

struct AppSettings {
  std::vector<std::string> windows;  // none declared
  SecuritySettings security;
  std::optional<std::string> tray_icon;  // none declared
  bool global_script_interface = false;
};

struct BuildSettings {
  std::string frontend_dist;
  std::optional<std::string> dev_url;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
};

struct UPair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  friend bool operator==(const UPair&, const UPair&) = default;
};

struct BundleSettings {
  bool active = false;
  std::string targets;
  std::vector<std::string> icons;
  std::string windows_webview_install_mode;
  bool windows_webview_install_silent = false;
  bool windows_allow_downgrades = false;
  std::string rpm_release;
  std::string macos_minimum_system_version;
  bool macos_hardened_runtime = false;
  UPair dmg_window_size;
  UPair dmg_app_position;
  UPair dmg_applications_folder_position;
  std::optional<std::string> dmg_background;
  std::string ios_minimum_system_version;
  std::uint32_t android_min_sdk_version = 0;
  // Every other text or list setting: absent or empty.
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::vector<std::string> resources;
  std::vector<std::string> file_associations;
  std::vector<std::string> external_bin;
};

struct Config {
  Identity identity;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // constant data of the program
};

// The embedded pages, each one Brotli stream, looked up by exact path.
struct PageTable {
  std::vector<std::pair<std::string, std::span<const std::uint8_t>>> pages;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;

  [[nodiscard]] std::optional<std::span<const std::uint8_t>> find(std::string_view path) const;
};

struct AppContext {
  Config config;
  PageTable pages;
  Icon default_window_icon;
  std::optional<Icon> app_icon;
  std::optional<Icon> tray_icon;
  PackageInfo package;
  AccessData access;
  std::vector<std::string> plugin_global_scripts;
};

// The embedded page table, built at build time from the front-end folder.
PageTable embedded_pages();

// Builds the whole context. Called once, on the start-up's context thread.
AppContext build_app_context(PageTable pages);

// Decompresses one stored page (Brotli). Fails on a corrupt stream.
Result<std::string> decompress_page(std::span<const std::uint8_t> stored);

}  // namespace velmora::config
