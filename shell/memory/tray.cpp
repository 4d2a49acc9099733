// Tray icons and menus.

#include "shell/memory/impl.h"

namespace velmora::shell::memory {

namespace {

// Maps the kind to the name used in records. Values outside the listed enumerators fall through to
// "item".
const char* kind_name(MenuItem::Kind kind) {
  switch (kind) {
    case MenuItem::Kind::Item:
      return "item";
    case MenuItem::Kind::Check:
      return "check";
    case MenuItem::Kind::Separator:
      return "separator";
  }
  return "item";
}

// The record shape follows the header's menu.item entry; an absent accelerator becomes JSON null.
json item_json(const MenuItem& item) {
  return {{"kind", kind_name(item.kind)},
          {"id", item.id},
          {"text", item.text},
          {"enabled", item.enabled},
          {"checked", item.checked},
          {"accelerator", item.accelerator ? json(*item.accelerator) : json(nullptr)}};
}

json items_json(const std::vector<MenuItem>& items) {
  json list = json::array();
  for (const auto& item : items) list.push_back(item_json(item));
  return list;
}

}  // namespace

// The handler and app are copied under the lock and called outside it, so the handler may make
// requests. An unknown tray, or no remembered app, does nothing.
void MemoryBackend::tray_icon_event(const std::string& tray, const TrayIconEvent& event) {
  std::optional<App> app;
  TrayIconHandler handler;
  {
    std::lock_guard lock(impl_->mutex);
    auto* state = impl_->find_tray(tray);
    if (!state) return;
    handler = state->config.on_icon_event;
    app = impl_->application();
  }
  if (app && handler) handler(*app, event);
}

void MemoryBackend::menu_choice(const std::string& tray, const std::string& item_id) {
  std::optional<App> app;
  TrayMenuHandler handler;
  {
    std::lock_guard lock(impl_->mutex);
    auto* state = impl_->find_tray(tray);
    if (!state) return;
    handler = state->config.on_menu_event;
    app = impl_->application();
  }
  if (app && handler) handler(*app, item_id);
}

// Returns a snapshot copy; later changes to the tray are not reflected in it.
std::optional<MemoryBackend::TrayState> MemoryBackend::tray(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return std::nullopt;
  return it->second;
}

Status MemoryBackend::create_tray(const App& app, const TrayConfig& config) {
  std::lock_guard lock(impl_->mutex);
  // The app is remembered before any check, so it is kept even when this request fails.
  impl_->remember(app);
  Impl::Request request(*impl_,
                        {{"op", "tray.create"},
                         {"id", config.id},
                         {"tooltip", config.tooltip},
                         {"menu_on_left_click", config.menu_on_left_click},
                         {"icon", {{"width", config.icon.width}, {"height", config.icon.height}}}});
  // Order of checks: injected failure first, then a duplicate id. Both are recorded as failed
  // requests, and a duplicate leaves the existing tray untouched.
  if (auto error = request.injected()) return *error;
  if (impl_->trays.contains(config.id)) {
    return request.fail("tray " + config.id + " already exists");
  }
  TrayState state;
  state.config = config;
  // The current tooltip starts as the configured one; tray_set_tooltip later changes only this
  // field, not `config`.
  state.tooltip = config.tooltip;
  impl_->trays.emplace(config.id, std::move(state));
  return {};
}

bool MemoryBackend::has_tray(const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  return impl_->trays.contains(id);
}

Status MemoryBackend::tray_set_menu(const std::string& id, const Menu& menu) {
  std::lock_guard lock(impl_->mutex);
  // The record lists the new menu's items. The tray keeps its own copy of the menu, so later
  // appends to the caller's menu do not reach it.
  auto tray =
      impl_->tray_request({{"op", "tray.set_menu"}, {"id", id}, {"items", items_json(menu.items)}});
  if (!tray) return tray.error();
  (*tray)->menu = menu;
  return {};
}

Status MemoryBackend::tray_set_tooltip(const std::string& id, const std::string& tooltip) {
  std::lock_guard lock(impl_->mutex);
  auto tray = impl_->tray_request({{"op", "tray.set_tooltip"}, {"id", id}, {"tooltip", tooltip}});
  if (!tray) return tray.error();
  (*tray)->tooltip = tooltip;
  return {};
}

Result<MenuItem> MemoryBackend::menu_item(MenuItem item) {
  std::lock_guard lock(impl_->mutex);
  // The record is the item's own JSON with "op" added. On success the item is returned unchanged.
  json record = item_json(item);
  record["op"] = "menu.item";
  if (auto status = impl_->plain_request(std::move(record)); !status) return status.error();
  return item;
}

Result<Menu> MemoryBackend::menu_with_items(std::vector<MenuItem> items) {
  std::lock_guard lock(impl_->mutex);
  auto status = impl_->plain_request({{"op", "menu.new"}, {"items", items_json(items)}});
  if (!status) return status.error();
  return Menu{std::move(items)};
}

Status MemoryBackend::menu_append(Menu& menu, MenuItem item) {
  std::lock_guard lock(impl_->mutex);
  // The record carries the items before the append. The item is appended only when the request
  // succeeds, so a failure leaves the menu as it was.
  auto status = impl_->plain_request(
      {{"op", "menu.append"}, {"items", items_json(menu.items)}, {"item", item_json(item)}});
  if (!status) return status;
  menu.items.push_back(std::move(item));
  return {};
}

}  // namespace velmora::shell::memory
