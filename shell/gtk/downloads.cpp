/*
 * Takes the downloads of a WebKit context, ties each to the view that started it, chooses where
 * its file goes and reports the outcome to that view's download handler. attach connects
 * download-started; its handler stores an Info on the download object and passes that Info to the
 * decide-destination, failed and finished handlers. decide_destination proposes a free name under
 * ~/Downloads, lets the handler refuse or move it, and records it in pending_. finish frees that
 * name and reports at most once, guarded by Info::reported.
 */
#include "shell/gtk/downloads.h"

#include <glib/gstdio.h>

#include "shell/gtk/files.h"

namespace velmora::shell::gtk {

namespace {
constexpr const char* kDownloadKey = "velmora-download";
}  // namespace

void Downloads::attach(WebKitWebContext* context, FindOwner find_owner) {
  find_owner_ = std::move(find_owner);
  g_signal_connect(context, "download-started", G_CALLBACK(on_context_download_started), this);
}

void Downloads::on_context_download_started(WebKitWebContext*, WebKitDownload* download,
                                            gpointer data) {
  auto* self = static_cast<Downloads*>(data);
  guarded("download", [&] {
    auto owned = std::make_unique<Info>();
    Info* info = owned.get();
    info->self = self;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    info->url = uri != nullptr ? uri : "";
    std::optional<Owner> owner;
    if (self->find_owner_) owner = self->find_owner_(webkit_download_get_web_view(download));
    if (owner) {
      info->view = owner->view;
      info->handler = owner->handler;
    }
    // The download object now owns the Info and deletes it when finalized, so the raw pointer
    // given to the signal handlers below lives as long as the download.
    g_object_set_data_full(G_OBJECT(download), kDownloadKey, owned.release(),
                           [](gpointer p) { delete static_cast<Info*>(p); });
    // Never replace a file that is already there.
    webkit_download_set_allow_overwrite(download, FALSE);
    if (!owner) {
      // Not started by one of our views: nobody asked for it.
      info->reported = true;
      webkit_download_cancel(download);
      return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination),
                     info);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), info);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), info);
  });
}

gboolean Downloads::on_download_decide_destination(WebKitDownload* download, gchar* suggested,
                                                   gpointer data) {
  auto* info = static_cast<Info*>(data);
  guarded("download destination",
          [&] { info->self->decide_destination(download, suggested, *info); });
  // Returning TRUE stops other decide-destination handlers; decide_destination has already set the
  // destination or cancelled the download.
  return TRUE;
}

void Downloads::decide_destination(WebKitDownload* download, const char* suggested, Info& info) {
  const auto& app = core_.app();
  if (!app) {
    info.reported = true;
    webkit_download_cancel(download);
    return;
  }
  // A download that cannot be saved ends at once, reported as failed.
  auto fail = [&] {
    // Reported before the cancel, so any failed or finished signal that follows finds reported set
    // and reports nothing more.
    finish(info, false);
    webkit_download_cancel(download);
  };
  const std::string name = safe_file_name(suggested != nullptr ? suggested : "");
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.url = info.url;
  if (auto home = Core::home_dir()) {
    const std::filesystem::path folder = *home / "Downloads";
    // Created when missing, private to the user as a new folder should be.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
      fail();
      return;
    }
    // pending_ keeps out names of running downloads whose files may not exist yet: two "a.pdf" at
    // once get "a.pdf" and "a (1).pdf".
    auto path = unique_path_in(folder, name, pending_);
    if (!path) {
      fail();
      return;
    }
    event.destination = std::move(path).value();
  } else {
    // No home folder: the proposal is the bare name, which the handler may
    // replace; a relative destination is never used.
    event.destination = name;
  }
  if (info.handler && !info.handler(WebView(*app, info.view), event)) {
    // Refused by the program: nothing to report.
    info.reported = true;
    webkit_download_cancel(download);
    return;
  }
  // A relative destination (no home folder, and the handler kept the bare name) gets no URI and
  // ends as failed.
  GCharPtr uri(event.destination.is_absolute()
                   ? g_filename_to_uri(event.destination.c_str(), nullptr, nullptr)
                   : nullptr);
  if (!uri) {
    fail();
    return;
  }
  info.destination = event.destination;
  // Erased again in finish, whether the download succeeds or fails.
  pending_.insert(event.destination);
  webkit_download_set_destination(download, uri.get());
}

void Downloads::on_download_failed(WebKitDownload*, GError*, gpointer data) {
  auto* info = static_cast<Info*>(data);
  guarded("download failed", [&] { info->self->finish(*info, false); });
}

void Downloads::on_download_finished(WebKitDownload*, gpointer data) {
  auto* info = static_cast<Info*>(data);
  guarded("download finished", [&] { info->self->finish(*info, true); });
}

void Downloads::finish(Info& info, bool success) {
  // Freed before the reported check, so a name is released even when the outcome was already
  // reported or refused.
  if (!info.destination.empty()) pending_.erase(info.destination);
  if (info.reported) return;
  info.reported = true;
  const auto& app = core_.app();
  if (!info.handler || !app) return;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Finished;
  event.url = info.url;
  event.success = success;
  // A failed download, or one never given a destination, carries no path.
  if (success && !info.destination.empty()) event.path = info.destination;
  info.handler(WebView(*app, info.view), event);
}

}  // namespace velmora::shell::gtk
