#pragma once
// The bridge's access check and the routing of an admitted page call.
// Both backends hand every page call to `dispatch_call`; nothing reaches the
// program's dispatcher without passing the check.
//
// Thread: the main thread (where the backend receives page messages).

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

// What a page message carries: the bridge posts {"cmd": text, "key": text,
// "args": JSON text}.
struct PageMessage {
  std::string command;
  std::string invoke_key;
  std::string args_json;  // "null" when the message has no "args" text
};

// Reads a page message from its JSON text. Fails with "malformed page call"
// when the text is not such an object (or nests deeper than JSON from pages
// may). Any thread.
Result<PageMessage> parse_page_message(std::string_view text);

// Where a page message came from, as the backend knows it.
struct Sender {
  std::string webview;   // label of the calling web view
  std::string window;    // label of the window that holds it
  std::string page_url;  // URL of the document that sent the message
};

// The whole road of one page message: reads it, checks it and routes it as
// `dispatch_call` does. A malformed message is not dispatched and the error is
// returned; the caller answers it through its own channel. Main thread.
Status receive_page_message(const App& app, const Sender& sender, std::string_view text,
                            const Responder& responder);

// The key pages must present; chosen once per launch, random.
const std::string& invoke_key();

enum class Access { Dropped, Refused, Admitted };

// The check alone: decides a call against the context's access data.
Access check_access(const config::AccessData& access, const PageCall& call);

// Checks `call` and, when admitted, routes it: module keys ("plugin:...") to
// the shell's own modules, every other key to the program's dispatcher.
// Answers through `responder` (refusals: "Command {} not allowed by ACL").
// A dropped call is never answered.
void dispatch_call(const App& app, PageCall call, const Responder& responder);

}  // namespace velmora::shell
