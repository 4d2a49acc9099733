// Velmora: the Velmora service in a desktop window.
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "shell/gtk/gtk_backend.h"
#include "src/lifecycle.h"

int main(int argc, char** argv) {
  // Before GLib, or anything else, reads the cache home.
  if (auto folders = velmora::shell::gtk::use_own_cache_home(velmora::config::identifier());
      !folders) {
    velmora::shell::exit_with_message("Velmora failed to start: " + folders.error().message, 1);
  }
  std::vector<std::string> args(argv, argv + argc);
  auto backend = velmora::shell::gtk::make_backend(argc, argv);
  return velmora::run_program(std::move(backend), std::move(args));
}
