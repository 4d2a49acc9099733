/*
 * Drives the tray through the in-memory backend. Each test starts a Program, reads back the tray
 * and menu the backend recorded, and sends menu choices or icon events as the shell would.
 * menu_lines flattens the attached menu into text so that whole menus compare as lists.
 * build_tray_menu rebuilds the menu from the stored links and the start-at-login state. Failures
 * injected with fail_next show which steps must leave the old menu attached.
 */
#include <gtest/gtest.h>

#include "program_fixture.h"
#include "src/tray.h"

namespace velmora::testing {
namespace {

// The attached menu as "id:text" lines ("-" for a separator, "[x]" for a checked item).
std::vector<std::string> menu_lines(const Program& p) {
  std::vector<std::string> lines;
  auto tray = p.backend->tray("main");
  // Returns an empty list when no tray or menu is attached, so a failed setup compares as empty
  // instead of crashing.
  if (!tray || !tray->menu) return lines;
  for (const auto& item : tray->menu->items) {
    if (item.kind == shell::MenuItem::Kind::Separator) {
      lines.emplace_back("-");
    } else {
      // Only check items carry a mark; plain items join id and text directly, as in "open:Buka
      // Velmora".
      std::string mark =
          item.kind == shell::MenuItem::Kind::Check ? (item.checked ? "[x]" : "[ ]") : "";
      lines.push_back(item.id + ":" + mark + item.text);
      // Every item is checked in passing: the tray menu builds no disabled items and no
      // accelerators.
      EXPECT_TRUE(item.enabled);
      EXPECT_FALSE(item.accelerator);
    }
  }
  return lines;
}

TEST(Tray, CreatedBySetupWithItsMenu) {
  Program p;
  p.start();
  auto tray = p.backend->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->config.tooltip, "Velmora");
  // A left click is kept for showing the window (see the last test), so it does not open the menu.
  EXPECT_FALSE(tray->config.menu_on_left_click);
  EXPECT_EQ(tray->config.icon.width, 32u);
  // 4096 bytes of RGBA is 32 × 32 × 4, a square 32-pixel icon.
  EXPECT_EQ(tray->config.icon.rgba.size(), 4096u);
  EXPECT_EQ(menu_lines(p),
            (std::vector<std::string>{"open:Buka Velmora", "today:Hari Ini", "notes:Notifikasi",
                                      "-", "links:Urus Pautan Saya", "-",
                                      "autostart:[ ]Mula bila komputer dibuka",
                                      "site:Muat turun versi terkini", "-", "quit:Keluar"}));
}

TEST(Tray, ListsTheFirstTwentyLinks) {
  Program p;
  p.start();
  std::vector<Link> links;
  // The ids run from -2 to 22, and the menu keeps only the first twenty (-2 to 17). The 10 fixed
  // lines plus 20 links make 30.
  for (int i = 0; i < 25; ++i) links.push_back(make_link(i - 2));
  links[0].name = "";
  // The program's text as stored: marks are the GTK backend's protocol detail.
  links[3].name = "Dok_Saya";
  links[4].name = "<b>x</b> &amp; 100%";
  p.store_links(links);
  ASSERT_TRUE(build_tray_menu(*p.app).ok());
  auto lines = menu_lines(p);
  ASSERT_EQ(lines.size(), 30u);
  // Link items sit between the separator at index 3 and the "links" item; an empty name leaves
  // nothing after the id's colon.
  EXPECT_EQ(lines[4], "bm:-2:");
  EXPECT_EQ(lines[5], "bm:-1:Link -1");
  EXPECT_EQ(lines[7], "bm:1:Dok_Saya");
  EXPECT_EQ(lines[8], "bm:2:<b>x</b> &amp; 100%");
  EXPECT_EQ(lines[23], "bm:17:Link 17");
  EXPECT_EQ(lines[24], "links:Urus Pautan Saya");
}

TEST(Tray, FailuresLeaveThePreviousMenu) {
  Program p;
  p.start();
  auto before = menu_lines(p);
  p.store_links({make_link(1)});
  for (const char* op : {"menu.item", "menu.new", "menu.append", "tray.set_menu"}) {
    // Each step fails once in turn; the new menu is attached only after every step succeeds, so
    // the tray keeps the previous menu.
    p.backend->fail_next(op);
    EXPECT_FALSE(build_tray_menu(*p.app).ok()) << op;
    EXPECT_EQ(menu_lines(p), before) << op;
  }
  // A failed query of start at login shows the item unchecked.
  p.backend->set_autostart(true);
  p.backend->fail_next("autostart.is_enabled");
  ASSERT_TRUE(build_tray_menu(*p.app).ok());
  // With one link stored, the autostart item moves to index 7, and a failed query counts as not
  // enabled instead of failing the build.
  EXPECT_EQ(menu_lines(p)[7], "autostart:[ ]Mula bila komputer dibuka");
}

TEST(Tray, SetupFailsWhenTheTrayFails) {
  for (const char* op : {"tray.create", "tray.set_menu", "menu.item"}) {
    Program p;
    p.backend->fail_next(op);
    EXPECT_FALSE(p.backend->start_loop(*p.app, &on_run_event).ok()) << op;
  }
}

TEST(Tray, MenuChoices) {
  // Started hidden, so each choice shows whether it brings the window forward.
  Program p({"velmora", "--hidden"});
  p.start();
  p.backend->clear_requests();
  p.backend->menu_choice("main", "site");
  ASSERT_EQ(p.ops("open_url").size(), 1u);
  EXPECT_EQ(p.ops("open_url")[0]["url"], "https://velmora.tarnwell.my/muat-turun");
  EXPECT_FALSE(p.backend->window("main")->visible);

  for (auto [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"today", "/app"}, {"notes", "/notifications"}, {"links", "/links"}}) {
    p.backend->clear_requests();
    p.backend->menu_choice("main", id);
    ASSERT_EQ(p.ops("webview.navigate").size(), 1u) << id;
    EXPECT_EQ(p.ops("webview.navigate")[0]["url"], "https://velmora.tarnwell.my" + path);
    EXPECT_TRUE(p.backend->window("main")->visible);
  }

  p.backend->clear_requests();
  p.backend->menu_choice("main", "nothing");
  // An unknown id sends nothing to the backend and does not end the loop.
  EXPECT_TRUE(p.backend->requests().empty());
  EXPECT_FALSE(p.backend->exit_code());
  p.backend->menu_choice("main", "quit");
  EXPECT_EQ(p.backend->exit_code(), 0);
}

TEST(Tray, OpenOnlyBringsTheWindowForward) {
  Program p({"velmora", "--hidden"});
  p.start();
  p.add_link_view(3);
  set_active(*p.app, "bm-3");
  // "open" shows the window without navigating, so the active link view stays active.
  p.backend->menu_choice("main", "open");
  EXPECT_TRUE(p.backend->window("main")->visible);
  EXPECT_EQ(p.active(), "bm-3");
}

TEST(Tray, AutostartSwitchesAndRebuilds) {
  Program p;
  p.start();
  p.backend->menu_choice("main", "autostart");
  EXPECT_TRUE(p.backend->autostart());
  EXPECT_EQ(menu_lines(p)[6], "autostart:[x]Mula bila komputer dibuka");
  p.backend->menu_choice("main", "autostart");
  EXPECT_FALSE(p.backend->autostart());
  EXPECT_EQ(menu_lines(p)[6], "autostart:[ ]Mula bila komputer dibuka");
  // The toggle still goes through when its query fails: starting from off, it ends enabled.
  p.backend->fail_next("autostart.is_enabled");
  p.backend->menu_choice("main", "autostart");
  EXPECT_TRUE(p.backend->autostart());
}

TEST(Tray, LinkItemsOpenOnAWorker) {
  Program p({"velmora", "--hidden"});
  p.start();
  p.store_links({make_link(5), make_link(6, "https://b.example/", "browser")});
  p.backend->menu_choice("main", "bm:5");
  p.backend->menu_choice("main", "bm:6");
  p.backend->menu_choice("main", "bm:");
  // Link choices run on a worker, so the test waits for it before looking at views and requests.
  p.backend->wait_idle();
  EXPECT_TRUE(p.backend->webview("bm-5"));
  EXPECT_EQ(p.active(), "bm-5");
  ASSERT_EQ(p.ops("open_url").size(), 1u);
  // Each of the three link choices, the empty "bm:" included, is recorded as a spawn. Only "app"
  // links get a view, and only "browser" links open a URL.
  EXPECT_EQ(p.ops("spawn").size(), 3u);
}

TEST(Tray, OnlyALeftClickReleaseShowsTheWindow) {
  Program p({"velmora", "--hidden"});
  p.start();
  using E = shell::TrayIconEvent;
  for (E e : {E{E::Kind::Click, E::Button::Left, E::State::Down},
              E{E::Kind::Click, E::Button::Right, E::State::Up},
              E{E::Kind::DoubleClick, E::Button::Left, E::State::Up},
              E{E::Kind::Enter, E::Button::Left, E::State::Up}}) {
    // A press, a right release, a double click and a hover all leave the hidden window hidden.
    p.backend->tray_icon_event("main", e);
  }
  EXPECT_FALSE(p.backend->window("main")->visible);
  p.backend->tray_icon_event("main", E{E::Kind::Click, E::Button::Left, E::State::Up});
  EXPECT_TRUE(p.backend->window("main")->visible);
}

}  // namespace
}  // namespace velmora::testing
