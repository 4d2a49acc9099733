#pragma once
// Start-up, what brings the window back, and how the program ends.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/context.h"
#include "shell/shell.h"

namespace velmora {

// Unminimizes, shows and focuses window "main", if it exists. Any thread.
void show_main_window(const shell::App& app);

// A second launch of the program: bring the window forward. Worker thread.
void on_second_instance(const shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// A reopen request brings the window forward; other run events are ignored.
void on_run_event(const shell::App& app, shell::RunEvent event);

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it. Fatal when the thread cannot be started.
config::AppContext build_context_on_thread(config::PageTable pages);

// Start-up up to the built application. Returns nullopt when a running
// instance took this launch over (exit with status 0). Fatal on failure.
std::optional<shell::App> start_up(std::shared_ptr<shell::Backend> backend,
                                   std::vector<std::string> args);

// The whole program: start-up, then the event loop. Returns the exit status.
int run_program(std::shared_ptr<shell::Backend> backend, std::vector<std::string> args);

}  // namespace velmora
