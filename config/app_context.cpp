/*
 * Parses and prints semantic version strings and builds the application context from settings
 * fixed at build time. SemVer::parse first splits off build metadata at the first '+', then a
 * pre-release at the first '-' of what remains, then reads three dot-separated numbers.
 * build_app_context fills the configuration with constants, turns the build version into package
 * information, and adds the page table, the window icon and the access table. It aborts the
 * program if the version does not parse or the access data is faulty.
 */
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "config/build_settings.h"
#include "config/context.h"

namespace velmora::config {

namespace {

constexpr std::string_view kProductName = "Velmora";

bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return !s.empty();
}

// Dot-separated identifiers: non-empty, [0-9A-Za-z-]; numeric ones (pre-release
// only) without leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  // Rejects an empty string and empty parts, so "rc..1", "rc." and ".rc" all fail.
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
    }
    // The leading-zero rule applies only to all-digit parts: "01" fails as a pre-release but
    // passes as build metadata, and "0a" passes in both.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<std::uint64_t> parse_number(std::string_view s, const char* what) {
  // Also rejects an empty string, since all_digits returns false for it.
  if (!all_digits(s)) return make_error(std::string("invalid ") + what + " version number");
  if (s.size() > 1 && s[0] == '0') return make_error(std::string("leading zero in ") + what);
  std::uint64_t value = 0;
  // from_chars reports an out-of-range error for values above 2^64 − 1, and that error becomes the
  // "too large" message.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return make_error(std::string(what) + " version number is too large");
  }
  return value;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Splitting on '+' first means a '-' inside the build metadata is never taken for a pre-release,
  // e.g. "1.2.3+a-b" has no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return make_error("invalid build metadata");
    core = core.substr(0, plus);
  }
  // A further '-' stays in the pre-release, because '-' is an identifier character:
  // "1.2.3-alpha-1" gives the pre-release "alpha-1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return make_error("invalid pre-release identifier");
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) {
    return make_error("version must have major, minor and patch numbers");
  }
  auto major = parse_number(core.substr(0, d1), "major");
  if (!major) return major.error();
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return minor.error();
  auto patch = parse_number(core.substr(d2 + 1), "patch");
  if (!patch) return patch.error();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  // The inverse of parse: empty parts are left out, so "1.2.3-rc.1+b5" prints back unchanged.
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

AppContext build_app_context(PageTable pages) {
  Config config;
  config.identity.product_name = std::string(kProductName);
  config.identity.version = std::string(version());
  config.identity.identifier = std::string(identifier());

  config.app.security.capabilities = {"main", "rail"};

  config.build.frontend_dist = "../dist";

  auto& b = config.bundle;
  b.active = true;
  b.targets = "all";
  b.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  b.windows_webview_install_mode = "downloadBootstrapper";
  b.windows_webview_install_silent = true;
  b.windows_allow_downgrades = true;
  // Constructed, not assigned from "1": GCC 12 at -O3 with _FORTIFY_SOURCE
  // takes a one-character assignment for an overlapping copy (-Wrestrict).
  b.rpm_release = std::string("1");
  b.macos_minimum_system_version = "10.13";
  b.macos_hardened_runtime = true;
  b.dmg_window_size = {660, 400};
  b.dmg_app_position = {180, 170};
  b.dmg_applications_folder_position = {480, 170};
  b.ios_minimum_system_version = "15.0";
  b.android_min_sdk_version = 24;

  auto version = SemVer::parse(config.identity.version);
  if (!version) {
    // The version is a constant; failing here is a broken build.
    std::fprintf(stderr, "%s\n", version.error().message.c_str());
    std::abort();
  }

  PackageInfo package;
  package.name = std::string(kProductName);
  package.version = std::move(version).value();
  package.authors = "Tarnwell";
  package.description = "Velmora desktop app (Tarnwell)";
  package.package_name = "velmora";

  AppContext context;
  context.config = std::move(config);
  context.pages = std::move(pages);
  auto rgba = tray_icon_rgba();
  // The span is expected to hold 32 × 32 × 4 = 4,096 bytes of RGBA data.
  context.default_window_icon = Icon{32, 32, rgba};
  context.package = std::move(package);
  // Built last; a fault in the permission data aborts the program here.
  context.access = build_access_data();
  return context;
}

}  // namespace velmora::config
