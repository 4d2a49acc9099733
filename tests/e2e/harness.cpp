#include "tests/e2e/harness.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <png.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment, which the Program constructor copies before applying its changes.
extern char** environ;

namespace velmora::e2e {

using nlohmann::json;

// An unset or empty variable throws at once, so a test run outside the sandbox fails with a hint
// instead of misbehaving later.
std::string sandbox_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests through tests/standin/sandbox.sh");
  }
  return value;
}

// done is tested before the deadline, so it runs at least once even with a zero timeout. Because
// of the 50 ms sleep, the wait can overshoot the timeout by up to one sleep plus one call of done.
bool poll_until(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// Runs the command synchronously, searching PATH, and captures both output streams. If spawning
// fails, only err is set, with the GError message. If the child dies from a signal, status keeps
// its default.
ToolResult run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  g_autofree char* out = nullptr;
  g_autofree char* err = nullptr;
  int wait_status = 0;
  g_autoptr(GError) error = nullptr;
  ToolResult result;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    &err, &wait_status, &error)) {
    result.err = error->message;
    return result;
  }
  result.out = out != nullptr ? out : "";
  result.err = err != nullptr ? err : "";
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  return result;
}

// --- Program ------------------------------------------------------------------

Program::Program(const std::string& path, const std::vector<std::string>& args,
                 const std::string& log_path, const EnvChanges& env) {
  // argv[0] is the program path itself, then the given arguments, ending with the null terminator
  // that posix_spawn needs.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // Any inherited variable named in env is dropped here. A change with a value adds it back below,
  // and one without a value leaves it removed. Example: {{"DISPLAY", ":9"}, {"HOME", nullopt}}
  // yields DISPLAY=:9 and no HOME.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An entry without '=' makes find return npos, so the whole entry counts as the name.
    const std::string name = entry.substr(0, entry.find('='));
    if (std::none_of(env.begin(), env.end(),
                     [&](const auto& change) { return change.first == name; })) {
      env_text.push_back(entry);
    }
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // envp points into the strings of env_text, so env_text must stay alive until posix_spawn
  // returns.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout is opened in append mode on the log and stderr is duplicated onto it, so both streams
  // interleave in one file and several programs can share a log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value, not errno. No child exists after this
  // throw.
  if (rc != 0) throw std::runtime_error("cannot start " + path);
}

// Asks politely first: SIGTERM, up to 3 s, then SIGKILL and another 3 s. Waiting also reaps the
// child so it does not linger as a zombie.
Program::~Program() {
  if (!running()) return;
  signal(SIGTERM);
  if (!wait_exit(milliseconds(3000))) {
    signal(SIGKILL);
    wait_exit(milliseconds(3000));
  }
}

bool Program::running() { return !wait_exit(milliseconds(0)).has_value(); }

// A child can be reaped only once, so the status is cached and every later call returns it. Death
// by signal is stored as the negated signal number, e.g. SIGKILL gives -9.
std::optional<int> Program::wait_exit(milliseconds timeout) {
  if (status_) return status_;
  poll_until(
      [&] {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, which keeps polling.
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
      },
      timeout);
  return status_;
}

void Program::signal(int sig) const {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (!status_) kill(pid_, sig);
}

// --- Files and logs -------------------------------------------------------------

std::optional<std::string> read_file(const std::string& path) {
  // Returns nullopt when the file cannot be opened. Binary mode keeps bytes unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Returns only newline-terminated lines. A missing file gives an empty vector.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  // A line still being written has no newline yet; it is read on the next poll.
  while (std::getline(in, line)) {
    // getline hits end of file only on a final line with no newline, which is dropped.
    if (in.eof()) break;
    lines.push_back(line);
  }
  return lines;
}

// key must include the colon, e.g. "VmRSS:". atol skips the tab and spaces and stops at " kB", so
// "VmRSS:\t  1234 kB" gives 1234. Returns -1 when the key is absent or the process is gone.
long status_kib(pid_t pid, const std::string& key) {
  for (const auto& line : read_lines("/proc/" + std::to_string(pid) + "/status")) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

std::vector<nlohmann::json> probe_reports(const JsonLines& requests, std::size_t mark,
                                          const std::string& event) {
  std::vector<nlohmann::json> out;
  // The trailing '&' stops event "load" from matching "loaded", but it also requires another query
  // parameter after the event.
  const std::string prefix = "/report?event=" + event + "&";
  for (const auto& r : requests.since(mark)) {
    if (r.value("path", "").rfind(prefix, 0) == 0 && r.contains("body") && r["body"].is_object()) {
      out.push_back(r["body"]);
    }
  }
  return out;
}

std::size_t count_lines_with(const std::string& path, const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : read_lines(path)) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// Collects GTK critical and warning lines from the log, e.g. to fail a test that produced any.
std::vector<std::string> gtk_complaints(const std::string& log_path) {
  std::vector<std::string> found;
  for (const auto& line : read_lines(log_path)) {
    if (line.find("Gtk-CRITICAL") != std::string::npos ||
        line.find("Gtk-WARNING") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

std::vector<pid_t> descendants_named(pid_t pid, const std::string& name) {
  // Parent and name of every process, from /proc/<pid>/stat: "pid (name) state ppid ...".
  std::map<pid_t, std::pair<pid_t, std::string>> procs;
  // Builds a snapshot of every process first, then walks parent links within that snapshot.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = entry.path().filename();
    // Skips /proc entries that are not process ids, such as "self" or "meminfo".
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_file(entry.path() / "stat");
    if (!stat) continue;
    const auto open = stat->find('(');
    // rfind is used because a process name may itself contain ')' or spaces. The size check
    // ensures text for state and parent follows ") ".
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat->size())
      continue;
    // close + 2 skips ") ", leaving "state ppid ...".
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    procs[std::stoi(dir)] = {parent, stat->substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> found;
  for (const auto& [p, info] : procs) {
    if (info.second != name) continue;
    // The walk starts at the parent, so pid itself is never reported. It stops at pid 1, at 0, or
    // at a parent missing from the snapshot.
    for (pid_t up = info.first; up > 1;) {
      if (up == pid) {
        found.push_back(p);
        break;
      }
      auto it = procs.find(up);
      if (it == procs.end()) break;
      up = it->second.first;
    }
  }
  return found;
}

std::vector<json> JsonLines::all() const {
  std::vector<json> entries;
  for (const auto& line : read_lines(path_)) {
    // Parsing without exceptions marks bad lines as discarded, and they are skipped.
    json entry = json::parse(line, nullptr, false);
    if (!entry.is_discarded()) entries.push_back(std::move(entry));
  }
  return entries;
}

// mark counts parsed entries seen earlier, e.g. all().size() taken before an action. A mark at or
// past the end gives an empty result.
std::vector<json> JsonLines::since(std::size_t mark) const {
  auto entries = all();
  if (mark >= entries.size()) return {};
  return {entries.begin() + static_cast<std::ptrdiff_t>(mark), entries.end()};
}

// Rereads the whole file on each 50 ms poll and returns the first matching entry after mark, or
// nullopt at timeout.
std::optional<json> JsonLines::wait_for(std::size_t mark,
                                        const std::function<bool(const json&)>& match,
                                        milliseconds timeout) const {
  std::optional<json> found;
  poll_until(
      [&] {
        for (auto& entry : since(mark)) {
          if (match(entry)) {
            // Moving is fine because since() returns a fresh vector on each poll.
            found = std::move(entry);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// --- Stand-in client -----------------------------------------------------------

void GObjectUnref::operator()(void* object) const {
  // Deleter for GObject smart pointers that tolerates null.
  if (object != nullptr) g_object_unref(object);
}

StandinClient::StandinClient(std::string host, const std::string& cert_file)
    : host_(std::move(host)), session_(soup_session_new_with_options("timeout", 10U, nullptr)) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GTlsDatabase) trust = g_tls_file_database_new(cert_file.c_str(), &error);
  if (trust == nullptr)
    throw std::runtime_error("cannot read the test certificate: " + std::string(error->message));
  soup_session_set_tls_database(session_.get(), trust);
}

namespace {

// Sends one request synchronously with an optional JSON body. An HTTP error status still returns
// the body. Returns nullopt only for an unparsable URL or a transport failure, and then leaves
// *status untouched, so callers set it to 0 first.
std::optional<std::string> exchange(SoupSession* session, const char* method,
                                    const std::string& url, const std::string* body,
                                    unsigned* status) {
  g_autoptr(SoupMessage) message = soup_message_new(method, url.c_str());
  if (message == nullptr) return std::nullopt;
  if (body != nullptr) {
    g_autoptr(GBytes) bytes = g_bytes_new(body->data(), body->size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) answer = soup_session_send_and_read(session, message, nullptr, &error);
  if (answer == nullptr) {
    std::cerr << "stand-in: " << method << " " << url << ": " << error->message << "\n";
    return std::nullopt;
  }
  *status = soup_message_get_status(message);
  gsize size = 0;
  // Data may be null for an empty body. Building from the size keeps any embedded null bytes.
  const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
  return std::string(data == nullptr ? "" : data, size);
}

}  // namespace

bool StandinClient::control(const json& change) const {
  const std::string body = change.dump();
  unsigned status = 0;
  auto answer = exchange(session_.get(), "POST", "https://" + host_ + "/_control", &body, &status);
  // True only for a 200 reply to the control change.
  return answer.has_value() && status == 200;
}

std::optional<std::string> StandinClient::get(const std::string& path) const {
  unsigned status = 0;
  auto answer = exchange(session_.get(), "GET", "https://" + host_ + path, nullptr, &status);
  if (!answer || status != 200) return std::nullopt;
  return answer;
}

// --- X ---------------------------------------------------------------------------

std::vector<std::string> windows_of(pid_t pid) {
  // xdotool prints one window id per line. No match or a tool failure gives an empty list.
  auto result = run_tool({"xdotool", "search", "--pid", std::to_string(pid)});
  std::vector<std::string> ids;
  std::istringstream in(result.out);
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

std::string window_name(const std::string& window) {
  auto result = run_tool({"xdotool", "getwindowname", window});
  // Strips the single trailing newline that xdotool prints.
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

bool window_viewable(const std::string& window) {
  auto result = run_tool({"xwininfo", "-id", window});
  // False if xwininfo fails or the window is not mapped and viewable.
  return result.status == 0 && result.out.find("Map State: IsViewable") != std::string::npos;
}

std::optional<Geometry> window_geometry(const std::string& window) {
  auto result = run_tool({"xwininfo", "-id", window});
  if (result.status != 0) return std::nullopt;
  Geometry g;
  std::istringstream in(result.out);
  // Reads the "Width: " and "Height: " lines of the xwininfo report. If either value stays 0,
  // nullopt is returned.
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find("Width: "); at != std::string::npos)
      g.width = std::stoi(line.substr(at + 7));
    if (auto at = line.find("Height: "); at != std::string::npos)
      g.height = std::stoi(line.substr(at + 8));
  }
  if (g.width == 0 || g.height == 0) return std::nullopt;
  return g;
}

std::optional<std::string> find_window(pid_t pid, const std::string& title) {
  for (const auto& id : windows_of(pid)) {
    // The first window whose title matches exactly wins.
    if (window_name(id) == title) return id;
  }
  return std::nullopt;
}

// --- Pictures ----------------------------------------------------------------------

double Pixels::share_of(unsigned rgb) const {
  // Fraction of pixels whose RGB matches exactly, with alpha ignored. An empty image gives 0
  // rather than dividing by zero.
  if (width == 0 || height == 0) return 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // Packs one pixel as 0xRRGGBB, e.g. bytes ff 80 00 become 0xff8000.
    unsigned pixel =
        (unsigned{rgba[i]} << 16) | (unsigned{rgba[i + 1]} << 8) | unsigned{rgba[i + 2]};
    if (pixel == rgb) ++count;
  }
  return static_cast<double>(count) / (static_cast<double>(width) * height);
}

unsigned Pixels::at(int x, int y) const {
  // Outside the image the result is 0, the same value as a black pixel.
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)) *
                 4;
  return (unsigned{rgba[i]} << 16) | (unsigned{rgba[i + 1]} << 8) | unsigned{rgba[i + 2]};
}

// Every channel must differ by at most tolerance, e.g. 0x102030 and 0x122e30 differ by 2, 2 and 0,
// so they match at tolerance 2.
bool colour_near(unsigned a, unsigned b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    const int ca = static_cast<int>((a >> shift) & 0xffU);
    const int cb = static_cast<int>((b >> shift) & 0xffU);
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

std::size_t Pixels::count_near(unsigned rgb, int x0, int y0, int x1, int y1, int tolerance) const {
  std::size_t count = 0;
  // Counts over the half-open box [x0,x1) by [y0,y1), clipped to the image.
  for (int y = std::max(y0, 0); y < std::min(y1, height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) {
      if (colour_near(at(x, y), rgb, tolerance)) ++count;
    }
  }
  return count;
}

std::size_t Pixels::distinct_colours() const {
  std::set<unsigned> colours;
  // Alpha is ignored, so pixels differing only in transparency count as one colour.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    colours.insert((unsigned{rgba[i]} << 16) | (unsigned{rgba[i + 1]} << 8) |
                   unsigned{rgba[i + 2]});
  }
  return colours.size();
}

std::optional<Pixels> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  // Requesting RGBA makes libpng convert any source format to 4 bytes per pixel.
  image.format = PNG_FORMAT_RGBA;
  Pixels pixels;
  pixels.width = static_cast<int>(image.width);
  pixels.height = static_cast<int>(image.height);
  pixels.rgba.resize(PNG_IMAGE_SIZE(image));
  // Row stride 0 means tightly packed rows, the layout that at() assumes.
  if (png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr) == 0)
    return std::nullopt;
  return pixels;
}

}  // namespace velmora::e2e
