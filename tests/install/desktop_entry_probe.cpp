// Reads a desktop entry with GLib, as a launcher does, and prints what it takes
// from it, one "key=value" line each:
//   command      the command line a launch runs: Exec split into words by the
//                quoting rule, field codes expanded (%% is %), joined by blanks;
//                the /bin/sh form that runs a path with "%" is seen through
//   launchable   "yes" when GLib's desktop-app reader, as a launcher uses it,
//                takes the entry (it looks for the program), else "no"
//   name, comment, icon, startup_wm_class, categories, type
// The program need not exist here (the entry may lie in a staging folder), so
// the command comes from GLib's key-file and shell-word readers rather than
// GDesktopAppInfo, which refuses entries whose program it cannot find.
// Exits with status 1 when the file is no desktop entry or Exec cannot be read.
#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/gobject_ptr.h"

namespace {

using velmora::shell::gtk::ErrorOut;
using velmora::shell::gtk::GCharPtr;
using velmora::shell::gtk::GObjectPtr;

struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};

void print(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
}

std::string value_of(GKeyFile* file, const char* key) {
  const GCharPtr value(g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr));
  return value ? value.get() : "";
}

// Field codes of one word; only "%%" may appear in a command that takes no files.
bool expand_field_codes(const std::string& word, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out.push_back(word[i]);
      continue;
    }
    if (i + 1 >= word.size() || word[i + 1] != '%') return false;
    out.push_back('%');
    ++i;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_entry_probe <file.desktop>\n");
    return 2;
  }
  const std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  ErrorOut error;
  if (g_key_file_load_from_file(file.get(), argv[1], G_KEY_FILE_NONE, error.out()) == FALSE) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], error.message());
    return 1;
  }
  const std::string exec = value_of(file.get(), G_KEY_FILE_DESKTOP_KEY_EXEC);
  gchar** words_out = nullptr;
  ErrorOut parse_error;
  if (g_shell_parse_argv(exec.c_str(), nullptr, &words_out, parse_error.out()) == FALSE) {
    std::fprintf(stderr, "cannot split Exec '%s': %s\n", exec.c_str(), parse_error.message());
    return 1;
  }
  const std::unique_ptr<gchar*, StrvFree> words(words_out);
  std::vector<std::string> expanded;
  for (gchar** word = words.get(); *word != nullptr; ++word) {
    if (!expand_field_codes(*word, expanded.emplace_back())) {
      std::fprintf(stderr, "Exec has a field code: %s\n", exec.c_str());
      return 1;
    }
  }
  std::size_t first = 0;
  if (expanded.size() >= 4 && expanded[0] == "/bin/sh" && expanded[1] == "-c" &&
      expanded[2] == "exec \"$0\" \"$@\"") {
    first = 3;
  }
  std::string command;
  for (std::size_t i = first; i < expanded.size(); ++i) {
    command += (command.empty() ? "" : " ") + expanded[i];
  }
  print("command", command);
  const GObjectPtr<GDesktopAppInfo> info =
      GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new_from_filename(argv[1]));
  print("launchable", info ? "yes" : "no");
  print("type", value_of(file.get(), G_KEY_FILE_DESKTOP_KEY_TYPE));
  print("name", value_of(file.get(), G_KEY_FILE_DESKTOP_KEY_NAME));
  print("comment", value_of(file.get(), G_KEY_FILE_DESKTOP_KEY_COMMENT));
  print("icon", value_of(file.get(), G_KEY_FILE_DESKTOP_KEY_ICON));
  print("startup_wm_class", value_of(file.get(), G_KEY_FILE_DESKTOP_KEY_STARTUP_WM_CLASS));
  print("categories", value_of(file.get(), G_KEY_FILE_DESKTOP_KEY_CATEGORIES));
  return 0;
}
