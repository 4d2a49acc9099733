// The folders web processes are lent, seen from outside the real program: what
// a compromised web process plants in them reaches nothing, and the program
// starts whatever state its folders are left in.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr milliseconds kStartTimeout{20000};
constexpr milliseconds kTimeout{10000};

// Names that WebKit's sandbox launcher, GLib, fontconfig, Mesa, GStreamer and
// WebKit's storage look up in a cache or data folder.
const std::vector<std::string> kLookedUp = {"fontconfig",
                                            "gstreamer-1.0",
                                            "mesa_shader_cache",
                                            "mesa_shader_cache_db",
                                            "registry.bin",
                                            "registry.x86_64.bin",
                                            "salt",
                                            "index",
                                            "cache-home",
                                            "web",
                                            "mediakeys",
                                            "v1"};

std::string text_of(pid_t pid, const char* what) {
  return read_file("/proc/" + std::to_string(pid) + "/" + what).value_or("");
}

// Mount points of a process with their options, from /proc/<pid>/mountinfo.
std::map<std::string, std::string> mounts_of(pid_t pid) {
  std::map<std::string, std::string> mounts;
  std::istringstream lines(text_of(pid, "mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options;
    fields >> id >> parent >> device >> root >> point >> options;
    mounts[point] = options;
  }
  return mounts;
}

bool under(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// What `kind` of link leads from `folder` to the home folder's `target`.
std::string link_to(const std::string& home, const std::string& folder, const std::string& target,
                    bool relative) {
  const fs::path to = fs::path(home) / target;
  return relative ? fs::relative(to, folder).string() : to.string();
}

class CacheFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = sandbox_env("HOME");
    const std::string id = VELMORA_E2E_IDENTIFIER;
    own_ = sandbox_env("XDG_CACHE_HOME") + "/" + id;
    data_ = sandbox_env("XDG_DATA_HOME") + "/" + id;
    process_home_ = own_ + "/cache-home";
    registry_folder_ = own_ + "/web/gstreamer-1.0";
    media_keys_ = data_ + "/mediakeys/v1";
    standin_ = std::make_unique<StandinClient>(sandbox_env("SANDBOX_SERVICE_HOST"),
                                               sandbox_env("SANDBOX_CERT_FILE"));
    const std::string host = sandbox_env("SANDBOX_SERVICE_HOST");
    // One link, for a link view.
    ASSERT_TRUE(
        standin_->control({{"reset", true},
                           {"notifications", json::array()},
                           {"links", json::array({{{"id", 11},
                                                   {"name", "Pautan J"},
                                                   {"url", "https://" + host + "/pautan/jadual"},
                                                   {"color", "#2563eb"},
                                                   {"letter", "J"},
                                                   {"open_in", "app"}}})}}))
        << "the service stand-in does not answer";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    log_path_ = sandbox_env("SANDBOX_DIR") + "/" + name + ".log";
    clear_folders();
    // The user's files, which no web process may see or change.
    fs::create_directories(home_ + "/.ssh");
    write_file(home_ + "/.ssh/id_rsa", "the user's key\n");
    write_file(home_ + "/notes.txt", "the user's notes\n");
  }

  void TearDown() override {
    programs_.clear();
    if (HasFailure()) {
      auto lines = read_lines(log_path_);
      std::cerr << "--- end of the program's output (" << log_path_ << ")\n";
      for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
        std::cerr << lines[i] << "\n";
      }
    }
    clear_folders();
  }

  // The program's folders gone, and any mount a test put on them.
  void clear_folders() const {
    for (const auto& folder : {own_, data_}) {
      for (const auto& [point, options] : mounts_of(getpid())) {
        if (under(point, folder)) run_tool({"umount", "-l", point});
      }
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  }

  Program& start(const EnvChanges& env = {}) {
    programs_.push_back(
        std::make_unique<Program>(VELMORA_PROGRAM, std::vector<std::string>{}, log_path_, env));
    return *programs_.back();
  }

  // Started, with its window mapped and the service page loaded.
  Program* start_shown(const EnvChanges& env = {}) {
    const std::size_t mark = requests_.mark();
    Program& program = start(env);
    const bool mapped = poll_until(
        [&] {
          for (const auto& id : windows_of(program.pid())) {
            if (window_viewable(id)) window_ = id;
          }
          return !window_.empty() || !program.running();
        },
        kStartTimeout);
    EXPECT_TRUE(mapped && program.running()) << "no window of the program was mapped";
    const bool loaded = wait_report(mark, "load", "/app", kStartTimeout);
    EXPECT_TRUE(loaded) << "the service page did not load";
    return mapped && loaded && program.running() ? &program : nullptr;
  }

  bool wait_report(std::size_t mark, const std::string& event, const std::string& page,
                   milliseconds timeout) const {
    return requests_
        .wait_for(
            mark,
            [&](const json& r) {
              if (r.value("path", "").rfind("/report?event=" + event + "&", 0) != 0) return false;
              const json body = r.value("body", json::object());
              return body.is_object() && body.value("href", "").find(page) != std::string::npos;
            },
            timeout)
        .has_value();
  }

  // The link view opened from the rail like a user would (its first link
  // button, once the rail shows it), and its page loaded.
  void open_link_view() {
    const std::size_t mark = requests_.mark();
    const bool loaded = poll_until(
        [&] {
          run_tool({"xdotool", "mousemove", "--window", window_, "32", "96", "click", "1"});
          return wait_report(mark, "load", "/pautan/jadual", milliseconds(500));
        },
        kTimeout);
    ASSERT_TRUE(loaded) << "the link view never loaded its page";
  }

  static void stop(Program& program) {
    program.signal(SIGTERM);
    auto status = program.wait_exit(kTimeout);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 0);
  }

  std::vector<pid_t> web_processes(const Program& program) const {
    // The kernel keeps 15 characters of a process's name.
    return descendants_named(program.pid(), "WebKitWebProces");
  }

  // The program's web processes once there is one; none after kTimeout.
  std::vector<pid_t> await_web_processes(const Program& program) const {
    std::vector<pid_t> web;
    (void)poll_until(
        [&] {
          web = web_processes(program);
          return !web.empty();
        },
        kTimeout);
    return web;
  }

  // The folders under HOME that a web process has read-write: each must be
  // one it is lent, the folder itself and not what a link led to; nothing
  // else of HOME may be there for it.
  std::vector<std::string> writable_folders(pid_t pid) const {
    SCOPED_TRACE("web process " + std::to_string(pid));
    const std::string root = "/proc/" + std::to_string(pid) + "/root";
    std::vector<std::string> writable;
    for (const auto& [point, options] : mounts_of(pid)) {
      if (!under(point, home_)) continue;
      std::error_code ec;
      EXPECT_TRUE(point == registry_folder_ || point == media_keys_)
          << point << " is mounted for web content";
      EXPECT_TRUE(fs::equivalent(root + point, point, ec))
          << point << " is not the program's folder there for web content";
      if (options.rfind("rw", 0) == 0) writable.push_back(point);
    }
    std::error_code ec;
    for (const std::string& path :
         {home_ + "/.ssh/id_rsa", home_ + "/notes.txt", process_home_, own_ + "/WebKitCache"}) {
      EXPECT_FALSE(fs::exists(root + path, ec) && fs::equivalent(root + path, path, ec))
          << path << " is visible to web content";
    }
    return writable;
  }

  // Every path under HOME outside the program's folders, with its size for a file.
  std::map<std::string, std::string> outside_files() const {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      if (under(path, own_) || under(path, data_)) {
        it.disable_recursion_pending();
        continue;
      }
      const auto status = it->symlink_status(ec);
      found[path] = fs::is_regular_file(status) ? std::to_string(fs::file_size(path, ec))
                                                : std::to_string(static_cast<int>(status.type()));
    }
    return found;
  }

  // Each folder the program relies on, a real folder of this user's, mode 0700.
  void expect_private_folders() const {
    for (const auto& folder : {own_, process_home_, registry_folder_, media_keys_}) {
      struct stat st {};
      ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder << " is not a folder";
      EXPECT_EQ(st.st_uid, geteuid()) << folder;
      EXPECT_EQ(st.st_mode & 07777, 0700U) << folder;
    }
  }

  std::string home_, own_, data_, process_home_, registry_folder_, media_keys_;
  std::unique_ptr<StandinClient> standin_;
  JsonLines requests_{sandbox_env("SANDBOX_STANDIN_LOG")};
  std::string log_path_;
  std::string window_;
  std::vector<std::unique_ptr<Program>> programs_;
};

// Links to the home folder, relative and absolute, planted from inside a web
// process under every name looked up and every name already there, in every
// folder it has read-write; then a link view starts another web process, and
// the program starts again. Twice, the kinds of link swapped between folders.
TEST_F(CacheFolderTest, LinksPlantedByAWebProcessReachNothing) {
  const auto before = outside_files();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    window_.clear();
    Program* program = start_shown();
    ASSERT_TRUE(program);
    const std::vector<pid_t> web = await_web_processes(*program);
    ASSERT_FALSE(web.empty());
    const auto writable = writable_folders(web.front());
    EXPECT_EQ(std::set<std::string>(writable.begin(), writable.end()),
              (std::set<std::string>{registry_folder_, media_keys_}));
    const std::string root = "/proc/" + std::to_string(web.front()) + "/root";
    for (std::size_t i = 0; i < writable.size(); ++i) {
      const std::string& folder = writable[i];
      const bool relative = (i + round) % 2 == 0;
      std::set<std::string> names(kLookedUp.begin(), kLookedUp.end());
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(root + folder, ec)) {
        names.insert(entry.path().filename().string());
      }
      std::size_t n = 0;
      for (const auto& name : names) {
        const fs::path planted = fs::path(root + folder) / name;
        fs::remove_all(planted, ec);
        const char* target = n++ % 2 == 0 ? "" : ".cache";
        fs::create_symlink(link_to(home_, folder, target, relative), planted, ec);
        ASSERT_FALSE(ec) << "cannot plant " << planted << ": " << ec.message();
      }
    }
    ASSERT_NO_FATAL_FAILURE(open_link_view());
    const auto now = web_processes(*program);
    EXPECT_GT(now.size(), web.size()) << "the link view started no web process";
    for (pid_t p : now) (void)writable_folders(p);
    EXPECT_TRUE(program->running());
    ASSERT_NO_FATAL_FAILURE(stop(*program));
  }
  Program* again = start_shown();
  ASSERT_TRUE(again) << "the program did not start again";
  for (pid_t p : web_processes(*again)) (void)writable_folders(p);
  expect_private_folders();
  EXPECT_EQ(outside_files(), before) << "something was written under HOME";
}

// A state the program's folders are found in at start.
struct FolderState {
  const char* name;
  std::function<void(const std::string& home, const std::string& folder)> make;
};

void PrintTo(const FolderState& state, std::ostream* out) { *out << state.name; }

void links_inside(const std::string& home, const std::string& folder, bool relative) {
  fs::create_directories(folder);
  for (const auto& name : kLookedUp) {
    fs::create_symlink(link_to(home, folder, "", relative), fs::path(folder) / name);
  }
}

class FolderStateTest : public CacheFolderTest,
                        public ::testing::WithParamInterface<FolderState> {};

// Each state is made of the program's own cache home, the folder lent to web
// processes and the media keys folder at once.
TEST_P(FolderStateTest, StartsWithAWindowAndTheServicePage) {
  for (const auto& folder : {process_home_, registry_folder_, media_keys_}) {
    fs::create_directories(fs::path(folder).parent_path());
    ASSERT_NO_FATAL_FAILURE(GetParam().make(home_, folder));
  }
  const auto before = outside_files();
  Program* program = start_shown();
  ASSERT_TRUE(program);
  for (pid_t p : web_processes(*program)) (void)writable_folders(p);
  expect_private_folders();
  EXPECT_EQ(outside_files(), before) << "something was written under HOME";
}

INSTANTIATE_TEST_SUITE_P(
    States, FolderStateTest,
    ::testing::Values(FolderState{"LinkToTheCacheHome",
                                  [](const std::string& home, const std::string& folder) {
                                    fs::create_directory_symlink(home + "/.cache", folder);
                                  }},
                      FolderState{"LinkToHome",
                                  [](const std::string& home, const std::string& folder) {
                                    fs::create_directory_symlink(home, folder);
                                  }},
                      FolderState{"PlainFile",
                                  [](const std::string&, const std::string& folder) {
                                    write_file(folder, "not a folder\n");
                                  }},
                      FolderState{"AbsoluteLinksInside",
                                  [](const std::string& home, const std::string& folder) {
                                    links_inside(home, folder, false);
                                  }},
                      FolderState{"RelativeLinksInside",
                                  [](const std::string& home, const std::string& folder) {
                                    links_inside(home, folder, true);
                                  }},
                      FolderState{"DanglingLink",
                                  [](const std::string& home, const std::string& folder) {
                                    fs::create_symlink(
                                        home + "/nowhere/" + fs::path(folder).filename().string(),
                                        folder);
                                  }},
                      FolderState{"ReadOnlyFolder",
                                  [](const std::string&, const std::string& folder) {
                                    fs::create_directories(folder + "/inner");
                                    write_file(folder + "/inner/kept", "x\n");
                                    fs::permissions(folder + "/inner", fs::perms::owner_read);
                                    fs::permissions(folder,
                                                    fs::perms::owner_read | fs::perms::owner_exec);
                                  }}),
    [](const auto& test) { return std::string(test.param.name); });

// Root writes through any permission bits; a read-only mount stops it. The
// program's own cache home, read-only and holding a link, cannot be made safe:
// one line, status 1, no crash. The lent folder read-only is moved aside, and
// removed at a later start.
TEST_F(CacheFolderTest, ReadOnlyMountsEndWithOneLineOrAreMovedAside) {
  for (const auto& folder : {process_home_, registry_folder_}) {
    fs::create_directories(folder);
    fs::create_symlink(home_, folder + "/mesa_shader_cache");
    ASSERT_EQ(run_tool({"mount", "--bind", folder, folder}).status, 0);
    ASSERT_EQ(run_tool({"mount", "-o", "remount,bind,ro", folder}).status, 0);
  }
  Program& refused = start();
  auto status = refused.wait_exit(kStartTimeout);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 1);
  const auto lines = read_lines(log_path_);
  ASSERT_EQ(lines.size(), 1U) << "not one line of output";
  EXPECT_EQ(lines[0].rfind("Velmora failed to start: " + process_home_, 0), 0U) << lines[0];

  ASSERT_EQ(run_tool({"umount", process_home_}).status, 0);
  Program* program = start_shown();
  ASSERT_TRUE(program);
  for (pid_t p : web_processes(*program)) (void)writable_folders(p);
  expect_private_folders();

  // Once the mount is gone, the next start removes what was moved aside.
  ASSERT_NO_FATAL_FAILURE(stop(*program));
  for (const auto& [point, options] : mounts_of(getpid())) {
    if (under(point, own_)) {
      ASSERT_EQ(run_tool({"umount", point}).status, 0);
    }
  }
  ASSERT_TRUE(start_shown());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(own_, ec)) {
    EXPECT_EQ(entry.path().filename().string().find(".old-"), std::string::npos)
        << entry.path() << " was left behind";
  }
}

// With HOME empty or relative and no XDG_CACHE_HOME or XDG_DATA_HOME, the
// folders are in the home folder of the password database (a scratch folder
// mounted over it here), never relative to where the program was started.
TEST_F(CacheFolderTest, EmptyOrRelativeHomeTakesThePasswordDatabasesHome) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_TRUE(entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/');
  const std::string home = entry->pw_dir;
  ASSERT_EQ(run_tool({"mount", "-t", "tmpfs", "tmpfs", home}).status, 0);
  struct Unmount {
    std::string point;
    ~Unmount() { run_tool({"umount", "-l", point}); }
  } unmount{home};
  const std::string own = home + "/.cache/" + VELMORA_E2E_IDENTIFIER;
  for (const char* value : {"", "relatif/rumah"}) {
    SCOPED_TRACE(std::string("HOME=\"") + value + "\"");
    Program* program = start_shown(
        {{"HOME", value}, {"XDG_CACHE_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
    ASSERT_TRUE(program);
    const std::vector<pid_t> web = await_web_processes(*program);
    ASSERT_FALSE(web.empty());
    for (pid_t p : web) {
      std::string environ = text_of(p, "environ");
      std::replace(environ.begin(), environ.end(), '\0', '\n');
      EXPECT_NE(environ.find("\nXDG_CACHE_HOME=" + own + "/cache-home\n"), std::string::npos)
          << environ;
      std::set<std::string> points;
      for (const auto& [point, options] : mounts_of(p)) {
        if (under(point, home)) points.insert(point);
      }
      EXPECT_EQ(points, (std::set<std::string>{
                            own + "/web/gstreamer-1.0",
                            home + "/.local/share/" + VELMORA_E2E_IDENTIFIER + "/mediakeys/v1"}));
    }
    std::error_code ec;
    for (const char* relative : {".cache", ".local", "relatif"}) {
      EXPECT_FALSE(fs::exists(fs::current_path() / relative, ec))
          << relative << " was made where the program started";
    }
    ASSERT_NO_FATAL_FAILURE(stop(*program));
  }
}

}  // namespace
}  // namespace velmora::e2e
