/*
 * Dispatches page commands by name and reads their arguments from the call's JSON text.
 * invoke_handler parses the argument text once into a shared Result, then takes one of three
 * paths: it runs notify and set_unread before returning, it spawns a task that owns the moved call
 * for open_link and rail_action, or for set_links it takes a ticket from begin_link_update before
 * spawning. Handlers read keys through read_arg, which turns a parse failure, a missing key or a
 * reader rejection into the rejection text. A handler that reads its arguments successfully
 * resolves with null, except set_links, whose answer is left to finish_link_update. print_page is
 * handled before any parsing.
 */
#include "src/commands.h"

#include <memory>
#include <utility>

#include "src/link_views.h"
#include "src/links.h"
#include "src/set_links.h"
#include "src/window.h"

namespace velmora {

using shell::App;

std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& message) {
  // For example, key "n", command "set_unread" and message "bad" give "invalid args `n` for
  // command `set_unread`: bad".
  return "invalid args `" + key + "` for command `" + command + "`: " + message;
}

Result<const JsonValue*> argument(const Result<JsonValue>& args, const std::string& command,
                                  const std::string& key) {
  // Text the reader refuses is reported as what it is, under the first key read.
  if (!args) return make_error(invalid_args(key, command, args.error().message));
  // Text that parsed but is not an object, such as an array, is treated as lacking every key, so
  // it gets the missing-key message.
  const JsonValue* value = args->kind == JsonValue::Kind::Object ? args->find(key) : nullptr;
  if (value == nullptr) {
    // The command name appears twice, for example "invalid args `title` for command `notify`:
    // command notify missing required key title".
    return make_error(
        invalid_args(key, command, "command " + command + " missing required key " + key));
  }
  return value;
}

namespace {

// The arguments of one call, parsed once on the main thread and shared, not
// copied, with the task that carries the command out.
using Args = std::shared_ptr<const Result<JsonValue>>;

// Reads `key` with `reader`, or gives the rejection text.
template <class Reader>
auto read_arg(const Args& args, const std::string& command, const std::string& key, Reader reader)
    -> decltype(reader(std::declval<const JsonValue&>())) {
  // The result type is whatever the reader returns, such as Result<std::string>. Failures from
  // argument already carry the invalid_args text and pass through unchanged. Reader failures are
  // wrapped with the key and command.
  auto value = argument(*args, command, key);
  if (!value) return value.error();
  auto read = reader(**value);
  if (!read) return make_error(invalid_args(key, command, read.error().message));
  return read;
}

void notify(const App& app, const shell::Invoke& call, const Args& args) {
  // The title is read before the body, so when both are bad only the title's error is reported.
  auto title = read_arg(args, call.command, "title", read_string);
  if (!title) return call.responder.reject(title.error().message);
  auto body = read_arg(args, call.command, "body", read_string);
  if (!body) return call.responder.reject(body.error().message);
  // The outcome of showing the notification is discarded. The call resolves even when showing
  // fails.
  app.notify(*title, *body).ignore();
  call.responder.resolve(nullptr);
}

void set_unread(const App& app, const shell::Invoke& call, const Args& args) {
  // read_u32 rejects negatives and anything above 4294967295, so n is never negative here.
  auto n = read_arg(args, call.command, "n", read_u32);
  if (!n) return call.responder.reject(n.error().message);
  if (app.has_tray(kTrayId)) {
    // For n = 3 the tooltip carries the count in parentheses. For 0 it is the bare name.
    app.tray_set_tooltip(kTrayId, *n > 0 ? "Velmora (" + std::to_string(*n) + ")" : "Velmora")
        .ignore();
  }
  // The service's rail badge is set whether or not a tray exists.
  set_rail_badge(app, kServiceView, *n);
  if (app.get_window(kMainWindow)) {
    // A zero count clears the badge (nullopt) rather than showing 0. The count is set only while
    // the main window exists.
    app.set_badge_count(*n > 0 ? std::optional<std::int64_t>(*n) : std::nullopt).ignore();
  }
  call.responder.resolve(nullptr);
}

void print_page(const shell::Invoke& call) {
  // The call resolves even with no webview or a failed print.
  if (call.webview) call.webview->print().ignore();
  call.responder.resolve(nullptr);
}

void set_links_command(const App& app, const shell::Invoke& call, const Args& args,
                       std::uint64_t ticket) {
  // On a bad argument the ticket is still passed to finish_link_update, with neither list nor
  // responder, because the call was already rejected here.
  auto links = read_arg(args, call.command, "links", read_links);
  if (!links) {
    call.responder.reject(links.error().message);
    finish_link_update(app, ticket, std::nullopt, std::nullopt);
    return;
  }
  // The call is not resolved here. Its responder goes to finish_link_update with the filtered
  // list.
  finish_link_update(app, ticket, keep_usable(std::move(links).value()), call.responder);
}

void open_link_command(const App& app, const shell::Invoke& call, const Args& args) {
  auto id = read_arg(args, call.command, "id", read_string);
  if (!id) return call.responder.reject(id.error().message);
  // The call resolves whether or not a link was opened.
  open_link_by_id(app, *id);
  call.responder.resolve(nullptr);
}

void rail_action_command(const App& app, const shell::Invoke& call, const Args& args) {
  auto action = read_arg(args, call.command, "action", read_string);
  if (!action) return call.responder.reject(action.error().message);
  // An unknown action is accepted and resolved without navigating.
  if (*action == "add") {
    navigate_service(app, "/links?add=1");
  } else if (*action == "manage") {
    navigate_service(app, "/links");
  }
  call.responder.resolve(nullptr);
}

}  // namespace

bool invoke_handler(const App& app, shell::Invoke& call) {
  // Returns false without touching call when the name is not one listed here.
  const std::string& name = call.command;
  if (name == "print_page") {
    print_page(call);  // reads no arguments
    return true;
  }
  // Exactly one of these, or link_update, is set by the chain below. It chooses between running
  // inline and spawning a task.
  void (*inline_body)(const App&, const shell::Invoke&, const Args&) = nullptr;
  void (*task)(const App&, const shell::Invoke&, const Args&) = nullptr;
  bool link_update = false;
  if (name == "notify") {
    inline_body = &notify;
  } else if (name == "set_unread") {
    inline_body = &set_unread;
  } else if (name == "set_links") {
    link_update = true;
  } else if (name == "open_link") {
    task = &open_link_command;
  } else if (name == "rail_action") {
    task = &rail_action_command;
  } else {
    return false;
  }
  // Parsing happens on the calling thread before any spawn. A parse error is stored in the Result
  // and only reported when a handler reads its first key.
  Args args = std::make_shared<const Result<JsonValue>>(parse_json(call.args_json));
  if (inline_body != nullptr) {
    // Inline handlers answer the call before invoke_handler returns, and call is still intact
    // afterwards.
    inline_body(app, call, args);
  } else if (link_update) {
    // Tickets follow the order of dispatch, so the call made last wins a burst.
    app.spawn([app, call = std::move(call), args = std::move(args),
               ticket = begin_link_update(app)] { set_links_command(app, call, args, ticket); });
  } else {
    // Runs as a task; the call is answered from the task. The call is moved
    // in: its texts and parsed value are never copied.
    app.spawn(
        [app, call = std::move(call), args = std::move(args), task] { task(app, call, args); });
  }
  // true means the command was taken, even if it was then rejected.
  return true;
}

}  // namespace velmora
