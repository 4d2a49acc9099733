// Velmora: the Velmora service in a desktop window.
#include <string>
#include <vector>

#include "shell/gtk/gtk_backend.h"
#include "src/lifecycle.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto backend = velmora::shell::gtk::make_backend(argc, argv);
  return velmora::run_program(std::move(backend), std::move(args));
}
