/*
 * Gives the rest of the program its handles on the shell: helpers that end the process or decode
 * PNG bytes, a one-shot Responder, and App, Window and WebView handles that pass each call on to
 * the Backend held in a shared application core. Builder fills that core with the backend,
 * arguments, plugin choices and handlers. build() stores the context, connects the notification
 * queue to the backend and asks the backend to start. Window and WebView keep only an App and a
 * label, and hand the label to the backend on every call. Copies of a Responder share one State,
 * so at most one answer is delivered.
 */
#include "shell/shell.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::shell {

// ---------------------------------------------------------------- misc

void fatal(std::string_view message) {
  // fwrite with an explicit size prints the view as it is: it need not end in a NUL, and "%" has
  // no special meaning.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  // Flushed by hand before abort(), which ends the process with SIGABRT and runs no exit handlers.
  std::fflush(stderr);
  std::abort();
}

void exit_with_message(std::string_view message, int status) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors and does not flush streams, hence the
  // explicit fflush above.
  std::_Exit(status);
}

// Uses libpng's simplified API: begin_read parses the header, and finish_read writes the pixels in
// the format chosen in between.
Result<Image> decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    // On failure libpng leaves a description in image.message, and it is appended here.
    return make_error(std::string("invalid PNG picture: ") + image.message);
  }
  // Set after the header is read so finish_read converts any input to 8-bit RGBA, four bytes a
  // pixel.
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE counts the bytes for the chosen format; a 3×2 image takes 3*2*4 = 24 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for tightly packed rows; there is no background colour and no colour
  // map.
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return make_error(std::string("invalid PNG picture: ") + image.message);
  }
  return out;
}

// ---------------------------------------------------------------- Responder

struct Responder::State {
  // Guards both fields below, since a Responder may be answered from any thread.
  std::mutex mutex;
  // Once true it stays true, so later resolve or reject calls are ignored.
  bool answered = false;
  Deliver deliver;
};

// Only this constructor creates the State; a Responder without one ignores answers, and answered()
// reports false.
Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::resolve(nlohmann::json value) const { answer(true, std::move(value)); }
void Responder::reject(nlohmann::json value) const { answer(false, std::move(value)); }

// Deliver is moved out under the lock and called after it is released. Deliver may run any code,
// even answer this same Responder again, without deadlocking; a second answer returns at the check
// on answered.
void Responder::answer(bool ok, nlohmann::json value) const {
  if (!state_) return;
  Deliver deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    deliver = std::move(state_->deliver);
  }
  // An empty Deliver still marks the responder answered, so the value is dropped.
  if (deliver) deliver(ok, std::move(value));
}

bool Responder::answered() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

// ---------------------------------------------------------------- App

const config::AppContext& App::context() const { return core_->context; }
const std::vector<std::string>& App::args() const { return core_->args; }
const StateRegistry& App::states() const { return core_->states; }
Backend& App::backend() const { return *core_->backend; }

// Ends the process through fatal(), naming the type for which no state was registered.
void App::fatal_missing_state(const char* type) {
  fatal(std::string("state not managed for type ") + type);
}

// Checks the label only at this moment; the returned handle does not follow the window if it later
// closes.
std::optional<Window> App::get_window(const std::string& label) const {
  if (!backend().has_window(label)) return std::nullopt;
  return Window(*this, label);
}

// The App is passed so the backend can build the Window handle it returns.
Result<Window> App::create_window(const WindowConfig& config) const {
  return backend().create_window(*this, config);
}

std::optional<WebView> App::get_webview(const std::string& label) const {
  if (!backend().has_webview(label)) return std::nullopt;
  return WebView(*this, label);
}

Status App::create_tray(const TrayConfig& config) const {
  return backend().create_tray(*this, config);
}
bool App::has_tray(const std::string& id) const { return backend().has_tray(id); }
Status App::tray_set_menu(const std::string& id, const Menu& menu) const {
  return backend().tray_set_menu(id, menu);
}
Status App::tray_set_tooltip(const std::string& id, const std::string& tooltip) const {
  return backend().tray_set_tooltip(id, tooltip);
}

// Only a description is built here; the backend turns it into the native item.
Result<MenuItem> App::menu_item(const std::string& id, const std::string& text, bool enabled,
                                std::optional<std::string> accelerator) const {
  MenuItem item;
  item.kind = MenuItem::Kind::Item;
  item.id = id;
  item.text = text;
  item.enabled = enabled;
  item.accelerator = std::move(accelerator);
  return backend().menu_item(std::move(item));
}

Result<MenuItem> App::check_menu_item(const std::string& id, const std::string& text, bool enabled,
                                      bool checked, std::optional<std::string> accelerator) const {
  MenuItem item;
  item.kind = MenuItem::Kind::Check;
  item.id = id;
  item.text = text;
  item.enabled = enabled;
  item.checked = checked;
  item.accelerator = std::move(accelerator);
  return backend().menu_item(std::move(item));
}

// A separator needs only its kind; id, text and the other fields stay default.
Result<MenuItem> App::separator() const {
  MenuItem item;
  item.kind = MenuItem::Kind::Separator;
  return backend().menu_item(std::move(item));
}

Result<Menu> App::menu_with_items(std::vector<MenuItem> items) const {
  return backend().menu_with_items(std::move(items));
}

Status App::menu_append(Menu& menu, MenuItem item) const {
  return backend().menu_append(menu, std::move(item));
}

Status App::notify(const std::string& title, const std::string& body) const {
  // Goes through the core's notification queue rather than to the backend directly.
  return core_->notifications.push(Notification{title, body, 0});
}
Status App::open_url(const std::string& url) const { return backend().open_url(url); }
Result<bool> App::autostart_is_enabled() const { return backend().autostart_is_enabled(); }
Status App::autostart_enable() const { return backend().autostart_enable(); }
Status App::autostart_disable() const { return backend().autostart_disable(); }
Status App::set_badge_count(std::optional<std::int64_t> count) const {
  return backend().set_badge_count(count);
}
std::optional<std::filesystem::path> App::home_dir() const { return backend().home_dir(); }

void App::exit(int code) const { backend().exit(code); }
void App::spawn(std::function<void()> task) const { backend().spawn(std::move(task)); }
// Passes the App so the backend can give it to handlers and run events.
int App::run(RunEventHandler on_run_event) const {
  return backend().run(*this, std::move(on_run_event));
}

// ---------------------------------------------------------------- Window

Status Window::show() const { return app_.backend().window_show(label_); }
Status Window::hide() const { return app_.backend().window_hide(label_); }
Status Window::unminimize() const { return app_.backend().window_unminimize(label_); }
Status Window::set_focus() const { return app_.backend().window_set_focus(label_); }
Result<PhysicalSize> Window::inner_size() const { return app_.backend().window_inner_size(label_); }
Result<double> Window::scale_factor() const { return app_.backend().window_scale_factor(label_); }

Result<std::vector<WebView>> Window::webviews() const {
  auto labels = app_.backend().window_webviews(label_);
  // The backend's error is passed on unchanged.
  if (!labels) return labels.error();
  std::vector<WebView> views;
  views.reserve(labels->size());
  for (auto& label : *labels) views.emplace_back(app_, std::move(label));
  return views;
}

Result<WebView> Window::add_child(const WebViewConfig& config, LogicalPosition position,
                                  LogicalSize size) const {
  auto status = app_.backend().add_webview(app_, label_, config, position, size);
  if (!status) return status.error();
  // The handle takes its label from the config once the backend has added the web view under the
  // parent window's label.
  return WebView(app_, config.label);
}

// ---------------------------------------------------------------- WebView

Status WebView::eval(std::string script) const {
  return app_.backend().webview_eval(label_, std::move(script));
}
Status WebView::navigate(const url::Url& url) const {
  return app_.backend().webview_navigate(label_, url);
}
Status WebView::set_bounds(LogicalPosition position, LogicalSize size) const {
  return app_.backend().webview_set_bounds(label_, position, size);
}
Status WebView::show() const { return app_.backend().webview_show(label_); }
Status WebView::hide() const { return app_.backend().webview_hide(label_); }
Status WebView::set_focus() const { return app_.backend().webview_set_focus(label_); }
Status WebView::close() const { return app_.backend().webview_close(label_); }
Status WebView::print() const { return app_.backend().webview_print(label_); }
Result<std::string> WebView::url() const { return app_.backend().webview_url(label_); }

// ---------------------------------------------------------------- Builder

Builder::Builder(std::shared_ptr<Backend> backend, std::vector<std::string> args)
    : core_(std::make_shared<AppCore>()) {
  // Builder and every App built from it share this core.
  core_->backend = std::move(backend);
  core_->args = std::move(args);
}

Builder& Builder::plugin_single_instance(SecondInstanceHandler on_second_instance) {
  // A later call replaces the handler but appends the name again, so the order can hold the same
  // name twice.
  core_->plugins.single_instance = std::move(on_second_instance);
  // The order lists plugins in the sequence they were asked for and travels with them to
  // Backend::start.
  core_->plugins.order.emplace_back("single-instance");
  return *this;
}

Builder& Builder::plugin_notifications() {
  core_->plugins.notifications = true;
  core_->plugins.order.emplace_back("notification");
  return *this;
}

Builder& Builder::plugin_opener() {
  core_->plugins.opener = true;
  core_->plugins.order.emplace_back("opener");
  return *this;
}

Builder& Builder::plugin_autostart(AutostartConfig config) {
  core_->plugins.autostart = std::move(config);
  core_->plugins.order.emplace_back("autostart");
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  // Each handler setter keeps only the most recent handler.
  core_->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHandler handler) {
  core_->setup = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_event_handler = std::move(handler);
  return *this;
}

Result<std::optional<App>> Builder::build(config::AppContext context) {
  core_->context = std::move(context);
  if (core_->plugins.autostart && !core_->plugins.autostart->app_name) {
    // Autostart falls back to the package name when it was given no application name.
    core_->plugins.autostart->app_name = core_->context.package.name;
  }
  // The backend outlives the queue: the application core owns both, the
  // backend declared first.
  core_->notifications.connect(*core_->backend);
  App app(core_);
  // The backend receives the App and the plugin settings.
  auto started = core_->backend->start(app, core_->plugins);
  if (!started) return started.error();
  // A start that reports false is a success with no App, unlike an error.
  if (!*started) return std::optional<App>();
  return std::optional<App>(app);
}

}  // namespace velmora::shell
