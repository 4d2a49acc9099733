#include "src/set_links.h"

#include <algorithm>
#include <utility>

#include "src/tray.h"
#include "src/window.h"

namespace velmora {

using shell::App;

bool is_usable_link(const Link& link) {
  return link.url.starts_with("https://") || link.url.starts_with("http://");
}

std::vector<Link> keep_usable(std::vector<Link> links) {
  std::vector<Link> kept;
  for (auto& link : links) {
    if (kept.size() == MAX_LINKS) break;
    if (is_usable_link(link)) kept.push_back(std::move(link));
  }
  return kept;
}

namespace {

// Stores an already filtered list and shows it.
void apply_links(const App& app, std::vector<Link> kept) {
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

}  // namespace

void set_links(const App& app, std::vector<Link> links) {
  apply_links(app, keep_usable(std::move(links)));
}

std::uint64_t begin_link_update(const App& app) {
  auto& updates = app.state<LinkUpdates>();
  std::lock_guard lock(updates.mutex);
  ++updates.in_flight;
  return ++updates.issued;
}

void finish_link_update(const App& app, std::uint64_t ticket, std::optional<std::vector<Link>> kept,
                        std::optional<shell::Responder> responder) {
  auto& updates = app.state<LinkUpdates>();
  std::unique_lock lock(updates.mutex);
  --updates.in_flight;
  // A list older than one already handed in is superseded: the latest call
  // wins, and it is compared with what is stored, not with lists in between.
  if (kept && ticket > updates.newest) {
    updates.newest = ticket;
    updates.pending = std::move(kept);
  }
  if (responder) updates.waiting.push_back(std::move(*responder));
  // While another task applies, or a call is still being read, that one
  // takes this list and these answers along.
  if (updates.applying || updates.in_flight > 0) return;
  updates.applying = true;
  for (;;) {
    auto list = std::exchange(updates.pending, std::nullopt);
    auto answers = std::exchange(updates.waiting, {});
    if (!list && answers.empty()) break;
    lock.unlock();
    if (list) apply_links(app, std::move(*list));
    for (const auto& answer : answers) answer.resolve(nullptr);
    lock.lock();
    if (updates.in_flight > 0) break;
  }
  updates.applying = false;
}

}  // namespace velmora
