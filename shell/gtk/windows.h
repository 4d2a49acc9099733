#pragma once
// Top-level windows: creation, geometry, show/hide/focus, the close request
// (which the program may turn into a hide) and scale changes.

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class Windows {
 public:
  explicit Windows(Core& core) : core_(core) {}
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // The Backend's window requests; any thread (done on the main one).
  Result<Window> create(const App& app, const WindowConfig& config);
  bool has(const std::string& label);
  Status show(const std::string& label);
  Status hide(const std::string& label);
  Status unminimize(const std::string& label);
  Status set_focus(const std::string& label);
  Result<PhysicalSize> inner_size(const std::string& label);
  Result<double> scale_factor(const std::string& label);
  Result<std::vector<std::string>> webviews(const std::string& label);

  // For the web views room; main thread only.
  // The container that holds the window's views, or null when there is no
  // such window.
  [[nodiscard]] GtkLayout* layout(const std::string& label) const;
  // Keeps the window's list of views in the order they were added.
  void add_view(const std::string& label, const std::string& view);
  void remove_view(const std::string& label, const std::string& view);

 private:
  struct Rec {
    Windows* self = nullptr;
    std::string label;
    GObjectPtr<GtkWidget> window;
    GtkWidget* layout = nullptr;     // owned by the window
    std::vector<std::string> views;  // in the order they were added
    PhysicalSize last_size;
    int last_scale = 0;
    bool resize_pending = false;
  };

  template <class F>
  Status with_window(const std::string& label, F&& f) {
    return core_.on_main([&]() -> Status {
      auto it = windows_.find(label);
      if (it == windows_.end()) return not_found("window", label);
      f(*it->second);
      return {};
    });
  }

  static void set_default_icon(GtkWindow* window, const config::Icon& icon);
  static PhysicalSize physical_size(const Rec& w);

  static gboolean on_window_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_window_destroy(GtkWidget*, gpointer data);
  static void on_window_notify_scale_factor(GObject*, GParamSpec*, gpointer data);
  static void on_layout_size_allocate(GtkWidget*, GdkRectangle*, gpointer data);

  Core& core_;
  std::map<std::string, std::unique_ptr<Rec>> windows_;  // main thread only
};

}  // namespace velmora::shell::gtk
