#include "src/commands.h"

#include "src/link_views.h"
#include "src/links.h"
#include "src/set_links.h"
#include "src/window.h"

namespace velmora {

using shell::App;

std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& message) {
  return "invalid args `" + key + "` for command `" + command + "`: " + message;
}

Result<const JsonValue*> argument(const JsonValue& args, const std::string& command,
                                  const std::string& key) {
  const JsonValue* value = args.kind == JsonValue::Kind::Object ? args.find(key) : nullptr;
  if (value == nullptr) {
    return make_error(
        invalid_args(key, command, "command " + command + " missing required key " + key));
  }
  return value;
}

namespace {

// Reads `key` with `reader`, or gives the rejection text.
template <class Reader>
auto read_arg(const JsonValue& args, const std::string& command, const std::string& key,
              Reader reader) -> decltype(reader(args)) {
  auto value = argument(args, command, key);
  if (!value) return value.error();
  auto read = reader(**value);
  if (!read) return make_error(invalid_args(key, command, read.error().message));
  return read;
}

JsonValue parse_args(const shell::Invoke& call) {
  auto parsed = parse_json(call.args_json);
  return parsed ? std::move(parsed).value() : JsonValue{};
}

void notify(const App& app, const shell::Invoke& call) {
  const JsonValue args = parse_args(call);
  auto title = read_arg(args, call.command, "title", read_string);
  if (!title) return call.responder.reject(title.error().message);
  auto body = read_arg(args, call.command, "body", read_string);
  if (!body) return call.responder.reject(body.error().message);
  app.notify(*title, *body).ignore();
  call.responder.resolve(nullptr);
}

void set_unread(const App& app, const shell::Invoke& call) {
  const JsonValue args = parse_args(call);
  auto n = read_arg(args, call.command, "n", read_u32);
  if (!n) return call.responder.reject(n.error().message);
  if (app.has_tray(kTrayId)) {
    app.tray_set_tooltip(kTrayId, *n > 0 ? "Velmora (" + std::to_string(*n) + ")" : "Velmora")
        .ignore();
  }
  eval_in_rail(app, "window.setBadge && window.setBadge('velmora', " + std::to_string(*n) + ")");
  if (app.get_window(kMainWindow)) {
    app.set_badge_count(*n > 0 ? std::optional<std::int64_t>(*n) : std::nullopt).ignore();
  }
  call.responder.resolve(nullptr);
}

void print_page(const shell::Invoke& call) {
  if (call.webview) call.webview->print().ignore();
  call.responder.resolve(nullptr);
}

void set_links_command(const App& app, const shell::Invoke& call) {
  const JsonValue args = parse_args(call);
  auto links = read_arg(args, call.command, "links", read_links);
  if (!links) return call.responder.reject(links.error().message);
  set_links(app, std::move(links).value());
  call.responder.resolve(nullptr);
}

void open_link_command(const App& app, const shell::Invoke& call) {
  const JsonValue args = parse_args(call);
  auto id = read_arg(args, call.command, "id", read_string);
  if (!id) return call.responder.reject(id.error().message);
  open_link_by_id(app, *id);
  call.responder.resolve(nullptr);
}

void rail_action_command(const App& app, const shell::Invoke& call) {
  const JsonValue args = parse_args(call);
  auto action = read_arg(args, call.command, "action", read_string);
  if (!action) return call.responder.reject(action.error().message);
  if (*action == "add") {
    navigate_service(app, "/links?add=1");
  } else if (*action == "manage") {
    navigate_service(app, "/links");
  }
  call.responder.resolve(nullptr);
}

}  // namespace

bool invoke_handler(const App& app, shell::Invoke& call) {
  const std::string& name = call.command;
  if (name == "notify") {
    notify(app, call);
  } else if (name == "set_unread") {
    set_unread(app, call);
  } else if (name == "print_page") {
    print_page(call);
  } else {
    // These run as tasks; the call is answered from the task.
    void (*task)(const App&, const shell::Invoke&) = nullptr;
    if (name == "set_links") {
      task = &set_links_command;
    } else if (name == "open_link") {
      task = &open_link_command;
    } else if (name == "rail_action") {
      task = &rail_action_command;
    } else {
      return false;
    }
    app.spawn([app, call, task] { task(app, call); });
  }
  return true;
}

}  // namespace velmora
