#include "shell/gtk/cache_home.h"

#include <glib/gstdio.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/gtk/gtk_backend.h"

namespace velmora::shell::gtk {

namespace {

constexpr const char* kVariable = "XDG_CACHE_HOME";

// The variable as the user gave it (none: unset) and the folder it names.
struct UserCacheHome {
  std::optional<std::string> variable;
  std::filesystem::path folder;
};

// Written once, in main before any thread starts; only read afterwards.
std::optional<UserCacheHome>& user_home() {
  static std::optional<UserCacheHome> home;
  return home;
}

// The base directory rule: an absolute XDG_CACHE_HOME, else ~/.cache.
UserCacheHome read_user_cache_home() {
  UserCacheHome home;
  const char* value = std::getenv(kVariable);
  if (value != nullptr) home.variable = value;
  if (value != nullptr && g_path_is_absolute(value)) {
    home.folder = value;
  } else {
    home.folder = std::filesystem::path(g_get_home_dir()) / ".cache";
  }
  return home;
}

}  // namespace

void use_own_cache_home(std::string_view id) {
  auto& home = user_home();
  if (home) return;
  home = read_user_cache_home();
  const std::filesystem::path own = home->folder / std::string(id) / "cache-home";
  (void)g_mkdir_with_parents(own.c_str(), 0700);
  setenv(kVariable, own.c_str(), 1);
}

std::filesystem::path user_cache_home() {
  if (const auto& home = user_home()) return home->folder;
  return g_get_user_cache_dir();
}

void give_back_user_cache_home(GAppLaunchContext* context) {
  const auto& home = user_home();
  if (!home) return;
  if (home->variable) {
    g_app_launch_context_setenv(context, kVariable, home->variable->c_str());
  } else {
    g_app_launch_context_unsetenv(context, kVariable);
  }
}

}  // namespace velmora::shell::gtk
