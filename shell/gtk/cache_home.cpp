#include "shell/gtk/cache_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_backend.h"

namespace velmora::shell::gtk {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCacheVariable = "XDG_CACHE_HOME";
constexpr const char* kDataVariable = "XDG_DATA_HOME";
constexpr const char* kRegistryVariable = "GST_REGISTRY";
// GStreamer reads this one before GST_REGISTRY; WebKit's launcher does not.
constexpr const char* kRegistry10Variable = "GST_REGISTRY_1_0";
// What the program changes in its environment and gives back to programs it
// starts for the user.
constexpr const char* kGivenBack[] = {kCacheVariable, kRegistryVariable, kRegistry10Variable};

// Deeper than this, a folder in the program's own folders is not looked into:
// it counts as foreign, and it is moved aside rather than removed.
constexpr int kMaxDepth = 64;

struct Saved {
  std::string name;
  std::optional<std::string> value;
};

// Written once, in main before any thread starts; only read afterwards.
struct Homes {
  fs::path cache;
  fs::path data;
  std::vector<Saved> saved;
};
std::optional<Homes>& homes() {
  static std::optional<Homes> value;
  return value;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Error failure(const fs::path& path, const std::string& what, int error) {
  return make_error(path.string() + ": " + what + ": " + g_strerror(error));
}

// The folder a path names, opened as it stands: read-write for its owner
// first when it is ours and closed to us (a web process may leave it so).
// -1 for a link or anything not a folder.
int open_folder_at(int parent, const char* name) {
  Fd path(openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (path.get() < 0) return -1;
  struct stat st {};
  if (fstat(path.get(), &st) != 0) return -1;
  // Through the descriptor, never the name, which may have changed since.
  const std::string self = "/proc/self/fd/" + std::to_string(path.get());
  if (st.st_uid == geteuid() && (st.st_mode & 0700) != 0700) (void)chmod(self.c_str(), 0700);
  return open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Removes the entry `name` of `parent`, a folder with all it holds, never
// following a link. True once it is gone.
bool remove_entry(int parent, const char* name, int depth) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if ((errno != EISDIR && errno != EPERM) || depth >= kMaxDepth) return false;
  const Fd folder(open_folder_at(parent, name));
  if (folder.get() < 0) return false;
  bool emptied = true;
  for (const auto& entry : names_in(folder.get())) {
    emptied = remove_entry(folder.get(), entry.c_str(), depth + 1) && emptied;
  }
  return emptied && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Whether `folder` holds only folders and plain files of this user, each file
// with one name, no deeper than kMaxDepth.
bool holds_only_own(int folder, int depth) {
  for (const auto& name : names_in(folder)) {
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (st.st_uid != geteuid()) return false;
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink != 1) return false;
      continue;
    }
    if (!S_ISDIR(st.st_mode) || depth >= kMaxDepth) return false;
    const Fd inner(open_folder_at(folder, name.c_str()));
    if (inner.get() < 0 || !holds_only_own(inner.get(), depth + 1)) return false;
  }
  return true;
}

// Clears whatever stands at `path` away: removed, or when that fails, moved
// aside within its folder.
Status clear_away(const fs::path& path) {
  const Fd parent(open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return failure(path.parent_path(), "cannot open", errno);
  const std::string name = path.filename().string();
  if (remove_entry(parent.get(), name.c_str(), 0)) return {};
  int error = errno;
  for (int attempt = 0; attempt < 8; ++attempt) {
    g_autofree char* aside = g_strdup_printf("%s.old-%08x", name.c_str(), g_random_int());
    if (renameat(parent.get(), name.c_str(), parent.get(), aside) == 0) return {};
    error = errno;
    if (error != EEXIST && error != ENOTEMPTY) break;
  }
  return failure(path, "cannot remove what stands there", error);
}

// Removes what clear_away moved aside from `path` on an earlier start, as far
// as it goes now.
void remove_moved_aside(const fs::path& path) {
  const Fd parent(
      open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parent.get() < 0) return;
  const std::string prefix = path.filename().string() + ".old-";
  for (const auto& name : names_in(parent.get())) {
    if (name.rfind(prefix, 0) == 0) (void)remove_entry(parent.get(), name.c_str(), 0);
  }
}

// `path` as a folder of this user, mode 0700, whatever stood there before.
Status ensure_folder(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      if ((st.st_mode & 07777) == 0700 || chmod(path.c_str(), 0700) == 0) return {};
      return failure(path, "cannot make it private", errno);
    }
    if (auto cleared = clear_away(path); !cleared) return cleared;
  } else if (errno != ENOENT) {
    return failure(path, "cannot inspect", errno);
  }
  if (mkdir(path.c_str(), 0700) != 0) return failure(path, "cannot make the folder", errno);
  // The umask may have taken bits away.
  if (chmod(path.c_str(), 0700) != 0) return failure(path, "cannot make it private", errno);
  return {};
}

// `path` as an empty folder of this user, mode 0700.
Status renew_folder(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (auto cleared = clear_away(path); !cleared) return cleared;
  }
  return ensure_folder(path);
}

// A folder whose contents only this and the network process write: emptied
// when anything else is found in it.
Status ensure_own_folder(const fs::path& path) {
  if (auto made = ensure_folder(path); !made) return made;
  const Fd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() >= 0 && holds_only_own(folder.get(), 0)) return {};
  return renew_folder(path);
}

// HOME when it is absolute, else the password database's home folder.
std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && g_path_is_absolute(home)) return fs::path(home);
  const passwd* entry = getpwuid(getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && g_path_is_absolute(entry->pw_dir)) {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

// A base directory: the variable when it is absolute (XDG base directories
// ignore a relative one), else `fallback` in the home folder.
Result<fs::path> base_folder(const char* variable, const char* fallback,
                             const std::optional<fs::path>& home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && g_path_is_absolute(value)) return fs::path(value);
  if (!home) {
    return make_error(
        "no home folder: HOME is not an absolute path and the password database has none");
  }
  return *home / fallback;
}

// Whether this is the only instance that uses the folder, for as long as it
// runs: it then holds a lock on it, which no later instance gets.
bool first_instance(const fs::path& folder) {
  Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Held until the process ends.
  (void)fd.release();
  return true;
}

}  // namespace

Status use_own_cache_home(std::string_view id) {
  auto& done = homes();
  if (done) return {};
  Homes found;
  for (const char* name : kGivenBack) {
    const char* value = std::getenv(name);
    found.saved.push_back(
        {name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
  }
  const auto home = home_folder();
  auto cache = base_folder(kCacheVariable, ".cache", home);
  if (!cache) return cache.error();
  auto data = base_folder(kDataVariable, ".local/share", home);
  if (!data) return data.error();
  found.cache = *cache;
  found.data = *data;

  const fs::path own = found.cache / std::string(id);
  const fs::path process_home = own / "cache-home";
  const fs::path launcher_home = own / "web";
  const fs::path registry_folder = launcher_home / "gstreamer-1.0";
  const fs::path data_folder = found.data / std::string(id);
  const fs::path media_keys = data_folder / "mediakeys" / "v1";

  // The user's own folders, as they are, links included.
  for (const auto& folder : {found.cache, data_folder}) {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
      return failure(folder, "cannot make the folder", errno);
    }
  }
  if (auto made = ensure_folder(own); !made) return made;
  // A later instance only hands its launch over: it must not empty what the
  // running one's web processes use.
  const bool first = first_instance(own);
  if (first) {
    for (const auto& path : {process_home, launcher_home, media_keys}) remove_moved_aside(path);
  }
  if (auto made = ensure_own_folder(process_home); !made) return made;
  if (auto made = first ? renew_folder(launcher_home) : ensure_folder(launcher_home); !made) {
    return made;
  }
  if (auto made = ensure_folder(media_keys.parent_path()); !made) return made;
  if (auto made = first ? renew_folder(media_keys) : ensure_folder(media_keys); !made) return made;
  fs::path registry = registry_folder / "registry.bin";
  if (auto made = ensure_folder(registry_folder); !made) {
    // A folder that is not there is not lent: web processes scan their
    // plug-ins at each start instead.
    g_printerr("Velmora: web pages go without a media plug-in cache: %s\n",
               made.error().message.c_str());
    registry = launcher_home / "none" / "registry.bin";
  }

  // GLib keeps its first answer, and WebKit's launcher asks GLib; fontconfig,
  // Mesa and the processes started from here read the variable.
  setenv(kCacheVariable, launcher_home.c_str(), 1);
  if (launcher_home != g_get_user_cache_dir()) {
    return make_error("the cache home was read before the program could set it");
  }
  setenv(kCacheVariable, process_home.c_str(), 1);
  setenv(kRegistryVariable, registry.c_str(), 1);
  unsetenv(kRegistry10Variable);
  // GLib would take a relative one as it is, or build one on an empty HOME.
  const char* data_variable = std::getenv(kDataVariable);
  const char* home_variable = std::getenv("HOME");
  if (data_variable != nullptr ? !g_path_is_absolute(data_variable)
                               : home_variable == nullptr || !g_path_is_absolute(home_variable)) {
    setenv(kDataVariable, found.data.c_str(), 1);
  }
  done = std::move(found);
  return {};
}

std::filesystem::path user_cache_home() {
  if (const auto& found = homes()) return found->cache;
  return g_get_user_cache_dir();
}

std::filesystem::path user_data_home() {
  if (const auto& found = homes()) return found->data;
  return g_get_user_data_dir();
}

void give_back_user_cache_home(GAppLaunchContext* context) {
  const auto& found = homes();
  if (!found) return;
  for (const auto& [name, value] : found->saved) {
    if (value) {
      g_app_launch_context_setenv(context, name.c_str(), value->c_str());
    } else {
      g_app_launch_context_unsetenv(context, name.c_str());
    }
  }
}

}  // namespace velmora::shell::gtk
