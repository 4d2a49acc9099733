#include "src/set_links.h"

#include <algorithm>

#include "src/tray.h"
#include "src/window.h"

namespace velmora {

using shell::App;

bool is_usable_link(const Link& link) {
  return link.url.starts_with("https://") || link.url.starts_with("http://");
}

void set_links(const App& app, std::vector<Link> links) {
  std::vector<Link> kept;
  for (auto& link : links) {
    if (kept.size() == MAX_LINKS) break;
    if (is_usable_link(link)) kept.push_back(std::move(link));
  }

  bool changed = false;
  {
    auto& state = app.state<Links>();
    std::lock_guard lock(state.mutex);
    changed = state.list != kept;
    state.list = kept;
  }

  eval_in_rail(app, "window.renderLinks && window.renderLinks(" + links_to_json(kept) + ")");
  if (!changed) return;

  if (auto window = app.get_window(kMainWindow)) {
    if (auto views = window->webviews()) {
      for (const auto& view : *views) {
        if (!view.label().starts_with("bm-")) continue;
        const bool keep = std::any_of(kept.begin(), kept.end(), [&](const Link& l) {
          return link_view_label(l.id) == view.label() && l.open_in == "app";
        });
        if (keep) continue;
        bool shown = false;
        {
          auto& active = app.state<Active>();
          std::lock_guard lock(active.mutex);
          shown = active.label == view.label();
        }
        if (shown) set_active(app, kServiceView);
        view.close().ignore();
      }
    }
  }
  layout(app);
  build_tray_menu(app).ignore();
}

}  // namespace velmora
