#pragma once
// The command bridge between pages and the program: the scripts a view that
// pages may call from gets, the script message handler, the record of each
// view's top document that calls are judged by, the answer channel of each
// call and the replies of calls never answered (parked until their page goes).
//
// The handler lives in a script world of the bridge's own, named afresh at
// each launch. Page scripts run in the page's world and cannot enter it, and
// the bridge's scripts run in top documents only, so no frame and no page
// script can reach the handler or the launch's key: a page calls through
// window.__SHELL_BRIDGE__, whose calls the bridge's world posts for it.
//
// What a view has in flight is bounded here again (a web process that is not
// itself may post without the bridge's world), and calls are read and handed
// on from the main loop a bounded length at a time, so that a flood of long
// calls never holds the loop for long.

#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/access.h"
#include "shell/gtk/core.h"
#include "shell/page_input.h"

namespace velmora::shell::gtk {

// Adds `source` to the scripts that run at document start in `frames` of the
// views that share `content`, in the script world `world` (null: the page's).
// Main thread.
void add_document_start_script(WebKitUserContentManager* content, const std::string& source,
                               WebKitUserContentInjectedFrames frames, const char* world = nullptr);

class Bridge {
 public:
  explicit Bridge(Core& core);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge();

  // Main thread only, all of them.

  // Gives the view `view` (in `window`) the bridge: its two scripts (top
  // frame, document start; call before the view's own scripts) and the
  // message handler in the bridge's world. A view from which the access table
  // admits no call at all (a link view) gets nothing.
  Status add_to(WebKitUserContentManager* content, const std::string& view,
                const std::string& window) const;
  // A view has at most this much in flight: twice what one document may send
  // on, since the calls of the document before may not all be answered yet.
  static constexpr std::size_t kMaxViewCallsInFlight = 2 * kMaxPageCallsInFlight;
  static constexpr std::size_t kMaxViewTextInFlight = 2 * kMaxPageCallTextInFlight;
  // Calls received are read and handed on from the main loop in turns of at
  // most this length, or one call when it is longer; a call counts as at
  // least kTurnCallLength, so a turn reads at most 64 short calls.
  static constexpr std::size_t kTurnLength = kMaxPageCallLength;
  static constexpr std::size_t kTurnCallLength = kTurnLength / 64;

  // Starts taking calls from `view` (in `window`), shown by `web_view`.
  void attach(const std::string& view, const std::string& window, WebKitUserContentManager* content,
              WebKitWebView* web_view);
  // A load began in `view`: until its document commits, calls are refused.
  void load_started(const std::string& view);
  // `view` committed a new document at `uri`: the one that sent the parked
  // calls is gone, and the new one gets its serial.
  void page_committed(const std::string& view, const std::string& uri);
  // The load ended before it committed: the document that was there stays.
  void load_failed(const std::string& view);
  // The view has gone: no more calls, parked replies and calls not yet read
  // released.
  void detach(const std::string& view);

  // Whether the page in `view` may use the web notification API: the access
  // table must admit the notification module's calls for the document that
  // the view has committed (none while a load is under way).
  [[nodiscard]] bool admits_notifications(const std::string& view) const;

  // Keeps the reply of an unanswered call until its page goes. Main thread.
  void park_reply(const std::string& view, WebKitScriptMessageReply* reply);

  // The name of the bridge's script world. Known to this process alone:
  // pages never learn it.
  [[nodiscard]] const std::string& world() const { return world_; }

 private:
  struct Endpoint {
    Bridge* self = nullptr;
    std::uint64_t id = 0;  // new for each attach, as a label may come back
    std::string view;
    std::string window;
    WebKitUserContentManager* content = nullptr;  // owned by the view
    WebKitWebView* web_view = nullptr;            // owned by the web views room
    PageDocument document;
    // Replies of calls that were never answered. Dropping a reply would
    // settle the page's promise, so they are kept until the page goes.
    std::vector<WebKitScriptMessageReply*> parked;
    // Calls received and not yet answered; shared with their answer channels,
    // which may outlive the view.
    std::shared_ptr<CallsInFlight> flight =
        std::make_shared<CallsInFlight>(kMaxViewCallsInFlight, kMaxViewTextInFlight);

    void release_parked() {
      for (auto* r : parked) webkit_script_message_reply_unref(r);
      parked.clear();
    }
  };

  struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const {
      if (reply != nullptr) webkit_script_message_reply_unref(reply);
    }
  };
  // A call received and counted in flight, not yet read.
  struct Received {
    std::uint64_t endpoint = 0;
    std::string view;
    PageDocument document;  // the view's record when the call came
    GObjectPtr<JSCValue> value;
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
    std::size_t length = 0;
  };

  [[nodiscard]] std::string script(const unsigned char* data, std::size_t size) const;
  void receive_page_call(Endpoint& endpoint, JSCValue* value, WebKitScriptMessageReply* reply);
  // Reads and hands on one turn of the calls received (see kTurnLength).
  void read_received();
  void read_call(Received& call);
  static gboolean on_turn(gpointer data);

  static gboolean on_content_manager_script_message_with_reply_received(
      WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

  Core& core_;
  // Fresh at each launch: the bridge's script world, and the names of the
  // events by which the page side hands calls to it, gets their answers and
  // learns that the bridge's world listens.
  std::string world_;
  std::string request_event_;
  std::string answer_event_;
  std::string hello_event_;
  std::string ready_event_;
  std::map<std::string, std::unique_ptr<Endpoint>> endpoints_;
  std::uint64_t next_endpoint_ = 0;
  // In the order they came, from every view.
  std::deque<Received> received_;
  guint reading_ = 0;  // the idle source of the next turn, while one is queued
};

}  // namespace velmora::shell::gtk
