// The GTK backend on its own, under Xvfb: the rules behind download names and
// the autostart entry, and one run of the real event loop in which a worker
// thread drives windows and web views the way the program does (every request
// crosses to the main thread) and checks what GTK and WebKit did.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/build_settings.h"
#include "config/context.h"
#include "shell/access.h"
#include "shell/gtk/files.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/page_input.h"
#include "shell/shell.h"
#include "tests/standin/panel_client.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::shell;

// ---------------------------------------------------------------- pure rules

TEST(GtkFiles, SafeFileNameKeepsOneHarmlessComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"a/b/", "download"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {"/", "download"},
      {"dir/..", "download"},
      {".bashrc", ".bashrc"},
      {"naïve file.txt", "naïve file.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gtk::safe_file_name(in), want) << in;
}

fs::path fresh_dir(const std::string& what) {
  const fs::path dir =
      fs::temp_directory_path() / ("velmora-" + what + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The chosen path, or "error" when there is none.
std::string chosen(const fs::path& dir, const std::string& name,
                   const std::set<fs::path>& taken = {}) {
  auto path = gtk::unique_path_in(dir, name, taken);
  return path ? path->string() : "error";
}

TEST(GtkFiles, UniquePathNeverNamesAnExistingEntry) {
  const fs::path dir = fresh_dir("unique");
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };

  EXPECT_EQ(chosen(dir, "a.txt"), dir / "a.txt");
  touch("a.txt");
  EXPECT_EQ(chosen(dir, "a.txt"), dir / "a (1).txt");
  touch("a (1).txt");
  EXPECT_EQ(chosen(dir, "a.txt"), dir / "a (2).txt");
  // A download still running holds its name.
  EXPECT_EQ(chosen(dir, "a.txt", {dir / "a (2).txt"}), dir / "a (3).txt");
  // A dangling link is an entry too: writing there would follow it.
  fs::create_symlink(dir / "nowhere", dir / "b.txt");
  EXPECT_EQ(chosen(dir, "b.txt"), dir / "b (1).txt");
  // The number goes before the last extension; a leading dot starts none.
  touch("archive.tar.gz");
  EXPECT_EQ(chosen(dir, "archive.tar.gz"), dir / "archive.tar (1).gz");
  touch(".profile");
  EXPECT_EQ(chosen(dir, ".profile"), dir / ".profile (1)");
  touch("noext");
  EXPECT_EQ(chosen(dir, "noext"), dir / "noext (1)");
  fs::remove_all(dir);
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Names longer than the file system takes are cut to its limit (255 bytes
// here) between characters, the extension kept, numbered ones too.
TEST(GtkFiles, UniquePathShortensNamesToTheFolderLimit) {
  const fs::path dir = fresh_dir("long");
  struct Case {
    std::string existing;  // made first when not empty
    std::string name;
    std::string want;
  };
  const std::string x251 = repeat("x", 251);
  const std::vector<Case> cases = {
      // 300 bytes of two-byte characters: 251 bytes of room end mid-character.
      {"", repeat("\u00e9", 148) + ".pdf", repeat("\u00e9", 125) + ".pdf"},
      {"", repeat("y", 296) + ".pdf", repeat("y", 251) + ".pdf"},
      // Three-byte characters at the cut, no extension.
      {"", "a" + repeat("\u20ac", 100), "a" + repeat("\u20ac", 84)},
      // An "extension" that leaves no room for a name is cut like the rest.
      {"", "a." + repeat("z", 298), "a." + repeat("z", 253)},
      // Names that fit until they are numbered.
      {x251 + ".pdf", x251 + ".pdf", repeat("x", 247) + " (1).pdf"},
      {repeat("w", 248) + ".pdf", repeat("w", 248) + ".pdf", repeat("w", 247) + " (1).pdf"},
      {repeat("v", 255), repeat("v", 255), repeat("v", 251) + " (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    if (!c.existing.empty()) std::ofstream(dir / c.existing) << "x";
    auto path = gtk::unique_path_in(dir, c.name, {});
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(path->filename().string(), c.want);
    EXPECT_LE(path->filename().string().size(), 255U);
    std::ofstream(*path) << "saved";
    EXPECT_TRUE(fs::exists(*path)) << "the file system refused " << *path;
  }
  fs::remove_all(dir);
}

// Whatever goes wrong, an answer comes at once: never a loop over names.
TEST(GtkFiles, UniquePathFailsInsteadOfSearchingOn) {
  const fs::path dir = fresh_dir("broken");
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "loop", dir / "loop");
  fs::create_directories(dir / "full");
  std::set<fs::path> all_taken;
  all_taken.insert(dir / "full" / "a.txt");
  for (unsigned n = 1; n <= gtk::kMaxNameAttempts; ++n) {
    all_taken.insert(dir / "full" / ("a (" + std::to_string(n) + ").txt"));
  }
  const std::vector<std::pair<std::string, fs::path>> folders = {
      {"a regular file", dir / "file"},
      {"a link to itself", dir / "loop"},
      {"missing", dir / "missing"},
      {"under a regular file", dir / "file" / "Downloads"},
  };
  for (const auto& [what, folder] : folders) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(chosen(folder, "a.txt"), "error") << what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << what;
  }
  EXPECT_EQ(chosen(dir / "full", "a.txt", all_taken), "error");
  all_taken.erase(dir / "full" / ("a (" + std::to_string(gtk::kMaxNameAttempts) + ").txt"));
  EXPECT_EQ(chosen(dir / "full", "a.txt", all_taken),
            dir / "full" / ("a (" + std::to_string(gtk::kMaxNameAttempts) + ").txt"));
  fs::remove_all(dir);
}

TEST(GtkFiles, AutostartEntryQuotesTheCommand) {
  const std::string entry = gtk::autostart_entry("Velmora", "my.tarnwell.velmora",
                                                 "/opt/My Apps/velmora$1\\x\"", {"--hidden"});
  // Quoting rule first ($, ", \ escaped), then the value escape doubles each
  // backslash.
  EXPECT_NE(entry.find("Exec=\"/opt/My Apps/velmora\\\\$1\\\\\\\\x\\\\\"\" \"--hidden\"\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("Name=Velmora\n"), std::string::npos);
  EXPECT_NE(entry.find("Icon=my.tarnwell.velmora\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0U);
  // A line break in a value cannot start a key of its own.
  const std::string odd = gtk::autostart_entry("A\nHidden=true", "i\nHidden=true", "/bin/x", {});
  EXPECT_EQ(odd.find("\nHidden=true"), std::string::npos) << odd;
}

// The entry as a session starts it (GLib's desktop-app reader and launcher):
// for program paths with every character the Exec key treats specially, the
// program itself runs with the arguments, the entry is skipped once the
// program is gone, and exec_program reads back the program.
TEST(GtkFiles, AutostartEntryStartsAwkwardPaths) {
  const fs::path dir =
      fs::temp_directory_path() / ("velmora-autostart-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path ran = dir / "ran";
  for (const std::string folder : {
           "plain",
           "My Apps",
           "100%",
           "%% and %f %u %c",
           "quote\"d 'single'",
           "$HOME `id` \\x",
           "a=b;c&d|e<f>g*h?i#j(k)l~",
           "line\nbreak",
           " leading blank",
       }) {
    SCOPED_TRACE(folder);
    const fs::path program = dir / folder / "velmora";
    fs::create_directories(program.parent_path());
    {
      std::ofstream script(program);
      script << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << ran.string() << "'\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    const std::string text =
        gtk::autostart_entry(" Velmora", "my.tarnwell.velmora", program, {"--hidden", "a b%"});
    const fs::path file = dir / "entry.desktop";
    std::ofstream(file) << text;

    const gtk::GKeyFilePtr keys(g_key_file_new());
    ASSERT_TRUE(g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr))
        << text;
    const auto value = [&](const char* key) {
      const gtk::GCharPtr v(
          g_key_file_get_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, key, nullptr));
      return v ? std::string(v.get()) : std::string("(none)");
    };
    EXPECT_EQ(value(G_KEY_FILE_DESKTOP_KEY_NAME), " Velmora");
    EXPECT_EQ(value(G_KEY_FILE_DESKTOP_KEY_TRY_EXEC), program.string());
    EXPECT_EQ(value(G_KEY_FILE_DESKTOP_KEY_TYPE), "Application");
    EXPECT_EQ(value("X-GNOME-Autostart-enabled"), "true");
    EXPECT_EQ(gtk::exec_program(value(G_KEY_FILE_DESKTOP_KEY_EXEC)), program);

    auto info =
        gtk::GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new_from_filename(file.c_str()));
    ASSERT_TRUE(info) << "GLib refuses the entry:\n" << text;
    fs::remove(ran);
    gtk::ErrorOut error;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, error.out()))
        << error.message() << "\n"
        << text;
    std::string seen;
    for (int i = 0; i < 200 && seen.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream in(ran);
      seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(seen, program.string() + "\n--hidden\na b%\n") << text;

    // Gone (the package removed): a runner skips the entry.
    fs::remove(program);
    EXPECT_FALSE(gtk::GObjectPtr<GDesktopAppInfo>::adopt(
        g_desktop_app_info_new_from_filename(file.c_str())));
  }
  fs::remove_all(dir);
}

// The path that starts the program after its file was replaced, as a package
// upgrade does it (a new file renamed over the old): the kernel then names the
// running file "<path> (deleted)".
TEST(GtkFiles, ProgramPathAfterAnUpgrade) {
  const fs::path dir = fs::temp_directory_path() / ("velmora-upgrade-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin dir");
  const auto make_program = [](const fs::path& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
  };
  const auto status_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  };
  const auto path_of = [](const Result<fs::path>& r) { return r.ok() ? *r : fs::path("(error)"); };
  const fs::path program = dir / "bin dir" / "velmora";
  make_program(program);
  const struct stat running = status_of(program);
  // Still in place: its own path, even one that ends like the kernel's mark.
  EXPECT_EQ(path_of(gtk::program_path_from(program.string(), running)), program);
  const fs::path marked = dir / "bin dir" / "velmora (deleted)";
  make_program(marked);
  EXPECT_EQ(path_of(gtk::program_path_from(marked.string(), status_of(marked))), marked);

  // Replaced: the installed path, where the new version is.
  make_program(dir / "new");
  fs::rename(dir / "new", program);
  EXPECT_EQ(path_of(gtk::program_path_from(program.string() + " (deleted)", running)), program);
  // Replaced by something that cannot run, or removed: no path at all.
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(gtk::program_path_from(program.string() + " (deleted)", running).ok());
  fs::remove(program);
  EXPECT_FALSE(gtk::program_path_from(program.string() + " (deleted)", running).ok());
  EXPECT_FALSE(gtk::program_path_from(program.string(), running).ok());
  fs::remove_all(dir);
}

TEST(GtkFiles, LocalPagesServeOnlyTableEntries) {
  const config::PageTable pages = config::embedded_pages();
  auto index = gtk::local_page(pages, "velmora://localhost/index.html");
  ASSERT_TRUE(index.ok());
  EXPECT_NE(index->find("<html"), std::string::npos);
  EXPECT_TRUE(gtk::local_page(pages, "velmora://localhost/rail.html?x=1#y").ok());
  for (const char* uri :
       {"velmora://localhost/nope.html", "velmora://localhost/", "velmora://other/index.html",
        "velmora://localhost:1/index.html", "velmora://u@localhost/index.html",
        "https://localhost/index.html", "velmora://localhost/../index.html/x",
        "velmora://localhost//index.html", "velmora://localhost/INDEX.html",
        "velmora://localhost/%69ndex.html", "velmora:///etc/passwd", "not a url"}) {
    EXPECT_FALSE(gtk::local_page(pages, uri).ok()) << uri;
  }
}

// ---------------------------------------------------------------- the loop

// Runs `f` on the main thread and waits for its result (test side).
template <class F>
auto on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  std::promise<R> promise;
  auto future = promise.get_future();
  auto* job = new std::function<void()>([&] {
    if constexpr (std::is_void_v<R>) {
      f();
      promise.set_value();
    } else {
      promise.set_value(f());
    }
  });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  return future.get();
}

bool wait_for(const std::function<bool()>& done, int timeout_ms = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool visible = false;
  bool mapped = false;
};

// What GTK did with the views of the test window, in insertion order.
std::vector<Geometry> view_geometry(const char* title) {
  std::vector<Geometry> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t != nullptr; t = t->next) {
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), title) != 0) continue;
    GtkWidget* layout = gtk_bin_get_child(GTK_BIN(t->data));
    GList* children = gtk_container_get_children(GTK_CONTAINER(layout));
    for (GList* c = children; c != nullptr; c = c->next) {
      Geometry g;
      gtk_container_child_get(GTK_CONTAINER(layout), GTK_WIDGET(c->data), "x", &g.x, "y", &g.y,
                              nullptr);
      gtk_widget_get_size_request(GTK_WIDGET(c->data), &g.width, &g.height);
      g.visible = gtk_widget_get_visible(GTK_WIDGET(c->data)) != FALSE;
      g.mapped = gtk_widget_get_mapped(GTK_WIDGET(c->data)) != FALSE;
      out.push_back(g);
    }
    g_list_free(children);
  }
  g_list_free(tops);
  return out;
}

int toplevel_count() {
  GList* tops = gtk_window_list_toplevels();
  const int n = static_cast<int>(g_list_length(tops));
  g_list_free(tops);
  return n;
}

// What the handlers saw; written on the main thread, read by the worker.
struct Seen {
  std::mutex mutex;
  std::map<std::string, std::string> titles;
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  std::vector<std::string> calls;
  std::vector<RunEvent> run_events;
  std::vector<std::string> downloads;  // "requested <dest>" / "finished <ok> <path>"
  std::vector<std::string> menu_events;
  std::vector<std::string> icon_events;  // "<kind> <button> <state>" as numbers
  std::vector<std::string> badges;
  bool refuse_downloads = false;

  std::string title(const std::string& view) {
    std::lock_guard lock(mutex);
    auto it = titles.find(view);
    return it == titles.end() ? std::string() : it->second;
  }
  template <class T>
  T copy(const T& field) {
    std::lock_guard lock(mutex);
    return field;
  }
};

// ---------------------------------------------------------------- tray over D-Bus

// The watcher stand-in, started as the panel would be; SIGTERM at the end.
class WatcherStandin {
 public:
  explicit WatcherStandin(fs::path log) : log_(std::move(log)) {
    fs::remove(log_);
    const std::string path = VELMORA_SNI_WATCHER;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), path.c_str(), "--log", log_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  WatcherStandin(const WatcherStandin&) = delete;
  WatcherStandin& operator=(const WatcherStandin&) = delete;
  ~WatcherStandin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The first registration: "<bus name> <object path>".
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> registration() const {
    for (const auto& line : lines()) {
      if (line == "ready") continue;
      auto space = line.find(' ');
      if (space != std::string::npos)
        return std::pair(line.substr(0, space), line.substr(space + 1));
    }
    return std::nullopt;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

using velmora::testing::bus_call;
using velmora::testing::item_property;
using velmora::testing::menu_layout;

// A call to the tray's objects as a panel makes it: here every error fails the test.
void fail_on_error(const char* method, const char* message) {
  ADD_FAILURE() << method << ": " << message;
}

void isolate_user_dirs() {
  const fs::path root =
      fs::temp_directory_path() / ("velmora-gtk-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* d : {"home", "data", "cache", "config", "runtime"})
    fs::create_directories(root / d);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
}

constexpr const char* kTitle = "Velmora · ujian";

TEST(GtkBackendLoop, WindowsViewsLocalPagesEvalAndBridge) {
  isolate_user_dirs();
  int argc = 1;
  static char arg0[] = "gtk_backend_test";
  static char* argv_storage[] = {arg0, nullptr};
  char** argv = argv_storage;

  auto backend = gtk::make_backend(argc, argv);
  auto core = std::make_shared<AppCore>();
  core->backend = backend;
  core->args = {"gtk_backend_test"};
  core->context.config.identity.identifier =
      "my.tarnwell.gtktest" + std::to_string(::getpid()) + ".velmora";
  core->context.config.identity.product_name = "Velmora";
  core->context.pages = config::embedded_pages();
  App app(core);

  Seen seen;
  std::vector<WindowEvent::Kind> window_events;
  core->window_event_handler = [&](const Window&, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::CloseRequested) event.prevent_close = true;
    std::lock_guard lock(seen.mutex);
    window_events.push_back(event.kind);
  };
  core->invoke_handler = [&](const App&, Invoke& invoke) {
    {
      std::lock_guard lock(seen.mutex);
      seen.calls.push_back(invoke.command + " " + invoke.args_json + " from " +
                           invoke.webview->label());
    }
    if (invoke.command == "echo") {
      // Answered later, from a worker: the reply must still reach the page.
      auto responder = invoke.responder;
      auto args = invoke.args;
      std::thread([responder, args] { responder.resolve(args); }).detach();
    } else {
      invoke.responder.reject("tolak \"ini\"");
    }
    return true;
  };

  auto titles_to = [&seen](const std::string& label) {
    WebViewConfig c;
    c.label = label;
    c.on_title_changed = [&seen](const WebView& v, const std::string& t) {
      std::lock_guard lock(seen.mutex);
      seen.titles[v.label()] = t;
    };
    return c;
  };

  core->setup = [&](const App& a) -> Status {
    WindowConfig w{"main", kTitle, {800, 600}, {400, 300}, true};
    auto window = a.create_window(w);
    if (!window) return window.error();
    // The rest runs on a worker, as the program's tasks do.
    a.spawn([&, a] {
      // A failed assertion leaves `checks` early; the loop must still end.
      auto checks = [&] {
        Backend& b = a.backend();
        EXPECT_TRUE(b.has_window("main"));
        EXPECT_FALSE(a.create_window(WindowConfig{"main", "x", {100, 100}, {}, true}).ok());

        auto scale = b.window_scale_factor("main");
        ASSERT_TRUE(scale.ok());
        EXPECT_TRUE(wait_for([&] {
          auto size = b.window_inner_size("main");
          return size.ok() && size->width == static_cast<std::uint32_t>(800 * *scale) &&
                 size->height == static_cast<std::uint32_t>(600 * *scale);
        }));

        // Three views: a local page, a hidden one, one with a navigation guard.
        auto page = titles_to("page");
        page.app_page = "index.html";
        ASSERT_TRUE(b.add_webview(a, "main", page, {10.4, 20.6}, {300.2, 200.7}).ok());
        EXPECT_FALSE(b.add_webview(a, "main", page, {0, 0}, {10, 10}).ok()) << "label taken";
        EXPECT_FALSE(b.add_webview(a, "nowhere", titles_to("other"), {0, 0}, {10, 10}).ok());

        auto hidden = titles_to("hidden");
        hidden.app_page = "index.html";
        ASSERT_TRUE(b.add_webview(a, "main", hidden, {0, 0}, {50, 50}).ok());
        ASSERT_TRUE(b.webview_hide("hidden").ok());
        ASSERT_TRUE(b.webview_set_bounds("hidden", {64, 0}, {735.5, 600}).ok());

        auto guarded = titles_to("guarded");
        guarded.app_page = "index.html";
        guarded.on_navigation = [&seen](const NavigationRequest& n) {
          std::lock_guard lock(seen.mutex);
          seen.navigations.push_back(n.url.href());
          return n.url.search() != "?no";
        };
        guarded.on_new_window = [&seen](const url::Url& u, const WindowFeatures&) {
          std::lock_guard lock(seen.mutex);
          seen.new_windows.push_back(u.href());
          return NewWindowResponse::Allow;
        };
        guarded.on_download = [&seen](const WebView&, DownloadEvent& e) {
          std::lock_guard lock(seen.mutex);
          if (e.kind == DownloadEvent::Kind::Requested) {
            seen.downloads.push_back("requested " + e.destination.string());
            return !seen.refuse_downloads;
          }
          seen.downloads.push_back(std::string("finished ") + (e.success ? "ok " : "failed ") +
                                   (e.path ? e.path->string() : "-"));
          return true;
        };
        guarded.main_frame_init_script = "window.__initRan = (window.__initRan || 0) + 1;";
        ASSERT_TRUE(b.add_webview(a, "main", guarded, {0, 0}, {0, 600}).ok());

        auto listed = b.window_webviews("main");
        ASSERT_TRUE(listed.ok());
        EXPECT_EQ(*listed, (std::vector<std::string>{"page", "hidden", "guarded"}));

        const auto geometry = on_main([] { return view_geometry(kTitle); });
        ASSERT_EQ(geometry.size(), 3U);
        // Edges rounded: 10.4 -> 10, 310.6 -> 311; 20.6 -> 21, 221.3 -> 221.
        EXPECT_EQ(geometry[0].x, 10);
        EXPECT_EQ(geometry[0].y, 21);
        EXPECT_EQ(geometry[0].width, 301);
        EXPECT_EQ(geometry[0].height, 200);
        EXPECT_TRUE(geometry[0].visible);
        // Hidden views are placed all the same.
        EXPECT_EQ(geometry[1].x, 64);
        EXPECT_EQ(geometry[1].width, 736);
        EXPECT_FALSE(geometry[1].visible);
        // An empty view is kept off the screen (GTK would give it a pixel),
        // also when it is asked to show and when the window is shown again.
        EXPECT_FALSE(geometry[2].visible);
        ASSERT_TRUE(b.webview_show("guarded").ok());
        ASSERT_TRUE(b.window_hide("main").ok());
        ASSERT_TRUE(b.window_show("main").ok());
        const auto reshown = on_main([] { return view_geometry(kTitle); });
        ASSERT_EQ(reshown.size(), 3U);
        EXPECT_FALSE(reshown[2].visible);
        EXPECT_FALSE(reshown[2].mapped);
        EXPECT_FALSE(reshown[1].visible) << "a hidden view came back with the window";
        EXPECT_TRUE(reshown[0].visible);

        // The local scheme serves the table's page (its title arrives).
        EXPECT_TRUE(wait_for([&] { return seen.title("page") == "Velmora"; }))
            << seen.title("page");
        auto url = b.webview_url("page");
        ASSERT_TRUE(url.ok());
        EXPECT_EQ(*url, local_page_url("index.html"));

        // Eval, and what the scheme answers for a table entry and for anything else.
        ASSERT_TRUE(
            b.webview_eval("page",
                           "Promise.all(['/index.html', '/nope.html', '/dist/index.html'].map("
                           "  p => fetch(p).then(r => p + ':' + r.status, e => p + ':error')))"
                           ".then(r => { document.title = r.join(' '); })")
                .ok());
        EXPECT_TRUE(wait_for([&] {
          return seen.title("page") == "/index.html:200 /nope.html:error /dist/index.html:error";
        })) << seen.title("page");

        // The bridge: answered from a worker, and a rejection that is a text.
        ASSERT_TRUE(b.webview_eval("page",
                                   "window.__SHELL_BRIDGE__.invoke('echo', {n: 1, s: 'ü'})"
                                   ".then(v => window.__SHELL_BRIDGE__.invoke('deny', v).then("
                                   "  () => { document.title = 'wrong'; },"
                                   "  e => { document.title = JSON.stringify([v.n, v.s, e]); }))")
                        .ok());
        EXPECT_TRUE(wait_for([&] { return seen.title("page") == R"([1,"ü","tolak \"ini\""])"; }))
            << seen.title("page");
        {
          auto calls = seen.copy(seen.calls);
          ASSERT_EQ(calls.size(), 2U);
          EXPECT_EQ(calls[0], R"(echo {"n":1,"s":"ü"} from page)");
        }
        // A call as long as the bound (the name, the text and its two quotes)
        // passes every check on its way; one character more reaches nothing.
        {
          const std::size_t chars = kMaxPageCallLength - 4 - 2;
          const auto echo = [](std::size_t n) {
            return "window.__SHELL_BRIDGE__.invoke('echo', 'x'.repeat(" + std::to_string(n) +
                   ")).then(v => 'ok ' + v.length, e => String(e))";
          };
          ASSERT_TRUE(b.webview_eval("page", "Promise.all([" + echo(chars) + ", " +
                                                 echo(chars + 1) +
                                                 "]).then(r => { document.title = r.join(); })")
                          .ok());
          EXPECT_TRUE(wait_for([&] {
            return seen.title("page") ==
                   "ok " + std::to_string(chars) + "," + std::string(kPageCallTooLong);
          })) << seen.title("page");
          EXPECT_EQ(seen.copy(seen.calls).size(), 3U);
        }

        // The navigation guard: asked for every load; a refusal keeps the page.
        EXPECT_TRUE(wait_for([&] { return seen.title("guarded") == "Velmora"; }));
        ASSERT_TRUE(b.webview_eval("guarded", "location.href = '/index.html?no'").ok());
        EXPECT_TRUE(wait_for([&] {
          auto n = seen.copy(seen.navigations);
          return !n.empty() && n.back() == local_page_url("index.html?no");
        }));
        ASSERT_TRUE(b.webview_eval("guarded", "document.title = 'still here'").ok());
        EXPECT_TRUE(wait_for([&] { return seen.title("guarded") == "still here"; }));
        EXPECT_EQ(*b.webview_url("guarded"), local_page_url("index.html"));

        // The init script and the bridge are the top frame's alone; frames
        // still pass the navigation guard.
        ASSERT_TRUE(b.webview_eval(
                         "guarded",
                         "const f = document.createElement('iframe'); f.src = '/index.html?frame';"
                         "f.onload = () => { document.title = [window.__initRan,"
                         "  f.contentWindow.__initRan, typeof f.contentWindow.__SHELL_BRIDGE__,"
                         "  typeof window.__SHELL_BRIDGE__].join(); };"
                         "document.body.appendChild(f);")
                        .ok());
        EXPECT_TRUE(wait_for([&] { return seen.title("guarded") == "1,,undefined,object"; }))
            << seen.title("guarded");
        {
          auto n = seen.copy(seen.navigations);
          EXPECT_NE(std::find(n.begin(), n.end(), local_page_url("index.html?frame")), n.end());
        }

        // A window created hidden is realised, not mapped, and knows its size.
        ASSERT_TRUE(a.create_window(WindowConfig{"quiet", "quiet", {640.4, 480}, {}, false}).ok());
        auto quiet = b.window_inner_size("quiet");
        ASSERT_TRUE(quiet.ok());
        EXPECT_EQ(quiet->width, static_cast<std::uint32_t>(640 * *scale));
        EXPECT_EQ(quiet->height, static_cast<std::uint32_t>(480 * *scale));
        EXPECT_FALSE(on_main([] {
          GList* tops = gtk_window_list_toplevels();
          bool mapped = false;
          for (GList* t = tops; t != nullptr; t = t->next) {
            if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), "quiet") == 0) {
              mapped = gtk_widget_get_mapped(GTK_WIDGET(t->data)) != FALSE;
            }
          }
          g_list_free(tops);
          return mapped;
        }));

        // Downloads land in ~/Downloads under a name that replaces nothing,
        // with the page's path stripped; each is reported once.
        const fs::path downloads = fs::path(g_get_home_dir()) / "Downloads";
        fs::create_directories(downloads);
        std::ofstream(downloads / "f.txt") << "keep";
        const std::string click =
            "(() => { const a = document.createElement('a');"
            "  a.href = 'data:application/octet-stream;base64,aGk='; a.download = '../f.txt';"
            "  document.body.appendChild(a); a.click(); })()";
        ASSERT_TRUE(b.webview_eval("guarded", click).ok());
        EXPECT_TRUE(wait_for([&] { return seen.copy(seen.downloads).size() >= 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(seen.copy(seen.downloads),
                  (std::vector<std::string>{"requested " + (downloads / "f (1).txt").string(),
                                            "finished ok " + (downloads / "f (1).txt").string()}));
        std::string kept, saved;
        std::getline(std::ifstream(downloads / "f.txt"), kept);
        std::getline(std::ifstream(downloads / "f (1).txt"), saved);
        EXPECT_EQ(kept, "keep");
        EXPECT_EQ(saved, "hi");
        // A refused download is cancelled: no file, no finished report.
        {
          std::lock_guard lock(seen.mutex);
          seen.refuse_downloads = true;
          seen.downloads.clear();
        }
        ASSERT_TRUE(b.webview_eval("guarded", click).ok());
        EXPECT_TRUE(wait_for([&] { return !seen.copy(seen.downloads).empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(seen.copy(seen.downloads),
                  std::vector<std::string>{"requested " + (downloads / "f (2).txt").string()});
        EXPECT_FALSE(fs::exists(downloads / "f (2).txt"));

        // A new window is reported, never made.
        const int windows_before = on_main([] { return toplevel_count(); });
        ASSERT_TRUE(b.webview_eval("guarded", "window.open('https://example.invalid/x')").ok());
        EXPECT_TRUE(wait_for([&] { return !seen.copy(seen.new_windows).empty(); }));
        EXPECT_EQ(seen.copy(seen.new_windows),
                  std::vector<std::string>{"https://example.invalid/x"});
        EXPECT_EQ(on_main([] { return toplevel_count(); }), windows_before);

        // Closing forgets the view; its handle then fails.
        ASSERT_TRUE(b.webview_close("hidden").ok());
        EXPECT_FALSE(b.has_webview("hidden"));
        EXPECT_FALSE(b.webview_show("hidden").ok());
        EXPECT_EQ(*b.window_webviews("main"), (std::vector<std::string>{"page", "guarded"}));
        EXPECT_EQ(on_main([] { return view_geometry(kTitle); }).size(), 2U);

        // Page scripts cannot reach the message handler at all: it lives in
        // the bridge's own script world, so a forged call has nowhere to go.
        ASSERT_TRUE(b.webview_eval("page",
                                   "const h = window.webkit && window.webkit.messageHandlers;"
                                   "document.title = 'handler ' + typeof (h && h.velmoraBridge);")
                        .ok());
        EXPECT_TRUE(wait_for([&] { return seen.title("page") == "handler undefined"; }))
            << seen.title("page");
        EXPECT_EQ(seen.copy(seen.calls).size(), 3U);

        // The tray: the icon file is written, a menu is built from records, and
        // setting a check item's state is no choice of the user's.
        TrayConfig tray;
        tray.id = "main";
        tray.icon =
            Image{32, 32, {config::tray_icon_rgba().begin(), config::tray_icon_rgba().end()}};
        tray.tooltip = "Velmora";
        tray.on_menu_event = [&seen](const App&, const std::string& id) {
          std::lock_guard lock(seen.mutex);
          seen.menu_events.push_back(id);
        };
        tray.on_icon_event = [&seen](const App&, const TrayIconEvent& event) {
          std::lock_guard lock(seen.mutex);
          seen.icon_events.push_back(std::to_string(static_cast<int>(event.kind)) + " " +
                                     std::to_string(static_cast<int>(event.button)) + " " +
                                     std::to_string(static_cast<int>(event.state)));
        };
        // No watcher on the bus yet: the icon is still made.
        ASSERT_TRUE(b.create_tray(a, tray).ok());
        EXPECT_FALSE(b.create_tray(a, tray).ok()) << "id taken";
        EXPECT_FALSE(
            b.create_tray(a, TrayConfig{"bad", Image{2, 2, {1, 2, 3}}, "", true, {}, {}}).ok());
        EXPECT_TRUE(b.has_tray("main"));
        auto menu =
            b.menu_with_items({MenuItem{MenuItem::Kind::Item, "open", "Buka", true, false, {}},
                               MenuItem{MenuItem::Kind::Separator, "", "", true, false, {}}});
        ASSERT_TRUE(menu.ok());
        ASSERT_TRUE(
            b.menu_append(*menu,
                          MenuItem{MenuItem::Kind::Check, "autostart", "Mula", true, true, {}})
                .ok());
        EXPECT_EQ(menu->items.size(), 3U);
        EXPECT_TRUE(b.tray_set_menu("main", *menu).ok());
        EXPECT_TRUE(b.tray_set_tooltip("main", "Velmora (3)").ok());
        EXPECT_FALSE(b.tray_set_menu("nope", *menu).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(seen.copy(seen.menu_events).empty());

        // A panel comes: the item registers with it and answers as an item
        // that is not a menu, with the tooltip, the picture and the menu.
        const fs::path watcher_log =
            fs::temp_directory_path() / ("velmora-watcher-" + std::to_string(::getpid()) + ".log");
        std::string name;
        std::string path;
        {
          WatcherStandin watcher(watcher_log);
          ASSERT_TRUE(wait_for([&] { return watcher.registration().has_value(); }))
              << "the item never registered";
          std::tie(name, path) = *watcher.registration();
        }
        auto is_menu = item_property(name, path, "ItemIsMenu", fail_on_error);
        ASSERT_TRUE(is_menu);
        EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
        for (const auto& [property, want] : std::vector<std::pair<const char*, std::string>>{
                 {"Id", core->context.config.identity.identifier},
                 {"Category", "ApplicationStatus"},
                 {"Status", "Active"},
                 {"Title", "Velmora (3)"}}) {
          auto value = item_property(name, path, property, fail_on_error);
          ASSERT_TRUE(value) << property;
          EXPECT_EQ(g_variant_get_string(value.get(), nullptr), want) << property;
        }
        auto tooltip = item_property(name, path, "ToolTip", fail_on_error);
        ASSERT_TRUE(tooltip);
        const gchar* tip_title = nullptr;
        g_variant_get_child(tooltip.get(), 2, "&s", &tip_title);
        EXPECT_STREQ(tip_title, "Velmora (3)");
        // The picture: one 32x32 image, each pixel A, R, G, B.
        auto pixmap = item_property(name, path, "IconPixmap", fail_on_error);
        ASSERT_TRUE(pixmap);
        ASSERT_EQ(g_variant_n_children(pixmap.get()), 1U);
        g_autoptr(GVariant) image = g_variant_get_child_value(pixmap.get(), 0);
        gint32 width = 0;
        gint32 height = 0;
        g_autoptr(GVariant) bytes = nullptr;
        g_variant_get(image, "(ii@ay)", &width, &height, &bytes);
        EXPECT_EQ(width, 32);
        EXPECT_EQ(height, 32);
        gsize size = 0;
        const auto* argb = static_cast<const std::uint8_t*>(
            g_variant_get_fixed_array(bytes, &size, sizeof(std::uint8_t)));
        const auto& rgba = tray.icon.rgba;
        ASSERT_EQ(size, rgba.size());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; i += 4) {
          if (argb[i] != rgba[i + 3] || argb[i + 1] != rgba[i] || argb[i + 2] != rgba[i + 1] ||
              argb[i + 3] != rgba[i + 2])
            ++wrong;
        }
        EXPECT_EQ(wrong, 0U) << "pixels not in ARGB order";

        auto menu_path = item_property(name, path, "Menu", fail_on_error);
        ASSERT_TRUE(menu_path);
        const std::string menu_object = g_variant_get_string(menu_path.get(), nullptr);
        auto layout = menu_layout(name, menu_object, fail_on_error);
        ASSERT_EQ(layout.size(), 3U);
        EXPECT_EQ(layout[0].props["label"], "Buka");
        EXPECT_EQ(layout[1].props["type"], "separator");
        EXPECT_EQ(layout[2].props["label"], "Mula");
        EXPECT_EQ(layout[2].props["toggle-type"], "checkmark");
        EXPECT_EQ(layout[2].props["toggle-state"], "1");

        // A click in the panel's menu reaches the handler with the item's id.
        bus_call(name, menu_object, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", layout[0].id, "clicked", g_variant_new_int32(0), 0U),
                 fail_on_error);
        EXPECT_TRUE(wait_for(
            [&] { return seen.copy(seen.menu_events) == std::vector<std::string>{"open"}; }));
        // Left click (Activate) and middle click (SecondaryActivate), on release.
        bus_call(name, path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5),
                 fail_on_error);
        bus_call(name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                 g_variant_new("(ii)", 5, 5), fail_on_error);
        bus_call(name, path, "org.kde.StatusNotifierItem", "Scroll",
                 g_variant_new("(is)", 1, "vertical"), fail_on_error);
        const auto kClick = std::to_string(static_cast<int>(TrayIconEvent::Kind::Click));
        const auto kUp = std::to_string(static_cast<int>(TrayIconEvent::State::Up));
        EXPECT_TRUE(wait_for([&] { return seen.copy(seen.icon_events).size() == 2; }));
        EXPECT_EQ(
            seen.copy(seen.icon_events),
            (std::vector<std::string>{
                kClick + " " + std::to_string(static_cast<int>(TrayIconEvent::Button::Left)) + " " +
                    kUp,
                kClick + " " + std::to_string(static_cast<int>(TrayIconEvent::Button::Middle)) +
                    " " + kUp}));

        // A new menu is one swap, announced to the panel.
        {
          g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
          std::atomic<int> updates{0};
          const guint subscription = g_dbus_connection_signal_subscribe(
              bus, name.c_str(), "com.canonical.dbusmenu", "LayoutUpdated", menu_object.c_str(),
              nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant*, gpointer data) { ++*static_cast<std::atomic<int>*>(data); },
              &updates, nullptr);
          auto other = b.menu_with_items(
              {MenuItem{MenuItem::Kind::Item, "quit", "Keluar", true, false, {}}});
          ASSERT_TRUE(other.ok());
          EXPECT_TRUE(b.tray_set_menu("main", *other).ok());
          // The signal is delivered on the loop's (main) thread.
          EXPECT_TRUE(wait_for([&] { return updates.load() > 0; }));
          g_dbus_connection_signal_unsubscribe(bus, subscription);
          auto swapped = menu_layout(name, menu_object, fail_on_error);
          ASSERT_EQ(swapped.size(), 1U);
          EXPECT_EQ(swapped[0].props["label"], "Keluar");
          EXPECT_EQ(swapped[0].props.count("toggle-type"), 0U);
        }

        // Each label shows exactly the text it was given. A panel takes a
        // single "_" for the access-key mark, so each is doubled; nothing else
        // in a label is special (no markup, no field codes).
        {
          const std::vector<std::pair<std::string, std::string>> labels = {
              {"Dok_Saya", "Dok__Saya"},
              {"__", "____"},
              {"a_b_c", "a__b__c"},
              {"_x_", "__x__"},
              {"\u00c9_\u00e9", "\u00c9__\u00e9"},
              {"%", "%"},
              {"%u %%", "%u %%"},
              {"<b>x</b>", "<b>x</b>"},
              {"&amp;", "&amp;"},
              {"&x &&y", "&x &&y"},
              {"\\_n", "\\__n"}};
          std::vector<MenuItem> items;
          for (const auto& [text, exported] : labels) {
            items.push_back(MenuItem{MenuItem::Kind::Item, "bm:1", text, true, false, {}});
          }
          items.push_back(MenuItem{MenuItem::Kind::Check, "c", "Mula_x", true, false, {}});
          auto odd = b.menu_with_items(items);
          ASSERT_TRUE(odd.ok());
          ASSERT_TRUE(b.tray_set_menu("main", *odd).ok());
          auto shown = menu_layout(name, menu_object, fail_on_error);
          ASSERT_EQ(shown.size(), labels.size() + 1);
          for (std::size_t i = 0; i < labels.size(); ++i) {
            EXPECT_EQ(shown[i].props["label"], labels[i].second) << labels[i].first;
            EXPECT_EQ(shown[i].shown(), labels[i].first);
          }
          EXPECT_EQ(shown.back().props["label"], "Mula__x");
          EXPECT_EQ(shown.back().shown(), "Mula_x");
          // The tooltip's title is plain text too: it goes out as given.
          ASSERT_TRUE(b.tray_set_tooltip("main", "<b>x</b> &amp; a_b").ok());
          auto title = item_property(name, path, "Title", fail_on_error);
          ASSERT_TRUE(title);
          EXPECT_STREQ(g_variant_get_string(title.get(), nullptr), "<b>x</b> &amp; a_b");
          auto tip = item_property(name, path, "ToolTip", fail_on_error);
          ASSERT_TRUE(tip);
          const gchar* tip_text = nullptr;
          g_variant_get_child(tip.get(), 2, "&s", &tip_text);
          EXPECT_STREQ(tip_text, "<b>x</b> &amp; a_b");
        }

        // The panel restarts: the item registers with the new watcher.
        {
          WatcherStandin watcher(watcher_log);
          ASSERT_TRUE(wait_for([&] { return watcher.registration().has_value(); }))
              << "the item did not register again";
          EXPECT_EQ(*watcher.registration(), std::pair(name, path));
        }
        fs::remove(watcher_log);

        // Start at login: a desktop entry that runs this very program.
        EXPECT_EQ(*b.autostart_is_enabled(), false);
        ASSERT_TRUE(b.autostart_enable().ok());
        EXPECT_EQ(*b.autostart_is_enabled(), true);
        const fs::path entry = fs::path(g_get_user_config_dir()) / "autostart" /
                               (core->context.config.identity.identifier + ".desktop");
        const std::string text = read_all(entry);
        EXPECT_NE(text.find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() +
                            "\" \"--hidden\"\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\nTryExec=" + fs::read_symlink("/proc/self/exe").string() + "\n"),
                  std::string::npos)
            << text;
        // Under the name and icon of the installed desktop entry.
        EXPECT_NE(text.find("Name=Velmora\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Icon=" + core->context.config.identity.identifier + "\n"),
                  std::string::npos)
            << text;
        ASSERT_TRUE(b.autostart_disable().ok());
        EXPECT_EQ(*b.autostart_is_enabled(), false);
        EXPECT_TRUE(b.autostart_disable().ok()) << "already off";
        // The entry is read as the desktop reads it, and is on only when it
        // starts this very program.
        fs::create_directories(entry.parent_path());
        const std::string self = "Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\"\n";
        for (const auto& [keys, on] : std::vector<std::pair<std::string, bool>>{
                 {self, true},
                 {self + "Hidden=true\n", false},
                 {self + "Hidden=false\n", true},
                 {self + "X-GNOME-Autostart-enabled=false\n", false},
                 {self + "X-GNOME-Autostart-enabled=true\n", true},
                 {self + "Hidden=true\nX-GNOME-Autostart-enabled=true\n", false},
                 {self + "Hidden=maybe\n", true},
                 {"Exec=sh\n", false},
                 {"Exec=/nonexistent/velmora --hidden\n", false},
                 {"Exec=/nonexistent/velmora (deleted) --hidden\n", false},
                 {self + "TryExec=/nonexistent/velmora\n", false},
                 {"Exec=\n", false},
                 {"Exec=\"unclosed\n", false},
             }) {
          std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Velmora\n" << keys;
          auto enabled = b.autostart_is_enabled();
          ASSERT_TRUE(enabled.ok());
          EXPECT_EQ(*enabled, on) << keys;
        }
        ASSERT_TRUE(b.autostart_disable().ok());

        // The launcher badge goes out as a signal on the session bus.
        EXPECT_TRUE(b.set_badge_count(5).ok());
        EXPECT_TRUE(b.set_badge_count(std::nullopt).ok());
        EXPECT_TRUE(wait_for([&] { return seen.copy(seen.badges).size() == 2; }));
        const std::string app_uri =
            "application://" + core->context.config.identity.identifier + ".desktop";
        EXPECT_EQ(seen.copy(seen.badges),
                  (std::vector<std::string>{
                      "('" + app_uri + "', {'count': <int64 5>, 'count-visible': <true>})",
                      "('" + app_uri + "', {'count': <int64 0>, 'count-visible': <false>})"}));

        // A close request the handler prevents keeps the window.
        on_main([] {
          GList* tops = gtk_window_list_toplevels();
          for (GList* t = tops; t != nullptr; t = t->next) {
            if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), kTitle) == 0)
              gtk_window_close(GTK_WINDOW(t->data));
          }
          g_list_free(tops);
        });
        EXPECT_TRUE(wait_for([&] {
          std::lock_guard lock(seen.mutex);
          return std::find(window_events.begin(), window_events.end(),
                           WindowEvent::Kind::CloseRequested) != window_events.end();
        }));
        EXPECT_TRUE(b.has_window("main"));
      };
      checks();
      a.exit(7);
    });
    return {};
  };

  // Listen for launcher-entry signals on this session bus.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        auto* s = static_cast<Seen*>(data);
        gchar* text = g_variant_print(params, TRUE);
        std::lock_guard lock(s->mutex);
        s->badges.emplace_back(text);
        g_free(text);
      },
      &seen, nullptr);

  PluginSet plugins;
  plugins.autostart = AutostartConfig{{"--hidden"}, std::nullopt};
  core->context.package.name = "Velmora";
  ASSERT_TRUE(*backend->start(app, plugins));
  const int code = backend->run(app, [&](const App&, RunEvent e) {
    std::lock_guard lock(seen.mutex);
    seen.run_events.push_back(e);
  });
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(seen.copy(seen.run_events),
            (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
  std::lock_guard lock(seen.mutex);
  EXPECT_NE(std::find(window_events.begin(), window_events.end(), WindowEvent::Kind::Resized),
            window_events.end());
}

// ---------------------------------------------------------------- one instance

pid_t launch(const std::vector<std::string>& args, const std::string& cwd) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status)
                           : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A second launch hands its arguments and directory to the first one and
// exits 0; the first one's own launch is no second launch; SIGTERM ends the
// loop with status 0.
TEST(GtkBackendInstance, SecondLaunchIsHandedOverAndSigtermQuits) {
  const fs::path dir =
      fs::temp_directory_path() / ("velmora-instance-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "elsewhere");
  const std::string log = (dir / "log").string();
  const std::string id = "my.tarnwell.instance" + std::to_string(::getpid()) + ".velmora";
  const std::string helper = VELMORA_GTK_INSTANCE_HELPER;

  const pid_t first = launch({helper, id, log, "--hidden"}, dir.string());
  ASSERT_TRUE(wait_for([&] { return read_all(log) == "ready\n"; })) << read_all(log);

  const pid_t second =
      launch({helper, id, log, "--hidden", "two words"}, (dir / "elsewhere").string());
  EXPECT_EQ(wait_status(second), 0);
  const std::string expected = "ready\nremote\nsecond " + helper + " " + id + " " + log +
                               " --hidden two words cwd=" + (dir / "elsewhere").string() + "\n";
  EXPECT_TRUE(wait_for([&] {
    std::string got = read_all(log);
    // The callback runs on a worker: it may be written before "remote".
    return got.size() == expected.size() && got.find("\nremote\n") != std::string::npos &&
           got.find(expected.substr(expected.find("second"))) != std::string::npos;
  })) << read_all(log);

  kill(first, SIGTERM);
  EXPECT_EQ(wait_status(first), 0);
  EXPECT_NE(read_all(log).find("exit 0\n"), std::string::npos) << read_all(log);
  fs::remove_all(dir);
}

}  // namespace
