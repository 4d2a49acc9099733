/*
 * Links the JavaScript of each web view page to the command layer. For each allowed view, Bridge
 * injects two document-start scripts, one in a script world whose name, like the event names, is
 * random per Bridge. It also registers a reply-capable message handler in that world. attach makes
 * an Endpoint per view. receive_page_call checks only lengths and calls in flight, then queues the
 * call, and an idle source reads the queue in bounded turns. read_call parses each call and hands
 * it to receive_page_message with a Responder. The Responder's answer is carried to the main
 * thread and returned through a ReplyHolder. Load and commit notices keep each endpoint's document
 * serial current. Unanswered replies are parked and let go on the next commit or on detach.
 */
#include "shell/gtk/bridge.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>

namespace velmora::embedded {
// The embedded scripts are read with their sizes, so no terminating NUL is needed.
extern const std::uint8_t shell_bridge_js[];
extern const std::size_t shell_bridge_js_size;
extern const std::uint8_t shell_bridge_world_js[];
extern const std::size_t shell_bridge_world_js_size;
}  // namespace velmora::embedded

namespace velmora::shell::gtk {

namespace {

// The same name serves as the handler registered in add_to and as the detail of the signal
// connected in attach; the two must match.
constexpr const char* kBridgeHandler = "velmoraBridge";

std::string random_hex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  // Draws one of the 16 hex digits per character, so random_hex(16) yields 16 characters.
  for (std::size_t i = 0; i < n; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  // The search resumes just after the inserted text, so a replacement that contains `what` is not
  // replaced again.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The length of the text under `name` in a posted call, as the page's script
// counted it; 0 when there is no such text. Read without copying the text.
std::size_t text_length(JSCValue* call, const char* name) {
  // The property getter returns a new reference, which adopt takes over.
  auto text = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(call, name));
  if (!text || !jsc_value_is_string(text.get())) return 0;
  auto length = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(text.get(), "length"));
  if (!length || !jsc_value_is_number(length.get())) return 0;
  const double n = jsc_value_to_double(length.get());
  // A NaN or negative length fails n > 0 and reads as 0; a fractional one is truncated.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The text under `name` in a posted call, or nothing when it is not a text.
// With `only_length`, a text of any other length is read as empty, uncopied.
std::optional<std::string> text_of(JSCValue* call, const char* name,
                                   std::optional<std::size_t> only_length = std::nullopt) {
  auto text = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(call, name));
  if (!text || !jsc_value_is_string(text.get())) return std::nullopt;
  // Returns an empty text rather than nothing, so the call still parses and only its key fails; a
  // megabyte-long key is never copied when the launch key has, say, 32 characters.
  if (only_length && text_length(call, name) != *only_length) return std::string();
  GCharPtr utf8(jsc_value_to_string(text.get()));
  if (!utf8) return std::nullopt;
  return std::string(utf8.get());
}

// A posted call read straight from its value, as parse_page_message reads its
// JSON text, without writing the whole of it out as JSON first.
Result<PageMessage> read_page_message(JSCValue* call) {
  const auto malformed = [] { return make_error("malformed page call"); };
  // Arrays are objects to JavaScript and are refused here as well.
  if (jsc_value_is_object(call) == FALSE || jsc_value_is_array(call) != FALSE) return malformed();
  auto command = text_of(call, "cmd");
  // A key of another length cannot be this launch's: it is not copied.
  auto key = text_of(call, "key", invoke_key().size());
  if (!command || !key) return malformed();
  // Without args the arguments are the JSON text null, and the document stays unset.
  PageMessage out{std::move(*command), std::move(*key), "null", std::nullopt};
  // A non-text args leaves that default in place.
  if (auto args = text_of(call, "args")) out.args_json = std::move(*args);
  auto doc = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(call, "doc"));
  if (doc && jsc_value_is_number(doc.get()) != FALSE) {
    // A whole number that JavaScript holds exactly.
    const double n = jsc_value_to_double(doc.get());
    // 2^53 − 1 is the largest whole number a double holds exactly. 3.0 is kept, while 2.5, −1 and
    // NaN fail a test and leave the document unset.
    if (n >= 0 && n <= 9007199254740991.0 && std::floor(n) == n) {
      out.document = static_cast<std::uint64_t>(n);
    }
  }
  return out;
}

// The page's answer channel: the reply and its JavaScript context, released
// on the main thread whichever thread drops the last copy. The call's place in
// its view's calls in flight is given back once it is answered, or when it is
// dropped unanswered.
struct ReplyHolder {
  // Raw pointer: the destructor's posted task calls back into this Bridge.
  Bridge* bridge = nullptr;
  std::string view;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  // The view's limit on calls in flight; the length below is what was taken from it.
  std::shared_ptr<CallsInFlight> flight;  // main thread only
  std::size_t length = 0;
  // Atomic because the last copy, and with it the destructor, may go on any thread.
  std::atomic<bool> answered{false};

  ReplyHolder(Bridge* b, std::string v, WebKitScriptMessageReply* r, JSCContext* c,
              std::shared_ptr<CallsInFlight> f, std::size_t n)
      : bridge(b),
        view(std::move(v)),
        reply(webkit_script_message_reply_ref(r)),
        context(c != nullptr ? JSC_CONTEXT(g_object_ref(c)) : nullptr),
        flight(std::move(f)),
        length(n) {}
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;

  // Every field is moved into a task on the main loop, where the WebKit objects are released. An
  // answered reply is unreffed. An unanswered one is parked on its view, so the page's promise
  // stays pending until the next commit or detach.
  ~ReplyHolder() {
    auto* b = bridge;
    auto* r = reply;
    auto* c = context;
    const bool done = answered;
    post_to_loop([b, v = std::move(view), r, c, done, f = std::move(flight), n = length] {
      if (done) {
        webkit_script_message_reply_unref(r);
      } else {
        b->park_reply(v, r);
      }
      if (c != nullptr) g_object_unref(c);
      // After settled() the flight pointer is null, so an answered call does not give its place
      // back twice.
      if (f) f->give_back(n);
    });
  }

  // Main thread, both.
  void refuse(const char* message) {
    // The place in flight is returned first, even if the reply then fails for lack of a context.
    settled();
    webkit_script_message_reply_return_error_message(reply, message);
  }
  void answer(bool ok, const nlohmann::json& value) {
    settled();
    // resolve(42) arrives as {"ok":true,"value":42}; reject("x") arrives as
    // {"ok":false,"error":"x"}.
    nlohmann::json wrapped = ok ? nlohmann::json{{"ok", true}, {"value", value}}
                                : nlohmann::json{{"ok", false}, {"error", value}};
    // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
    const std::string text = wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (context == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "the page's context is gone");
      return;
    }
    // Parsed in the page's own context so the page receives a native value.
    auto js = GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(context, text.c_str()));
    if (!js) {
      webkit_script_message_reply_return_error_message(reply, "the answer is not valid JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply, js.get());
  }

 private:
  void settled() {
    // Marks the reply so the destructor unrefs it instead of parking it.
    answered = true;
    if (flight) flight->give_back(length);
    flight.reset();
  }
};

}  // namespace

void add_document_start_script(WebKitUserContentManager* content, const std::string& source,
                               WebKitUserContentInjectedFrames frames, const char* world) {
  // With no world the script runs in the page's normal world; with one it runs in that separate
  // script world.
  g_autoptr(WebKitUserScript) script =
      world == nullptr
          ? webkit_user_script_new(source.c_str(), frames,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source.c_str(), frames,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
}

// The world and event names differ for each Bridge and are spliced into the scripts by script().
Bridge::Bridge(Core& core)
    : core_(core),
      world_("velmora-bridge-" + random_hex(16)),
      request_event_("velmora-call-" + random_hex(16)),
      answer_event_("velmora-answer-" + random_hex(16)),
      hello_event_("velmora-hello-" + random_hex(16)),
      ready_event_("velmora-ready-" + random_hex(16)) {}

Bridge::~Bridge() {
  // Removes the idle source so on_turn never runs on a destroyed Bridge.
  if (reading_ != 0) g_source_remove(reading_);
}

std::string Bridge::script(const unsigned char* data, std::size_t size) const {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Texts are spliced in as JSON string literals, so they arrive quoted and escaped. The numbers
  // below arrive as plain decimals.
  replace_all(text, "__VELMORA_INVOKE_KEY__", nlohmann::json(invoke_key()).dump());
  replace_all(text, "__VELMORA_REQUEST_EVENT__", nlohmann::json(request_event_).dump());
  replace_all(text, "__VELMORA_ANSWER_EVENT__", nlohmann::json(answer_event_).dump());
  replace_all(text, "__VELMORA_HELLO_EVENT__", nlohmann::json(hello_event_).dump());
  replace_all(text, "__VELMORA_READY_EVENT__", nlohmann::json(ready_event_).dump());
  replace_all(text, "__VELMORA_CALL_LIMIT__", std::to_string(kMaxPageCallLength));
  replace_all(text, "__VELMORA_CALL_TOO_LONG__", nlohmann::json(kPageCallTooLong).dump());
  replace_all(text, "__VELMORA_CALLS_IN_FLIGHT__", std::to_string(kMaxPageCallsInFlight));
  replace_all(text, "__VELMORA_TEXT_IN_FLIGHT__", std::to_string(kMaxPageCallTextInFlight));
  replace_all(text, "__VELMORA_TOO_MANY_CALLS__", nlohmann::json(kTooManyPageCallsInFlight).dump());
  return text;
}

Status Bridge::add_to(WebKitUserContentManager* content, const std::string& view,
                      const std::string& window) const {
  const auto& app = core_.app();
  // An unstarted app, or a view the access table does not let call, gets no scripts and no
  // handler; that is a success.
  if (!app || !view_may_call(app->context().access, view, window)) return {};
  add_document_start_script(content,
                            script(embedded::shell_bridge_js, embedded::shell_bridge_js_size),
                            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  add_document_start_script(
      content, script(embedded::shell_bridge_world_js, embedded::shell_bridge_world_js_size),
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, world_.c_str());
  // The handler is registered only in the bridge's world, so scripts in the page's normal world
  // cannot post to it directly.
  if (webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kBridgeHandler, world_.c_str()) == FALSE) {
    return make_error("cannot register the command bridge");
  }
  return {};
}

void Bridge::attach(const std::string& view, const std::string& window,
                    WebKitUserContentManager* content, WebKitWebView* web_view) {
  auto endpoint = std::make_unique<Endpoint>();
  endpoint->self = this;
  // A fresh id lets read_call tell calls of a replaced endpoint of the same view from calls of the
  // current one.
  endpoint->id = ++next_endpoint_;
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

void Bridge::load_started(const std::string& view) {
  if (auto it = endpoints_.find(view); it != endpoints_.end()) it->second->document.load_started();
}

void Bridge::load_failed(const std::string& view) {
  if (auto it = endpoints_.find(view); it != endpoints_.end()) {
    it->second->document.load_abandoned();
  }
}

void Bridge::page_committed(const std::string& view, const std::string& uri) {
  auto it = endpoints_.find(view);
  if (it == endpoints_.end()) return;
  Endpoint& endpoint = *it->second;
  // Replies parked for the previous document are released before the new serial is taken.
  endpoint.release_parked();
  const std::uint64_t serial = endpoint.document.committed(uri);
  // Only the committed document, in the bridge's world, learns its serial;
  // what an earlier document of the view still sends names an older one.
  const std::string deliver = "window.__velmoraSerial = " + std::to_string(serial) +
                              "; if (window.__velmoraBridge) window.__velmoraBridge.commit(" +
                              std::to_string(serial) + ");";
  // Evaluated in the bridge's world with no callback; the result is not awaited.
  webkit_web_view_evaluate_javascript(endpoint.web_view, deliver.c_str(),
                                      static_cast<gssize>(deliver.size()), world_.c_str(), nullptr,
                                      nullptr, nullptr, nullptr);
}

void Bridge::detach(const std::string& view) {
  auto it = endpoints_.find(view);
  if (it == endpoints_.end()) return;
  // Held until the end of detach so the disconnect below can still reach its content manager and
  // pointer.
  auto owned = std::move(it->second);
  endpoints_.erase(it);
  // After this no message can reach the endpoint being destroyed.
  g_signal_handlers_disconnect_by_data(owned->content, owned.get());
  owned->release_parked();
  // Queued calls of this endpoint are dropped by id, since a later endpoint may reuse the view
  // label.
  std::erase_if(received_, [&](const Received& call) { return call.endpoint == owned->id; });
}

void Bridge::park_reply(const std::string& view, WebKitScriptMessageReply* reply) {
  auto it = endpoints_.find(view);
  if (it == endpoints_.end()) {
    // With the view gone there is nothing to park on, so the reference is let go at once.
    webkit_script_message_reply_unref(reply);
    return;
  }
  it->second->parked.push_back(reply);
}

bool Bridge::admits_notifications(const std::string& view) const {
  const auto& app = core_.app();
  auto it = endpoints_.find(view);
  if (!app || it == endpoints_.end()) return false;
  const Endpoint& endpoint = *it->second;
  const std::string address = endpoint.document.address_for(endpoint.document.serial());
  // A document without an address is refused before the access table is consulted.
  return !address.empty() && admits(app->context().access, "plugin:notification|notify", view,
                                    endpoint.window, address);
}

gboolean Bridge::on_content_manager_script_message_with_reply_received(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* endpoint = static_cast<Endpoint*>(data);
  guarded("page call", [&] { endpoint->self->receive_page_call(*endpoint, value, reply); });
  // TRUE tells WebKit the message is handled and its reply will be given, even when an error reply
  // was already sent.
  return TRUE;
}

void Bridge::receive_page_call(Endpoint& endpoint, JSCValue* value,
                               WebKitScriptMessageReply* reply) {
  if (!core_.app()) {
    webkit_script_message_reply_return_error_message(reply, "the application is not started");
    return;
  }
  // Only lengths are looked at here, which costs nothing however long the
  // call. The bridge's world lets no longer call through, nor more than the
  // document may have in flight; what a page process sends on its own is
  // refused here, before its text is copied or read.
  const std::size_t length = jsc_value_is_object(value) != FALSE
                                 ? text_length(value, "cmd") + text_length(value, "args")
                                 : 0;
  if (length > kMaxPageCallLength) {
    webkit_script_message_reply_return_error_message(reply, kPageCallTooLong);
    return;
  }
  // The place taken here is given back by the ReplyHolder, once answered or when dropped.
  if (!endpoint.flight->take(length)) {
    webkit_script_message_reply_return_error_message(reply, kTooManyPageCallsInFlight);
    return;
  }
  received_.push_back(Received{endpoint.id,
                               endpoint.view,
                               endpoint.document,
                               GObjectPtr<JSCValue>::ref(value),
                               {webkit_script_message_reply_ref(reply), {}},
                               length});
  // Only one idle source at a time; on_turn clears reading_ when the queue is empty.
  if (reading_ == 0) reading_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_turn, this, nullptr);
}

gboolean Bridge::on_turn(gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  return guarded_value<gboolean>("page call", [&]() -> gboolean {
    self->read_received();
    // The source stays installed while calls remain, reading one more turn per loop iteration.
    if (!self->received_.empty()) return G_SOURCE_CONTINUE;
    self->reading_ = 0;
    return G_SOURCE_REMOVE;
  });
}

void Bridge::read_received() {
  // Other sources of the loop (the bus, signals, drawing) get their turn
  // between two turns here.
  std::size_t read = 0;
  while (!received_.empty() && read < kTurnLength) {
    Received call = std::move(received_.front());
    received_.pop_front();
    // Each call counts at least kTurnCallLength, so many tiny calls still end a turn. A single
    // call longer than kTurnLength is read on its own, since the budget is checked before reading.
    read += std::max(call.length, kTurnCallLength);
    read_call(call);
  }
}

void Bridge::read_call(Received& call) {
  auto it = endpoints_.find(call.view);
  const auto& app = core_.app();
  // Calls for a detached view, a replaced endpoint or a stopped app are dropped unanswered.
  if (it == endpoints_.end() || it->second->id != call.endpoint || !app) return;
  Endpoint& endpoint = *it->second;
  // The holder gives the call's place in flight back.
  auto holder = std::make_shared<ReplyHolder>(this, endpoint.view, call.reply.get(),
                                              jsc_value_get_context(call.value.get()),
                                              endpoint.flight, call.length);
  // The holder took its own reference to the reply, so the queued call's one is dropped.
  call.reply.reset();
  Core* core = &core_;
  // The Responder may be answered from any thread; the answer is moved to the main thread, and the
  // holder lives until the last copy of this callback is gone.
  Responder responder([core, holder](bool ok, nlohmann::json answer) {
    core->to_main([holder, ok, answer = std::move(answer)] { holder->answer(ok, answer); });
  });
  auto message = read_page_message(call.value.get());
  // Released once parsed; the text was copied out by read_page_message.
  call.value.reset();
  const auto access =
      message ? receive_page_message(*app, Sender{endpoint.view, endpoint.window}, call.document,
                                     std::move(message).value(), responder)
              : Result<Access>(message.error());
  if (!access) {
    // Malformed calls and calls the command layer refuses get the error text as a rejected reply.
    holder->refuse(access.error().message.c_str());
    return;
  }
  if (*access == Access::Dropped) {
    // No answer, as for any call without this launch's key; but a document
    // keeps only a few such calls waiting, and is reported once.
    const auto wrong = endpoint.document.wrong_key();
    if (wrong.report) {
      std::fputs(kWrongKeyReport, stderr);
      std::fputc('\n', stderr);
    }
    // When the document may keep it waiting, nothing is answered: the Responder and its holder go
    // unanswered, so the reply is parked until the next commit or detach. Past that number the
    // call is rejected instead.
    if (!wrong.park) responder.reject(kTooManyWrongKeys);
  }
}

}  // namespace velmora::shell::gtk
