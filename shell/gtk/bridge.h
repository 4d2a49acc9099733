#pragma once
// The command bridge between pages and the program: the script every view
// gets, the script message handler, the answer channel of each call and the
// replies of calls never answered (parked until their page goes).

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class Bridge {
 public:
  explicit Bridge(Core& core) : core_(core) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Main thread only, all of them.

  // Adds the bridge script (top frame, document start) to a view's content
  // manager; call before the view's own scripts.
  void add_script(WebKitUserContentManager* content) const;
  // Registers the message handler the script talks to.
  Status register_handler(WebKitUserContentManager* content) const;
  // Starts taking calls from `view` (in `window`), shown by `web_view`.
  void attach(const std::string& view, const std::string& window, WebKitUserContentManager* content,
              WebKitWebView* web_view);
  // A new document in `view`: the one that sent the parked calls is gone.
  void page_committed(const std::string& view);
  // The view has gone: no more calls, parked replies released.
  void detach(const std::string& view);

  // Whether the page in `view` may use the web notification API: the access
  // table must admit the notification module's calls for it.
  [[nodiscard]] bool admits_notifications(const std::string& view, const std::string& window,
                                          const std::string& page_url) const;

  // Keeps the reply of an unanswered call until its page goes. Main thread.
  void park_reply(const std::string& view, WebKitScriptMessageReply* reply);

 private:
  struct Endpoint {
    Bridge* self = nullptr;
    std::string view;
    std::string window;
    WebKitUserContentManager* content = nullptr;  // owned by the view
    WebKitWebView* web_view = nullptr;            // owned by the web views room
    // Replies of calls that were never answered. Dropping a reply would
    // settle the page's promise, so they are kept until the page goes.
    std::vector<WebKitScriptMessageReply*> parked;

    void release_parked() {
      for (auto* r : parked) webkit_script_message_reply_unref(r);
      parked.clear();
    }
  };

  [[nodiscard]] std::string script() const;
  void receive_page_call(const Endpoint& endpoint, JSCValue* value,
                         WebKitScriptMessageReply* reply);

  static gboolean on_content_manager_script_message_with_reply_received(
      WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

  Core& core_;
  std::map<std::string, std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace velmora::shell::gtk
