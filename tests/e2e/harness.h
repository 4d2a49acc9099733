#pragma once
// What the end-to-end tests use to drive the real program inside sandbox.sh and
// to watch it from outside: the X server, the stand-ins' logs, the file system.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _SoupSession SoupSession;

namespace velmora::e2e {

struct GObjectUnref {
  void operator()(void* object) const;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A value the sandbox put in the environment; an empty one fails the test run.
std::string sandbox_env(const char* name);

// Polls `done` every 50 ms until it holds or `timeout` has passed; true if it held.
bool poll_until(const std::function<bool()>& done, milliseconds timeout);

struct ToolResult {
  int status = -1;  // exit status, or -1 when it did not start or ended on a signal
  std::string out;
  std::string err;
};
// Runs a tool (searched in PATH) to its end and captures what it wrote.
ToolResult run_tool(const std::vector<std::string>& argv);

// Changes to the environment a program starts with: a value, or none to unset it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The program under test, started with arguments; killed and reaped at the end
// of the scope when it is still running. Its output goes to `log_path`.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args,
          const std::string& log_path, const EnvChanges& env = {});

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running();
  // The exit status once it has ended within `timeout`; a death by signal N is -N.
  std::optional<int> wait_exit(milliseconds timeout);
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A log of JSON lines that grows while a test runs. `mark` remembers how many
// lines there are, so that a test looks only at what came after.
class JsonLines {
 public:
  explicit JsonLines(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] std::vector<nlohmann::json> all() const;
  [[nodiscard]] std::vector<nlohmann::json> since(std::size_t mark) const;
  [[nodiscard]] std::size_t mark() const { return all().size(); }
  // Waits for an entry after `mark` that `match` accepts.
  std::optional<nlohmann::json> wait_for(std::size_t mark,
                                         const std::function<bool(const nlohmann::json&)>& match,
                                         milliseconds timeout) const;

 private:
  std::string path_;
};

std::vector<std::string> read_lines(const std::string& path);
// A memory figure of /proc/<pid>/status ("VmRSS:", "VmHWM:"), in KiB; -1 when there is none.
long status_kib(pid_t pid, const std::string& key);
// The bodies of the reports `event` that the stand-in's hostile page
// (/_uji/probe) sent since `mark`.
std::vector<nlohmann::json> probe_reports(const JsonLines& requests, std::size_t mark,
                                          const std::string& event);
// How many lines of the file at `path` hold `text`.
std::size_t count_lines_with(const std::string& path, const std::string& text);
// The lines of a program's output in which GTK reports a misuse of itself
// (its criticals and warnings).
std::vector<std::string> gtk_complaints(const std::string& log_path);
// The processes started, directly or not, by `pid` whose name is `name`.
std::vector<pid_t> descendants_named(pid_t pid, const std::string& name);
std::optional<std::string> read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Talks to the service stand-in over HTTPS, trusting only its test certificate.
class StandinClient {
 public:
  StandinClient(std::string host, const std::string& cert_file);
  // POST /_control; false when the stand-in did not take it.
  bool control(const nlohmann::json& change) const;
  // GET a path; the body, or nothing when the status was not 200.
  [[nodiscard]] std::optional<std::string> get(const std::string& path) const;

 private:
  std::string host_;
  std::unique_ptr<SoupSession, GObjectUnref> session_;
};

// The X side, through xdotool, xwininfo and import.
struct Geometry {
  int width = 0;
  int height = 0;
};
std::vector<std::string> windows_of(pid_t pid);
std::string window_name(const std::string& window);
bool window_viewable(const std::string& window);
std::optional<Geometry> window_geometry(const std::string& window);
// The program's window with this exact title, mapped or not.
std::optional<std::string> find_window(pid_t pid, const std::string& title);

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
  // The share of pixels of exactly this colour (0xRRGGBB).
  [[nodiscard]] double share_of(unsigned rgb) const;
  // The colour at a point (0xRRGGBB); 0 outside the picture.
  [[nodiscard]] unsigned at(int x, int y) const;
  // How many pixels in [x0, x1) x [y0, y1) are within `tolerance` of a colour in each channel.
  [[nodiscard]] std::size_t count_near(unsigned rgb, int x0, int y0, int x1, int y1,
                                       int tolerance = 0) const;
  [[nodiscard]] std::size_t distinct_colours() const;
};
std::optional<Pixels> read_png(const std::string& path);
// Whether two colours (0xRRGGBB) differ by at most `tolerance` in each channel.
bool colour_near(unsigned a, unsigned b, int tolerance);

}  // namespace velmora::e2e
