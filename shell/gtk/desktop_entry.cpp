#include "shell/gtk/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "shell/gtk/files.h"

namespace velmora::shell::gtk {

Result<std::filesystem::path> DesktopEntry::autostart_path() const {
  const auto& app = core_.app();
  if (!app) return make_error("the application is not started");
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
         (app->context().config.identity.identifier + ".desktop");
}

Result<std::filesystem::path> DesktopEntry::program_path() {
  std::error_code ec;
  const auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot find the program's path: " + ec.message());
  // The running file itself, even once it is no longer under any name.
  struct stat running {};
  if (::stat("/proc/self/exe", &running) != 0) {
    return make_error(std::string("cannot inspect the running program: ") + g_strerror(errno));
  }
  return program_path_from(link.string(), running);
}

Result<bool> DesktopEntry::autostart_is_enabled() {
  auto path = autostart_path();
  if (!path) return path.error();
  auto file = GKeyFilePtr(g_key_file_new());
  if (g_key_file_load_from_file(file.get(), path->c_str(), G_KEY_FILE_NONE, nullptr) == FALSE) {
    return false;  // missing or unreadable: nothing starts at login
  }
  // As the desktop reads it: a hidden entry, or one GNOME was told not to
  // start, starts nothing. A key that is missing or unreadable is its default.
  const auto flag = [&](const char* key, bool fallback) {
    ErrorOut error;
    const bool value =
        g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, key, error.out()) != FALSE;
    return error ? fallback : value;
  };
  if (flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) || !flag("X-GNOME-Autostart-enabled", true)) {
    return false;
  }
  // On only when the entry starts this program: GLib takes it (TryExec there,
  // Exec's program found), and Exec's program is the file that runs now. An
  // entry left by another copy, or one naming a path that no longer exists,
  // starts nothing of this one.
  auto info = GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new_from_keyfile(file.get()));
  if (!info) return false;
  const GCharPtr exec(g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP,
                                            G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
  const auto started = exec ? exec_program(exec.get()) : std::nullopt;
  auto self = program_path();
  if (!started || !self) return false;
  std::error_code ec;
  return std::filesystem::equivalent(*started, *self, ec) && !ec;
}

Status DesktopEntry::autostart_enable() {
  const auto& autostart = core_.plugins().autostart;
  if (!autostart) return make_error("start at login is not set up");
  auto path = autostart_path();
  if (!path) return path.error();
  auto exe = program_path();
  if (!exe) return exe.error();
  const auto& app = core_.app();
  std::string name = autostart->app_name.value_or(app ? app->context().package.name : "");
  // The installed entry's icon is named after the identifier.
  const std::string text = autostart_entry(name, core_.app_id(), exe->string(), autostart->args);
  if (g_mkdir_with_parents(path->parent_path().c_str(), 0700) != 0) {
    return make_error("cannot create " + path->parent_path().string());
  }
  ErrorOut error;
  if (g_file_set_contents(path->c_str(), text.data(), static_cast<gssize>(text.size()),
                          error.out()) == FALSE) {
    return make_error(std::string("cannot write the autostart entry: ") + error.message());
  }
  return {};
}

Status DesktopEntry::autostart_disable() {
  auto path = autostart_path();
  if (!path) return path.error();
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return make_error("cannot remove the autostart entry: " + ec.message());
  return {};
}

Status DesktopEntry::set_badge_count(std::optional<std::int64_t> count) {
  const auto& app = core_.app();
  if (!app) return make_error("the application is not started");
  ErrorOut error;
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return make_error(std::string("no session bus: ") + error.message());
  const std::string app_uri =
      "application://" + app->context().config.identity.identifier + ".desktop";
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  const std::string path =
      "/com/canonical/unity/launcherentry/" + std::to_string(std::hash<std::string>{}(app_uri));
  ErrorOut emit_error;
  if (g_dbus_connection_emit_signal(
          bus.get(), nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
          g_variant_new("(sa{sv})", app_uri.c_str(), &props), emit_error.out()) == FALSE) {
    return make_error(std::string("cannot update the launcher entry: ") + emit_error.message());
  }
  return {};
}

}  // namespace velmora::shell::gtk
