/*
 * Creates top-level GTK windows keyed by label, each holding a GtkLayout into which web views are
 * placed, and serves window requests from any thread by running them through core_.on_main. Each
 * Rec is owned by windows_ and handed raw to its signal handlers as user data; on_window_destroy
 * removes it and disconnects those handlers before it is freed. Close requests, scale changes and
 * resizes become window events sent through core_, with resizes coalesced and posted to the loop
 * after allocation. The web views room keeps each window's view list current through add_view and
 * remove_view, and webviews() returns that list.
 */
#include "shell/gtk/windows.h"

#include <algorithm>

namespace velmora::shell::gtk {

// The context's window icon: straight RGBA, which GdkPixbuf takes as is.
void Windows::set_default_icon(GtkWindow* window, const config::Icon& icon) {
  // Needs exactly width*height*4 bytes, e.g. a 16x16 icon needs 1024, because the pixbuf reads
  // that many from the buffer.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return;
  }
  // g_bytes_new copies the pixels and the pixbuf takes its own reference, so releasing this one at
  // scope end leaves the pixbuf's data alive.
  auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(
      g_bytes_new(icon.rgba.data(), icon.rgba.size()), &g_bytes_unref);
  // RGB with alpha, 8 bits per sample, and a rowstride of width*4 because the rows are packed with
  // no padding.
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width) * 4));
  // If the pixbuf could not be made, the window keeps GTK's default icon.
  if (pixbuf) gtk_window_set_icon(window, pixbuf.get());
}

Result<Window> Windows::create(const App& app, const WindowConfig& config) {
  return core_.on_main([&]() -> Result<Window> {
    // Recorded even when the request then fails below.
    core_.remember(app);
    if (core_.gapp() == nullptr) return make_error("the application is not started");
    // Labels are unique: windows_ is keyed by them, and the resize task finds its record again by
    // label.
    if (windows_.contains(config.label)) {
      return make_error("a window labelled " + config.label + " already exists");
    }
    auto rec = std::make_unique<Rec>();
    rec->self = this;
    rec->label = config.label;
    rec->window = GObjectPtr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = GTK_WINDOW(rec->window.get());
    gtk_window_set_title(window, config.title.c_str());
    set_default_icon(window, app.context().default_window_icon);
    // A zero or negative size becomes 1 pixel.
    gtk_window_set_default_size(window, std::max(1, to_px(config.inner_size.width)),
                                std::max(1, to_px(config.inner_size.height)));
    GdkGeometry hints{};
    // Only GDK_HINT_MIN_SIZE is passed, so the other zeroed hint fields are ignored.
    hints.min_width = std::max(0, to_px(config.min_inner_size.width));
    hints.min_height = std::max(0, to_px(config.min_inner_size.height));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // A layout, unlike a fixed container, does not grow to fit its
    // children, so the window can shrink below the views' current sizes.
    rec->layout = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), rec->layout);
    gtk_widget_show(rec->layout);
    gtk_window_set_application(window, core_.gapp());

    // Stays valid while windows_ owns the record; on_window_destroy disconnects these handlers
    // before freeing it.
    Rec* raw = rec.get();
    g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete_event), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), raw);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_window_notify_scale_factor),
                     raw);
    g_signal_connect(rec->layout, "size-allocate", G_CALLBACK(on_layout_size_allocate), raw);
    // Seeded so that a scale notify with no real change is not reported.
    raw->last_scale = gtk_widget_get_scale_factor(rec->window.get());
    windows_.emplace(config.label, std::move(rec));

    if (config.visible) {
      gtk_widget_show(GTK_WIDGET(window));
      gtk_window_present(window);
    } else {
      // Realizing creates the native window without putting it on screen.
      gtk_widget_realize(GTK_WIDGET(window));
    }
    return Window(app, config.label);
  });
}

bool Windows::has(const std::string& label) {
  return core_.on_main([&] { return windows_.contains(label); });
}

Status Windows::show(const std::string& label) {
  return with_window(label, [](Rec& w) {
    gtk_widget_show(w.window.get());
    gtk_window_present(GTK_WINDOW(w.window.get()));
  });
}

Status Windows::hide(const std::string& label) {
  return with_window(label, [](Rec& w) { gtk_widget_hide(w.window.get()); });
}

Status Windows::unminimize(const std::string& label) {
  return with_window(label, [](Rec& w) { gtk_window_deiconify(GTK_WINDOW(w.window.get())); });
}

Status Windows::set_focus(const std::string& label) {
  // Presenting raises the window and asks for focus; it also shows a hidden window.
  return with_window(label, [](Rec& w) { gtk_window_present(GTK_WINDOW(w.window.get())); });
}

Result<PhysicalSize> Windows::inner_size(const std::string& label) {
  return core_.on_main([&]() -> Result<PhysicalSize> {
    auto it = windows_.find(label);
    if (it == windows_.end()) return not_found("window", label);
    return physical_size(*it->second);
  });
}

Result<double> Windows::scale_factor(const std::string& label) {
  return core_.on_main([&]() -> Result<double> {
    auto it = windows_.find(label);
    if (it == windows_.end()) return not_found("window", label);
    // GTK's scale factor is a whole number, so this is 1.0, 2.0 and so on.
    return static_cast<double>(gtk_widget_get_scale_factor(it->second->window.get()));
  });
}

Result<std::vector<std::string>> Windows::webviews(const std::string& label) {
  return core_.on_main([&]() -> Result<std::vector<std::string>> {
    auto it = windows_.find(label);
    if (it == windows_.end()) return not_found("window", label);
    // A copy of the list, in the order the views were added.
    return it->second->views;
  });
}

// Unlike the public requests this does not go through on_main, so the caller must already be on
// the main thread.
GtkLayout* Windows::layout(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : GTK_LAYOUT(it->second->layout);
}

void Windows::add_view(const std::string& label, const std::string& view) {
  // An unknown window is ignored, and a view already in the list is not checked for, so it can be
  // added twice.
  if (auto it = windows_.find(label); it != windows_.end()) it->second->views.push_back(view);
}

void Windows::remove_view(const std::string& label, const std::string& view) {
  // std::erase removes every matching entry.
  if (auto it = windows_.find(label); it != windows_.end()) std::erase(it->second->views, view);
}

PhysicalSize Windows::physical_size(const Rec& w) {
  int width = 0;
  int height = 0;
  // A mapped layout gives its allocation; e.g. 800x600 at scale 2 becomes 1600x1200.
  if (gtk_widget_get_mapped(w.layout) != FALSE) {
    width = gtk_widget_get_allocated_width(w.layout);
    height = gtk_widget_get_allocated_height(w.layout);
  } else {
    // Not on screen: the size the window has or will be given.
    gtk_window_get_size(GTK_WINDOW(w.window.get()), &width, &height);
  }
  const int scale = gtk_widget_get_scale_factor(w.window.get());
  // Negative values become 0 rather than wrapping to a huge unsigned number.
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                      static_cast<std::uint32_t>(std::max(0, height * scale))};
}

// Returning TRUE stops GTK from destroying the window, so a handler that sets prevent_close keeps
// it open.
gboolean Windows::on_window_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<Rec*>(data);
  return guarded_value<gboolean>("window close request", [&]() -> gboolean {
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    const std::string label = rec->label;
    rec->self->core_.send_window_event(label, event);
    return event.prevent_close ? TRUE : FALSE;
  });
}

void Windows::on_window_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<Rec*>(data);
  guarded("window destroyed", [&] {
    Windows* self = rec->self;
    auto it = self->windows_.find(rec->label);
    // Only the record this signal was connected with is removed.
    if (it == self->windows_.end() || it->second.get() != rec) return;
    // Moved out so the record lives until its handlers are disconnected, then is freed at the end
    // of the lambda.
    auto owned = std::move(it->second);
    self->windows_.erase(it);
    g_signal_handlers_disconnect_by_data(owned->window.get(), owned.get());
    g_signal_handlers_disconnect_by_data(owned->layout, owned.get());
  });
}

void Windows::on_window_notify_scale_factor(GObject*, GParamSpec*, gpointer data) {
  auto* rec = static_cast<Rec*>(data);
  guarded("scale change", [&] {
    const int scale = gtk_widget_get_scale_factor(rec->window.get());
    // The notify can fire without a change; only real changes are sent.
    if (scale == rec->last_scale) return;
    rec->last_scale = scale;
    WindowEvent event;
    event.kind = WindowEvent::Kind::ScaleFactorChanged;
    event.scale = scale;
    const std::string label = rec->label;
    rec->self->core_.send_window_event(label, event);
  });
}

void Windows::on_layout_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* rec = static_cast<Rec*>(data);
  guarded("window resize", [&] {
    const PhysicalSize size = physical_size(*rec);
    // Allocations that leave the physical size unchanged send nothing.
    if (size == rec->last_size) return;
    rec->last_size = size;
    // While a report is queued, later allocations only update last_size, so a burst of them gives
    // one Resized event with the latest size.
    if (rec->resize_pending) return;
    rec->resize_pending = true;
    // Report after the allocation: the handler moves and sizes views.
    Windows* self = rec->self;
    const std::string label = rec->label;
    // The task looks the window up by label instead of keeping rec, since the window may be
    // destroyed before the task runs.
    post_to_loop([self, label] {
      auto it = self->windows_.find(label);
      if (it == self->windows_.end()) return;
      it->second->resize_pending = false;
      WindowEvent event;
      event.kind = WindowEvent::Kind::Resized;
      event.size = it->second->last_size;
      self->core_.send_window_event(label, event);
    });
  });
}

}  // namespace velmora::shell::gtk
