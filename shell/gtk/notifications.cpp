#include "shell/gtk/notifications.h"

#include <libnotify/notify.h>

namespace velmora::shell::gtk {

Status Notifications::start(const std::string& product_name) {
  if (notify_is_initted() == FALSE && notify_init(product_name.c_str()) == FALSE) {
    return make_error("cannot start the notification service");
  }
  return {};
}

bool Notifications::server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

Status Notifications::notify(const std::string& title, const std::string& body) {
  return core_.on_main([&]() -> Status {
    const auto& app = core_.app();
    if (notify_is_initted() == FALSE &&
        notify_init(app ? app->context().config.identity.product_name.c_str() : "Velmora") ==
            FALSE) {
      return make_error("cannot start the notification service");
    }
    // Servers that read markup in bodies would otherwise take a page's text as markup.
    std::string shown = body;
    if (server_reads_body_markup()) {
      g_autofree gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      shown = escaped;
    }
    auto n = GObjectPtr<NotifyNotification>::adopt(
        notify_notification_new(title.c_str(), shown.c_str(), nullptr));
    ErrorOut error;
    if (notify_notification_show(n.get(), error.out()) == FALSE) {
      return make_error(std::string("cannot show the notification: ") + error.message());
    }
    return {};
  });
}

}  // namespace velmora::shell::gtk
