// One launch of a program on the GTK backend, for the single-instance test.
//   gtk_instance_helper <identifier> <log-file> [args...]
// Appends to the log what happened: "remote" when it handed its launch over,
// else "ready", one "second <args> cwd=<dir>" per later launch and
// "exit <code>" when the loop ended.

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "shell/gtk/gtk_backend.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  using namespace velmora::shell;
  if (argc < 3) return 2;
  const std::string log_path = argv[2];
  static std::mutex mutex;
  auto log = [log_path](const std::string& line) {
    std::lock_guard lock(mutex);
    std::ofstream(log_path, std::ios::app) << line << "\n";
  };

  auto backend = gtk::make_backend(argc, argv);
  auto core = std::make_shared<AppCore>();
  core->backend = backend;
  core->context.config.identity.identifier = argv[1];
  core->context.config.identity.product_name = "Velmora";
  App app(core);
  bool visible = true;
  for (int i = 3; i < argc; ++i) visible = visible && std::string(argv[i]) != "--hidden";
  core->setup = [visible](const App& a) -> velmora::Status {
    auto w = a.create_window(WindowConfig{"main", "helper", {300, 200}, {100, 100}, visible});
    if (!w) return w.error();
    return {};
  };

  // As the program does: a close request hides the window.
  core->window_event_handler = [](const Window& w, WindowEvent& e) {
    if (e.kind != WindowEvent::Kind::CloseRequested) return;
    w.hide().ignore();
    e.prevent_close = true;
  };

  PluginSet plugins;
  plugins.single_instance = [log](const App&, std::vector<std::string> args, std::string cwd) {
    std::string line = "second";
    for (const auto& a : args) line += " " + a;
    log(line + " cwd=" + cwd);
  };
  auto started = backend->start(app, plugins);
  if (!started) fatal("start failed: " + started.error().message);
  if (!*started) {
    log("remote");
    return 0;
  }
  const int code = backend->run(app, [log](const App&, RunEvent e) {
    if (e == RunEvent::Ready) log("ready");
  });
  log("exit " + std::to_string(code));
  return code;
}
