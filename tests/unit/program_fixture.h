#pragma once
// The program started on the in-memory shell, as the tests drive it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/memory/memory_backend.h"
#include "src/lifecycle.h"
#include "src/links.h"
#include "src/window.h"

namespace velmora::testing {

struct Program {
  std::shared_ptr<shell::memory::MemoryBackend> backend =
      std::make_shared<shell::memory::MemoryBackend>();
  std::optional<shell::App> app;

  // Builds the application (start-up up to the event loop).
  explicit Program(std::vector<std::string> args = {"/usr/bin/velmora"},
                   shell::PhysicalSize inner = {1280, 820}, double scale = 1.0) {
    backend->set_initial_inner_size(inner);
    backend->set_initial_scale(scale);
    app = start_up(backend, std::move(args));
  }
  ~Program() { backend->shut_down(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Starts the loop: the set-up step, then Ready.
  void start() { ASSERT_TRUE(backend->start_loop(*app, &on_run_event).ok()); }

  void store_links(std::vector<Link> links) {
    auto& state = app->state<Links>();
    std::lock_guard lock(state.mutex);
    state.list = std::move(links);
  }
  std::string active() {
    auto& state = app->state<Active>();
    std::lock_guard lock(state.mutex);
    return state.label;
  }
  // Adds a link view "bm-<id>" as the link-opening code does.
  void add_link_view(std::int64_t id) {
    shell::WebViewConfig config;
    config.label = link_view_label(id);
    config.external_url = *url::Url::parse("https://example.org/");
    ASSERT_TRUE(app->get_window("main")->add_child(config, {64, 0}, {800, 600}).ok());
  }
  std::vector<nlohmann::json> ops(const std::string& op) const { return backend->requests(op); }
};

inline Link make_link(std::int64_t id, std::string url = "https://example.org/",
                      std::string open_in = "app") {
  return Link{id,  "Link " + std::to_string(id), std::move(url), "#112233",
              "L", std::move(open_in),           false};
}

}  // namespace velmora::testing
