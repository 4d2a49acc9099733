#pragma once
// The bridge's access check and the routing of an admitted page call.
// Both backends hand every page call to `dispatch_call`; nothing reaches the
// program's dispatcher without passing the check.
//
// Thread: the main thread (where the backend receives page messages).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace velmora::shell {

// The scheme and host of the shell's address for embedded pages.
inline constexpr const char* kLocalScheme = "velmora";
inline constexpr const char* kLocalHost = "localhost";
// "velmora://localhost/" + path.
std::string local_page_url(const std::string& page);

struct PageCall {
  std::string command;   // the key exactly as the page sent it
  std::string webview;   // label of the calling web view
  std::string window;    // label of the window that holds it
  std::string page_url;  // URL (or origin) of the calling page
  std::string invoke_key;
  // The argument object as the page sent it: JSON text. Kept as text so that
  // readers can see what a parsed value hides (a key given twice).
  std::string args_json;
};

enum class Access { Dropped, Refused, Admitted };

// What a page message carries: the bridge posts {"cmd": text, "key": text,
// "args": JSON text}.
struct PageMessage {
  std::string command;
  std::string invoke_key;
  std::string args_json;  // "null" when the message has no "args" text
  // "doc": the serial of the document that sent it, as the bridge handed it
  // to that document when it committed; absent when the message names none.
  std::optional<std::uint64_t> document;
};

// Reads a page message from its JSON text. Fails with "malformed page call"
// when the text is not such an object (or nests deeper than JSON from pages
// may). Any thread.
Result<PageMessage> parse_page_message(std::string_view text);

// What the bridge keeps about the top-level document of one web view. A call
// is judged by the document that sent it: the address recorded when that
// document committed, never the view's address when the call arrives (which is
// already the next page's while a new load is under way). Each commit gets a
// new serial; the bridge hands it to that document only, and a call that names
// another serial, or that arrives while a load is under way, is judged as
// coming from no address at all, which the access table admits nowhere.
//
// One per web view, owned by the backend's record of the view. Main thread.
class PageDocument {
 public:
  // How many calls with a wrong key one document may leave unanswered.
  static constexpr std::size_t kMaxParked = 32;

  // A load began in the view: calls are refused until it commits.
  void load_started() { loading_ = true; }
  // The view committed a document at `url`. Returns the serial to hand to it.
  std::uint64_t committed(std::string url);
  // The load ended without committing (failed or stopped): the document that
  // was committed before stays.
  void load_abandoned() { loading_ = false; }

  // The address a call naming `serial` is judged by: empty unless it names
  // the current document and no load is under way.
  [[nodiscard]] std::string address_for(std::optional<std::uint64_t> serial) const;
  [[nodiscard]] std::uint64_t serial() const { return serial_; }
  [[nodiscard]] bool loading() const { return loading_; }

  // A call of this document carried a wrong key. `park`: keep its reply
  // unanswered (false once kMaxParked are kept: answer it with an error);
  // `report`: write the one report line of this document.
  struct WrongKey {
    bool park = false;
    bool report = false;
  };
  WrongKey wrong_key();

 private:
  std::string url_;
  std::uint64_t serial_ = 0;
  bool loading_ = false;
  std::size_t wrong_keys_ = 0;
};

// The answer to a wrong-key call beyond PageDocument::kMaxParked.
inline constexpr const char* kTooManyWrongKeys = "too many page calls with a wrong key";

// The line a backend writes once per document that sent a wrong key. The
// command is the page's text: left out so that the report stays one line.
inline constexpr const char* kWrongKeyReport =
    "refusing page calls: the invoke key does not match this launch";

// Where a page message came from, as the backend knows it.
struct Sender {
  std::string webview;  // label of the calling web view
  std::string window;   // label of the window that holds it
};

// The whole road of one page message: reads it, judges it by the sending
// document's record and routes it as `dispatch_call` does. A malformed message,
// or one whose call is longer than kMaxPageCallLength (page_input.h), is not
// dispatched and the error is returned; the caller answers it through its own
// channel. A dropped call is left to the caller (see PageDocument).
// Main thread.
Result<Access> receive_page_message(const App& app, const Sender& sender,
                                    const PageDocument& document, std::string_view text,
                                    const Responder& responder);
// The same for a message whose fields the backend has read already.
Result<Access> receive_page_message(const App& app, const Sender& sender,
                                    const PageDocument& document, PageMessage message,
                                    const Responder& responder);

// The key pages must present; chosen once per launch, random.
const std::string& invoke_key();

// The check alone: decides a call against the context's access data. A call
// whose key is not this launch's is dropped (the backend reports it).
Access check_access(const config::AccessData& access, const PageCall& call);

// Whether the table admits `command` from a document at `page_url` in the view
// `webview` of the window `window` (the check without the key).
bool admits(const config::AccessData& access, const std::string& command,
            const std::string& webview, const std::string& window, const std::string& page_url);

// Whether any call at all could be admitted from the view `webview` (in
// `window`): some entry of the table names it, or the program declares no
// permissions of its own (then its embedded pages may call its commands).
// Only such views get the bridge.
bool view_may_call(const config::AccessData& access, const std::string& webview,
                   const std::string& window);

// Checks `call` and, when admitted, routes it: module keys ("plugin:...") to
// the shell's own modules, every other key to the program's dispatcher.
// Answers through `responder` (refusals: "Command {} not allowed by ACL").
// A dropped call is never answered here. Returns the check's outcome.
Access dispatch_call(const App& app, PageCall call, const Responder& responder);

}  // namespace velmora::shell
