#include "shell/gtk/bridge.h"

#include <atomic>

#include "shell/access.h"

namespace velmora::embedded {
extern const std::uint8_t shell_bridge_js[];
extern const std::size_t shell_bridge_js_size;
}  // namespace velmora::embedded

namespace velmora::shell::gtk {

namespace {

constexpr const char* kBridgeHandler = "velmoraBridge";
constexpr const char* kBridgeKeyPlaceholder = "__VELMORA_INVOKE_KEY__";

// The page's answer channel: the reply and its JavaScript context, released
// on the main thread whichever thread drops the last copy.
struct ReplyHolder {
  Bridge* bridge = nullptr;
  std::string view;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  ReplyHolder(Bridge* b, std::string v, WebKitScriptMessageReply* r, JSCContext* c)
      : bridge(b),
        view(std::move(v)),
        reply(webkit_script_message_reply_ref(r)),
        context(c != nullptr ? JSC_CONTEXT(g_object_ref(c)) : nullptr) {}
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;

  ~ReplyHolder() {
    auto* b = bridge;
    auto* r = reply;
    auto* c = context;
    const bool done = answered;
    post_to_loop([b, v = std::move(view), r, c, done] {
      if (done) {
        webkit_script_message_reply_unref(r);
      } else {
        b->park_reply(v, r);
      }
      if (c != nullptr) g_object_unref(c);
    });
  }

  void answer(bool ok, const nlohmann::json& value) {
    answered = true;
    nlohmann::json wrapped = ok ? nlohmann::json{{"ok", true}, {"value", value}}
                                : nlohmann::json{{"ok", false}, {"error", value}};
    const std::string text = wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (context == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "the page's context is gone");
      return;
    }
    auto js = GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(context, text.c_str()));
    if (!js) {
      webkit_script_message_reply_return_error_message(reply, "the answer is not valid JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply, js.get());
  }
};

}  // namespace

std::string Bridge::script() const {
  std::string script(reinterpret_cast<const char*>(embedded::shell_bridge_js),
                     embedded::shell_bridge_js_size);
  const std::string key = nlohmann::json(invoke_key()).dump();
  if (auto at = script.find(kBridgeKeyPlaceholder); at != std::string::npos) {
    script.replace(at, std::string_view(kBridgeKeyPlaceholder).size(), key);
  }
  return script;
}

void Bridge::add_script(WebKitUserContentManager* content) const {
  const std::string source = script();
  g_autoptr(WebKitUserScript) user_script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
}

Status Bridge::register_handler(WebKitUserContentManager* content) const {
  if (webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kBridgeHandler, nullptr) == FALSE) {
    return make_error("cannot register the command bridge");
  }
  return {};
}

void Bridge::attach(const std::string& view, const std::string& window,
                    WebKitUserContentManager* content, WebKitWebView* web_view) {
  auto endpoint = std::make_unique<Endpoint>();
  endpoint->self = this;
  endpoint->view = view;
  endpoint->window = window;
  endpoint->content = content;
  endpoint->web_view = web_view;
  const std::string message_signal =
      std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content, message_signal.c_str(),
                   G_CALLBACK(on_content_manager_script_message_with_reply_received),
                   endpoint.get());
  endpoints_[view] = std::move(endpoint);
}

void Bridge::page_committed(const std::string& view) {
  if (auto it = endpoints_.find(view); it != endpoints_.end()) it->second->release_parked();
}

void Bridge::detach(const std::string& view) {
  auto it = endpoints_.find(view);
  if (it == endpoints_.end()) return;
  auto owned = std::move(it->second);
  endpoints_.erase(it);
  g_signal_handlers_disconnect_by_data(owned->content, owned.get());
  owned->release_parked();
}

void Bridge::park_reply(const std::string& view, WebKitScriptMessageReply* reply) {
  auto it = endpoints_.find(view);
  if (it == endpoints_.end()) {
    webkit_script_message_reply_unref(reply);
    return;
  }
  it->second->parked.push_back(reply);
}

bool Bridge::admits_notifications(const std::string& view, const std::string& window,
                                  const std::string& page_url) const {
  if (!core_.app()) return false;
  PageCall call;
  call.command = "plugin:notification|notify";
  call.webview = view;
  call.window = window;
  call.page_url = page_url;
  call.invoke_key = invoke_key();
  return check_access(core_.app()->context().access, call) == Access::Admitted;
}

gboolean Bridge::on_content_manager_script_message_with_reply_received(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* endpoint = static_cast<Endpoint*>(data);
  guarded("page call", [&] { endpoint->self->receive_page_call(*endpoint, value, reply); });
  return TRUE;
}

void Bridge::receive_page_call(const Endpoint& endpoint, JSCValue* value,
                               WebKitScriptMessageReply* reply) {
  if (!core_.app()) {
    webkit_script_message_reply_return_error_message(reply, "the application is not started");
    return;
  }
  GCharPtr text(jsc_value_to_json(value, 0));
  auto message = nlohmann::json::parse(text ? text.get() : "null", nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
      !message.contains("key") || !message["key"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed page call");
    return;
  }
  std::string args_text = "null";
  if (auto a = message.find("args"); a != message.end() && a->is_string())
    args_text = a->get<std::string>();

  PageCall call;
  call.command = message["cmd"].get<std::string>();
  call.webview = endpoint.view;
  call.window = endpoint.window;
  const char* uri = webkit_web_view_get_uri(endpoint.web_view);
  call.page_url = uri != nullptr ? uri : "";
  call.invoke_key = message["key"].get<std::string>();
  call.args_json = std::move(args_text);

  auto holder =
      std::make_shared<ReplyHolder>(this, endpoint.view, reply, jsc_value_get_context(value));
  Core* core = &core_;
  Responder responder([core, holder](bool ok, nlohmann::json answer) {
    core->to_main([holder, ok, answer = std::move(answer)] { holder->answer(ok, answer); });
  });
  dispatch_call(*core_.app(), std::move(call), std::move(responder));
}

}  // namespace velmora::shell::gtk
