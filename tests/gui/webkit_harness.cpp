/*
 * Drives a real WebKitGTK view from tests by pumping the default GLib main context until a
 * condition holds or a deadline passes. Signal handlers write load progress into the view's
 * LoadState, which wait_for_load resets before acting and then polls. Script runs allocate an
 * Evaluation on the heap, hand it to WebKit's async call and spin until the callback marks it
 * done; on timeout the callback takes over ownership and frees it when it finally runs. Helpers
 * also build user-script content managers and a loopback soup server for pages to load from.
 */
#include "tests/gui/webkit_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace velmora::testing {

using nlohmann::json;

bool spin_until(const std::function<bool()>& done, int timeout_ms) {
  // The monotonic clock counts microseconds, so the default 60000 ms adds 60,000,000.
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    // Without blocking, iteration returns false when nothing was ready; sleeping 1 ms then avoids
    // a busy loop while still rechecking `done` and the deadline often.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void spin_for(int ms) {
  // The predicate never holds, so this always runs the full time and the false result is dropped.
  spin_until([] { return false; }, ms);
}

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open yields no characters, so an unreadable path gives "".
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

GObjectPtr<WebKitUserContentManager> user_scripts(const std::vector<std::string>& sources,
                                                  WebKitUserContentInjectedFrames frames) {
  GObjectPtr<WebKitUserContentManager> scripts(webkit_user_content_manager_new());
  for (const std::string& source : sources) {
    // The local reference is released at the end of each iteration.
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(
        source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts.get(), script);
  }
  return scripts;
}

GObjectPtr<SoupServer> start_local_server(SoupServerCallback handler, gpointer data) {
  GObjectPtr<SoupServer> server(soup_server_new(nullptr, nullptr));
  soup_server_add_handler(server.get(), nullptr, handler, data, nullptr);
  g_autoptr(GError) error = nullptr;
  // Port 0 lets the system choose a free port; on failure the server is unreferenced when it goes
  // out of scope and null is returned.
  if (!soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
    return nullptr;
  return server;
}

int port_of(SoupServer* server) {
  int port = 0;
  GSList* uris = soup_server_get_uris(server);
  // Only the first listed URI is read; an empty list leaves 0.
  if (uris != nullptr) port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return port;
}

namespace {

void on_view_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  auto* load = static_cast<LoadState*>(data);
  // Counts every start since the last reset, while `finished` is only ever set, never cleared,
  // until reset_load_state.
  if (event == WEBKIT_LOAD_STARTED) ++load->started;
  if (event == WEBKIT_LOAD_FINISHED) load->finished = true;
}

gboolean on_view_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/, gchar* uri,
                             GError* error, gpointer data) {
  static_cast<LoadState*>(data)->error = std::string(uri) + ": " + error->message;
  return FALSE;
}

// Outlives a timed-out evaluation: the callback frees it when `abandoned`.
struct Evaluation {
  bool done = false;
  bool abandoned = false;
  std::string json;
  std::string error;
};

void finish(Evaluation* eval, JSCValue* value, const GError* error) {
  if (value == nullptr) {
    // A null value means the call failed; "no value" covers a failure that gave no GError.
    eval->error = error != nullptr ? error->message : "no value";
  } else if (jsc_value_is_undefined(value)) {
    // Undefined has no JSON form, so it maps to "null", as does text that jsc_value_to_json cannot
    // produce.
    eval->json = "null";
  } else {
    g_autofree char* text = jsc_value_to_json(value, 0);
    eval->json = text != nullptr ? text : "null";
  }
  eval->done = true;
  // When the waiter gave up earlier, no one else holds this pointer, so the callback frees it.
  if (eval->abandoned) delete eval;
}

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  finish(static_cast<Evaluation*>(data), value, error);
}

void on_function_finished(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error);
  finish(static_cast<Evaluation*>(data), value, error);
}

// Waits for `evaluation` of `script` and takes it over, or leaves it to its
// callback on timeout.
json await_value(Evaluation* evaluation, const std::string& script) {
  if (!spin_until([evaluation] { return evaluation->done; })) {
    // Deleting here would leave the pending callback a dangling pointer; the flag makes finish
    // delete it instead.
    evaluation->abandoned = true;
    ADD_FAILURE() << "script timed out: " << script;
    return nullptr;
  }
  // Once `done` is set the callback has finished with it, so the waiter owns and frees it.
  std::unique_ptr<Evaluation> owned(evaluation);
  if (!owned->error.empty()) {
    ADD_FAILURE() << "script failed: " << owned->error << "\n" << script;
    return nullptr;
  }
  return json::parse(owned->json);
}

}  // namespace

WebView::WebView(WebKitWebContext* context, WebKitUserContentManager* scripts, int width,
                 int height) {
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", scripts, nullptr));
  // Handlers get the address of `load_`, so they must be disconnected before this object goes
  // away, as the destructor does.
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_view_load_changed), &load_);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_view_load_failed), &load_);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
}

WebView::~WebView() {
  // The view may outlive its window for a moment; its signals must not reach a freed state.
  g_signal_handlers_disconnect_by_data(view_, &load_);
  gtk_widget_destroy(window_);
}

bool WebView::wait_for_load(const std::function<void()>& action) {
  // Resetting first keeps a `finished` flag from an earlier load from ending the wait at once.
  reset_load_state();
  action();
  // WebKit also reports WEBKIT_LOAD_FINISHED after a failed load, so true does not mean success;
  // load_state().error tells.
  return spin_until([this] { return load_.finished; });
}

bool WebView::load(const std::string& uri) {
  return wait_for_load([&] { webkit_web_view_load_uri(view_, uri.c_str()); });
}

std::string WebView::uri() const {
  const char* u = webkit_web_view_get_uri(view_);
  // Before any load the view has no URI, giving "".
  return u != nullptr ? u : "";
}

json WebView::evaluate(const std::string& script) {
  auto* evaluation = new Evaluation;
  // Length -1 means the script is NUL-terminated.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_script_finished, evaluation);
  return await_value(evaluation, script);
}

json WebView::call(const std::string& body) {
  auto* evaluation = new Evaluation;
  // No arguments are passed, so `body` sees no parameters; the callback receives the value the
  // function's promise resolves to.
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_function_finished, evaluation);
  return await_value(evaluation, body);
}

}  // namespace velmora::testing
