#pragma once
// Downloads started by the views: which view asked, where the file goes
// (never over an existing one), and the outcome reported to the view's
// download handler.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class Downloads {
 public:
  // The view that shows a page: its label and download handler.
  struct Owner {
    std::string view;
    DownloadHandler handler;
  };
  // Finds the owner of a WebKit view among the program's views (nullopt for
  // any other view). Main thread.
  using FindOwner = std::function<std::optional<Owner>(WebKitWebView*)>;

  explicit Downloads(Core& core) : core_(core) {}
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Takes the downloads of `context`. Main thread.
  void attach(WebKitWebContext* context, FindOwner find_owner);

 private:
  struct Info {
    Downloads* self = nullptr;
    std::string view;  // label of the web view that started it
    DownloadHandler handler;
    std::string url;
    std::filesystem::path destination;
    bool reported = false;  // "failed" is followed by "finished": report once
  };

  void decide_destination(WebKitDownload* download, const char* suggested, Info& info);
  void finish(Info& info, bool success);

  static void on_context_download_started(WebKitWebContext*, WebKitDownload* download,
                                          gpointer data);
  static gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested,
                                                 gpointer data);
  static void on_download_failed(WebKitDownload*, GError*, gpointer data);
  static void on_download_finished(WebKitDownload*, gpointer data);

  Core& core_;
  FindOwner find_owner_;
  // Destinations of downloads still running. Main thread only.
  std::set<std::filesystem::path> pending_;
};

}  // namespace velmora::shell::gtk
