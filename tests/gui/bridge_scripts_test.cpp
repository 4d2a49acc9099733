// The bridge's two scripts in a real WebKitGTK view: the page side in the
// page's world, the bridge's side in a world of its own with a message handler
// that the test answers, standing in for the program. The test fills the
// scripts' names itself, so it can look for them where a page could see them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/access.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/core.h"
#include "shell/page_input.h"
#include "tests/gui/webkit_harness.h"

namespace {

using nlohmann::json;
using velmora::testing::GObjectPtr;
using velmora::testing::read_text;
using velmora::testing::spin_until;
using velmora::testing::user_scripts;
using velmora::testing::WebView;

constexpr const char* kWorld = "bridge-world-under-test";
constexpr const char* kHandler = "velmoraBridge";
// Every name the scripts hold carries this, and nothing else does.
constexpr const char* kSecret = "RAHSIA";

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::string filled(const char* path) {
  std::string text = read_text(path);
  EXPECT_FALSE(text.empty()) << path;
  const std::string secret = kSecret;
  const std::pair<const char*, std::string> names[] = {
      {"__VELMORA_INVOKE_KEY__", "kunci-" + secret},
      {"__VELMORA_REQUEST_EVENT__", "panggil-" + secret},
      {"__VELMORA_ANSWER_EVENT__", "jawab-" + secret},
      {"__VELMORA_HELLO_EVENT__", "helo-" + secret},
      {"__VELMORA_READY_EVENT__", "sedia-" + secret},
  };
  for (const auto& [placeholder, name] : names) replace_all(text, placeholder, json(name).dump());
  replace_all(text, "__VELMORA_CALL_LIMIT__", std::to_string(velmora::shell::kMaxPageCallLength));
  replace_all(text, "__VELMORA_CALL_TOO_LONG__", json(velmora::shell::kPageCallTooLong).dump());
  replace_all(text, "__VELMORA_CALLS_IN_FLIGHT__",
              std::to_string(velmora::shell::kMaxPageCallsInFlight));
  replace_all(text, "__VELMORA_TEXT_IN_FLIGHT__",
              std::to_string(velmora::shell::kMaxPageCallTextInFlight));
  replace_all(text, "__VELMORA_TOO_MANY_CALLS__",
              json(velmora::shell::kTooManyPageCallsInFlight).dump());
  return text;
}

// What reached the handler, as the program would read it; "deny" is refused
// with a text, "hold" kept unanswered until `answer_held`, anything else
// answered with its arguments.
struct Handler {
  std::vector<json> calls;
  // Each with the context of its call, to answer in.
  std::vector<std::pair<WebKitScriptMessageReply*, JSCContext*>> held;

  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler() { answer_held(); }

  void answer_held() {
    for (auto [reply, context] : held) {
      g_autoptr(JSCValue) js = jsc_value_new_from_json(context, R"({"ok":true,"value":null})");
      webkit_script_message_reply_return_value(reply, js);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    held.clear();
  }

  static gboolean on_content_manager_script_message_with_reply_received(
      WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Handler*>(data);
    g_autofree char* text = jsc_value_to_json(value, 0);
    json call = json::parse(text != nullptr ? text : "null", nullptr, false);
    json answer = {{"ok", true}, {"value", nullptr}};
    if (call.is_object() && call.value("cmd", "") == "hold") {
      if (call.contains("args") && call["args"].is_string()) {
        call["args"] = call["args"].get<std::string>().size();
      }
      self->calls.push_back(std::move(call));
      self->held.emplace_back(webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
      return TRUE;
    }
    if (call.is_object() && call.value("cmd", "") == "deny") {
      answer = {{"ok", false}, {"error", "tolak"}};
    } else if (call.is_object() && call.contains("args") && call["args"].is_string()) {
      answer["value"] = json::parse(call["args"].get<std::string>(), nullptr, false);
      // Keep only what the checks need of a long call.
      call["args"] = call["args"].get<std::string>().size();
    }
    self->calls.push_back(std::move(call));
    const std::string answer_text = answer.dump();
    g_autoptr(JSCValue) js =
        jsc_value_new_from_json(jsc_value_get_context(value), answer_text.c_str());
    webkit_script_message_reply_return_value(reply, js);
    return TRUE;
  }
};

class BridgeScripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr))
        << "no display: run under tests/gui/with-display.sh";
    context_.reset(webkit_web_context_new());
    page_side_ = filled(VELMORA_BRIDGE_PAGE_JS);
    world_side_ = filled(VELMORA_BRIDGE_WORLD_JS);
  }
  static void TearDownTestSuite() { context_.reset(); }

  void TearDown() override {
    view_.reset();
    if (content_) g_signal_handlers_disconnect_by_data(content_.get(), &handler_);
  }

  // A view whose documents start with `page_scripts` in the page's world and,
  // when `world_script` is set, the bridge's side in its world.
  void open(const std::vector<std::string>& page_scripts, bool world_script) {
    content_ = user_scripts(page_scripts, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    if (world_script) {
      g_autoptr(WebKitUserScript) script = webkit_user_script_new_for_world(
          world_side_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_.get(), script);
    }
    ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler_with_reply(
        content_.get(), kHandler, kWorld));
    g_signal_connect(
        content_.get(), (std::string("script-message-with-reply-received::") + kHandler).c_str(),
        G_CALLBACK(Handler::on_content_manager_script_message_with_reply_received), &handler_);
    view_ = std::make_unique<WebView>(context_.get(), content_.get(), 400, 300);
    ASSERT_TRUE(view_->wait_for_load([&] {
      webkit_web_view_load_html(view_->get(), "<!doctype html><title>ujian</title><p>ujian</p>",
                                "http://127.0.0.1/");
    }));
  }

  // Runs `script` in `world` (the page's when null) and waits for it.
  void run_in(const std::string& script, const char* world) {
    struct Run {
      bool done = false;
      std::string error;
    } run;
    webkit_web_view_evaluate_javascript(
        view_->get(), script.c_str(), -1, world, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<Run*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) {
            r->error = error->message;
            g_error_free(error);
          }
          r->done = true;
        },
        &run);
    ASSERT_TRUE(spin_until([&] { return run.done; }));
    EXPECT_EQ(run.error, "") << script.substr(0, 80);
  }
  // What the program runs in the bridge's world when a document has committed.
  void commit() { run_in("window.__velmoraBridge.commit(1); true", kWorld); }

  inline static GObjectPtr<WebKitWebContext> context_;
  inline static std::string page_side_;
  inline static std::string world_side_;
  GObjectPtr<WebKitUserContentManager> content_;
  std::unique_ptr<WebView> view_;
  Handler handler_;
};

// A call made at once by a script that starts right after the page side.
constexpr const char* kEarlyCall =
    "window.__early = 'waiting';"
    "window.__SHELL_BRIDGE__.invoke('echo', {n: 1}).then("
    "  v => { window.__early = 'ok ' + JSON.stringify(v); },"
    "  e => { window.__early = 'refused ' + e; });";

// Either side may start first: a call made before the bridge's world listens
// waits for it, and a call made after waits for nothing.
TEST_F(BridgeScripts, CallsMadeBeforeTheBridgesWorldListensAreAnswered) {
  struct Order {
    const char* name;
    bool page_side_first;
  } orders[] = {{"page side first", true}, {"bridge's world first", false}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    handler_.calls.clear();
    if (order.page_side_first) {
      ASSERT_NO_FATAL_FAILURE(open({page_side_, kEarlyCall}, false));
      EXPECT_EQ(view_->evaluate("window.__early"), "waiting");
      run_in(world_side_ + "; true", kWorld);
    } else {
      ASSERT_NO_FATAL_FAILURE(open({}, true));
      run_in(page_side_ + ";" + kEarlyCall + "; true", nullptr);
    }
    // The bridge's world holds the call until the document has its serial.
    EXPECT_EQ(view_->evaluate("window.__early"), "waiting");
    commit();
    EXPECT_TRUE(spin_until([&] { return view_->evaluate("window.__early") != "waiting"; }));
    EXPECT_EQ(view_->evaluate("window.__early"), R"(ok {"n":1})");
    ASSERT_EQ(handler_.calls.size(), 1U);
    EXPECT_EQ(handler_.calls[0].value("cmd", ""), "echo");
    EXPECT_EQ(handler_.calls[0].value("doc", 0), 1);
    EXPECT_EQ(handler_.calls[0].value("key", ""), std::string("kunci-") + kSecret);
    // Later calls go at once.
    EXPECT_EQ(view_->call("return await window.__SHELL_BRIDGE__.invoke('echo', [2]);"),
              json::array({2}));
  }
}

// A page that replaces built-ins after the page side has started: what it puts
// in their place sees the page's own calls, answers and promises, never the
// names of the events or the key; and the calls are still answered.
TEST_F(BridgeScripts, BuiltInsAPageReplacesNeverSeeTheBridgesNames) {
  ASSERT_NO_FATAL_FAILURE(open({page_side_}, true));
  commit();
  const json result = view_->call(R"js(
    const apply = Reflect.apply, construct = Reflect.construct, define = Object.defineProperty;
    const describe = Object.getOwnPropertyDescriptor, keys = Object.keys;
    const create = Object.create, assign = Object.assign;
    // Descriptors without a prototype: the getters below sit on Object.prototype.
    const bare = d => assign(create(null), d);
    const OrigEvent = Event, typeOf = describe(Event.prototype, 'type').get;
    const seen = [];
    function text(x) {
      if (typeof x === 'string') return x;
      let out = '';
      try { if (x instanceof OrigEvent) out += apply(typeOf, x, []) + ' '; } catch (e) {}
      try { for (const k of keys(x)) if (typeof x[k] === 'string') out += k + '=' + x[k] + ' '; } catch (e) {}
      return out;
    }
    function note(what, self, args) {
      let line = what + ': ' + text(self);
      for (let i = 0; i < args.length; i++) line += ' | ' + text(args[i]);
      seen[seen.length] = line;
    }
    const undo = [];
    function swap(owner, name, make) {
      const old = describe(owner, name);
      undo[undo.length] = () => old ? define(owner, name, bare(old)) : delete owner[name];
      define(owner, name, bare(make(old)));
    }
    function method(owner, name) {
      swap(owner, name, old => ({configurable: true, writable: true, value: function () {
        note(name, this, arguments);
        return new.target ? construct(old.value, arguments) : apply(old.value, this, arguments);
      }}));
    }
    function getter(owner, name) {
      swap(owner, name, old => ({configurable: true, get() {
        note('get ' + name, this, []);
        return old && old.get ? apply(old.get, this, []) : undefined;
      }, set(v) { note('set ' + name, this, [v]); }}));
    }
    const then = Promise.prototype.then;
    method(Function.prototype, 'call');
    method(Function.prototype, 'apply');
    method(Function.prototype, 'bind');
    method(window, 'String');
    method(window, 'Promise');
    method(window, 'CustomEvent');
    method(Promise.prototype, 'then');
    method(JSON, 'stringify');
    method(JSON, 'parse');
    method(Object, 'create');
    method(EventTarget.prototype, 'dispatchEvent');
    method(EventTarget.prototype, 'addEventListener');
    getter(CustomEvent.prototype, 'detail');
    getter(Event.prototype, 'type');
    for (const name of ['detail', 'cancelable', 'bubbles', 'composed', 'id', 'ok', 'value',
                        'error', 'then', 'text', 'resolve', 'reject', 'length']) {
      getter(Object.prototype, name);
    }
    const settle = p => new Promise(done => apply(then, p,
        [v => done({ok: v}), e => done({refused: e})]));
    const answers = [settle(window.__SHELL_BRIDGE__.invoke('echo', {n: 3, s: 'ü'})),
                     settle(window.__SHELL_BRIDGE__.invoke('deny', {}))];
    const out = [];
    for (const a of answers) out[out.length] = await a;
    for (let i = undo.length - 1; i >= 0; i--) undo[i]();
    return {answers: out, seen: seen};
  )js");
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["answers"],
            json::array({{{"ok", {{"n", 3}, {"s", "ü"}}}}, {{"refused", "tolak"}}}));
  for (const auto& line : result["seen"]) {
    EXPECT_EQ(line.get<std::string>().find(kSecret), std::string::npos) << line;
  }
  EXPECT_EQ(handler_.calls.size(), 2U);
}

// The bridge's world refuses a call longer than the bound before posting it:
// its text never reaches the handler. One at the bound passes whole.
TEST_F(BridgeScripts, CallsLongerThanTheBoundNeverLeaveThePage) {
  ASSERT_NO_FATAL_FAILURE(open({page_side_}, true));
  commit();
  const std::size_t limit = velmora::shell::kMaxPageCallLength;
  // 'echo' and a JSON string: the name, the text and its two quotes.
  struct Case {
    std::size_t length;  // of the whole call: name and arguments
    bool passes;
  } cases[] = {{limit - 1, true}, {limit, true}, {limit + 1, false}, {64 * limit, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    handler_.calls.clear();
    const std::size_t chars = c.length - 4 - 2;
    const json answer =
        view_->call("try { const v = await window.__SHELL_BRIDGE__.invoke('echo', 'x'.repeat(" +
                    std::to_string(chars) +
                    ")); return 'ok ' + v.length; } catch (e) { return 'refused ' + e; }");
    if (c.passes) {
      EXPECT_EQ(answer, "ok " + std::to_string(chars));
      ASSERT_EQ(handler_.calls.size(), 1U);
      EXPECT_EQ(handler_.calls[0]["args"], chars + 2);
    } else {
      EXPECT_EQ(answer, std::string("refused ") + velmora::shell::kPageCallTooLong);
      EXPECT_TRUE(handler_.calls.empty()) << "the long call was posted";
    }
  }
  // A long name counts as well.
  handler_.calls.clear();
  EXPECT_EQ(
      view_->call("try { await window.__SHELL_BRIDGE__.invoke('n'.repeat(" + std::to_string(limit) +
                  "), {}); return 'ok'; }"
                  " catch (e) { return 'refused ' + e; }"),
      std::string("refused ") + velmora::shell::kPageCallTooLong);
  EXPECT_TRUE(handler_.calls.empty());
}

// What one document has in flight is bounded by count and by length: a call
// beyond either bound is refused at once in the bridge's world and never
// posted; once the calls in flight are answered, calls pass again.
TEST_F(BridgeScripts, CallsBeyondTheBoundsInFlightAreRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(open({page_side_}, true));
  commit();
  const std::size_t limit = velmora::shell::kMaxPageCallLength;
  const std::string too_many = std::string("refused ") + velmora::shell::kTooManyPageCallsInFlight;
  struct Case {
    const char* name;
    std::size_t calls;  // held in flight at once
    std::string args;   // JavaScript, of a held call
  } cases[] = {
      {"count", velmora::shell::kMaxPageCallsInFlight, "{}"},
      // 'hold' and a JSON string: each call exactly at the length bound.
      {"length", velmora::shell::kMaxPageCallTextInFlight / limit,
       "'x'.repeat(" + std::to_string(limit - 4 - 2) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.calls.clear();
    const json over = view_->call(
        "const settle = p => p.then(() => 'ok', e => 'refused ' + e);"
        "const invoke = window.__SHELL_BRIDGE__.invoke;"
        "window.__held = [];"
        "for (let i = 0; i < " +
        std::to_string(c.calls) +
        "; i++)"
        "  window.__held.push(settle(invoke('hold', " +
        c.args +
        ")));"
        "return [await settle(invoke('hold', " +
        c.args + ")), await settle(invoke('echo', 1))];");
    EXPECT_EQ(over, json::array({too_many, too_many}));
    ASSERT_TRUE(spin_until([&] { return handler_.held.size() >= c.calls; }));
    EXPECT_EQ(handler_.calls.size(), c.calls) << "a call beyond the bound was posted";
    handler_.answer_held();
    EXPECT_EQ(
        view_->call("return (await Promise.all(window.__held)).filter(r => r === 'ok').length;"),
        c.calls);
    EXPECT_EQ(view_->call("return await window.__SHELL_BRIDGE__.invoke('echo', " + c.args +
                          ").then(() => 'ok', e => 'refused ' + e);"),
              "ok");
  }
}

// The program's side against a web process that is not itself: calls posted
// straight to the handler, past the bridge's world and its bounds. On arrival
// a view may have at most twice what one document may send in flight, by count
// and by length; beyond that a call is refused at once, and once the calls in
// flight are answered, calls pass again.
TEST_F(BridgeScripts, TheProgramBoundsWhatAViewHasInFlight) {
  namespace gtk = velmora::shell::gtk;
  namespace shell = velmora::shell;
  int argc = 1;
  static char arg0[] = "velmora_bridge_scripts_tests";
  static char* args[] = {arg0, nullptr};
  char** argv = args;
  gtk::Core core(argc, argv);
  // Calls of "hold" wait until the test answers them.
  std::vector<shell::Responder> held;
  auto app = std::make_shared<shell::AppCore>();
  app->invoke_handler = [&](const shell::App&, shell::Invoke& call) {
    if (call.command != "hold") return false;
    held.push_back(call.responder);
    return true;
  };
  core.remember(shell::App(app));
  auto bridge = std::make_unique<gtk::Bridge>(core);
  content_.reset(webkit_user_content_manager_new());
  ASSERT_TRUE(bridge->add_to(content_.get(), "view", "main").ok());
  view_ = std::make_unique<WebView>(context_.get(), content_.get(), 400, 300);
  bridge->attach("view", "main", content_.get(), view_->get());
  ASSERT_TRUE(view_->wait_for_load([&] {
    webkit_web_view_load_html(view_->get(), "<!doctype html><title>ujian</title>",
                              "http://127.0.0.1/");
  }));
  // Judged as the program's own page, which a table without a manifest admits.
  bridge->page_committed("view", shell::local_page_url("index.html"));

  const std::size_t limit = shell::kMaxPageCallLength;
  struct Case {
    const char* name;
    std::size_t fit;   // calls that may be in flight at once
    std::string args;  // JavaScript: the argument text of each
  } cases[] = {
      {"count", gtk::Bridge::kMaxViewCallsInFlight, "'{}'"},
      // 'hold' and the text: each call exactly at the length bound.
      {"length", gtk::Bridge::kMaxViewTextInFlight / limit,
       "'x'.repeat(" + std::to_string(limit - 4) + ")"},
  };
  // Posts `n` calls from the bridge's world; the outcomes land on the document.
  const std::string key = json(shell::invoke_key()).dump();
  // Posts `n` copies of `message` (JavaScript, with `serial` the document's)
  // from the bridge's world; the outcomes land on the document.
  const auto post_message = [&](std::size_t n, const std::string& message) {
    run_in(
        "(() => {"
        "  const post = window.webkit.messageHandlers.velmoraBridge;"
        "  const out = {ok: 0, refused: {}};"
        "  const show = () => { document.documentElement.dataset.out = JSON.stringify(out); };"
        "  const serial = window.__velmoraSerial;"
        "  const message = " +
            message +
            ";"
            "  for (let i = 0; i < " +
            std::to_string(n) +
            "; i++) {"
            "    post.postMessage(message).then(() => { out.ok++; show(); },"
            "      e => { const m = String(e && e.message ? e.message : e);"
            "             out.refused[m] = (out.refused[m] || 0) + 1; show(); });"
            "  }"
            "})(); true",
        bridge->world().c_str());
  };
  const auto post = [&](std::size_t n, const std::string& args_text) {
    post_message(n, "{cmd: 'hold', args: " + args_text + ", key: " + key + ", doc: serial}");
  };
  const auto outcome = [&] {
    const json text = view_->evaluate("document.documentElement.dataset.out || '{}'");
    return json::parse(text.is_string() ? text.get<std::string>() : "{}", nullptr, false);
  };
  const auto answer_held = [&] {
    for (const auto& responder : held) responder.resolve(nullptr);
    held.clear();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_->evaluate("delete document.documentElement.dataset.out, 0");
    post(c.fit + 3, c.args);
    ASSERT_TRUE(spin_until([&] {
      return outcome()
                     .value("refused", json::object())
                     .value(shell::kTooManyPageCallsInFlight, 0) == 3 &&
             held.size() == c.fit;
    })) << outcome().dump()
        << " with " << held.size() << " held";
    answer_held();
    ASSERT_TRUE(spin_until([&] { return outcome().value("ok", 0) == static_cast<int>(c.fit); }))
        << outcome().dump();
    // Room again.
    view_->evaluate("delete document.documentElement.dataset.out, 0");
    post(1, c.args);
    ASSERT_TRUE(spin_until([&] { return held.size() == 1; })) << outcome().dump();
    answer_held();
    ASSERT_TRUE(spin_until([&] { return outcome().value("ok", 0) == 1; })) << outcome().dump();
  }
  // The message is read from its value as from its JSON text: what is not a
  // call is refused, and so is a call over the length bound.
  struct Refusal {
    std::string message;
    std::string error;
  } refusals[] = {
      {"{args: '{}', key: " + key + ", doc: serial}", "malformed page call"},
      {"{cmd: 'hold', args: '{}', doc: serial}", "malformed page call"},
      {"{cmd: 7, args: '{}', key: " + key + ", doc: serial}", "malformed page call"},
      {"[1, 2]", "malformed page call"},
      {"{cmd: 'hold', args: 'x'.repeat(" + std::to_string(limit - 3) + "), key: " + key +
           ", doc: serial}",
       shell::kPageCallTooLong},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message.substr(0, 80));
    view_->evaluate("delete document.documentElement.dataset.out, 0");
    post_message(1, r.message);
    ASSERT_TRUE(spin_until([&] {
      return outcome().value("refused", json::object()).value(r.error, 0) == 1;
    })) << outcome().dump();
    EXPECT_TRUE(held.empty());
  }
  bridge->detach("view");
  view_.reset();
  // What the bridge left on the loop refers to it.
  velmora::testing::spin_for(200);
}

}  // namespace
