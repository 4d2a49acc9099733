/*
 * Judges every page call and routes the admitted ones. A message text passes a byte limit, is
 * parsed into a PageMessage, passes a UTF-16 length limit, and is turned into a PageCall whose
 * address comes from the sending PageDocument; dispatch_call then runs check_access, which
 * compares the launch key before judge consults the access table. PageDocument holds one view's
 * committed address and serial, so a call from a stale or unnamed document is judged with an empty
 * address.
 */
#include "shell/access.h"

#include <cstdio>
#include <random>

#include "shell/page_input.h"

namespace velmora::shell {

namespace {

constexpr std::string_view kModulePrefix = "plugin:";

bool is_module_key(std::string_view key) { return key.starts_with(kModulePrefix); }

struct Origin {
  bool local = false;
  std::optional<url::Url> url;  // remote pages only
};

// An address that does not parse yields a non-local origin with no URL, which no entry's context
// matches; an empty address from PageDocument::address_for ends here too.
Origin origin_of(const std::string& page_url) {
  auto parsed = url::Url::parse(page_url);
  if (!parsed) return Origin{};  // remote, and no pattern can match it
  if (parsed->scheme() == kLocalScheme && parsed->hostname() == kLocalHost) {
    return Origin{true, std::nullopt};
  }
  return Origin{false, std::move(parsed).value()};
}

// Local entries match only the shell's own scheme and host; remote entries need both a parsed URL
// and a pattern.
bool context_matches(const config::AccessEntry& entry, const Origin& origin) {
  if (entry.context == config::AccessEntry::Context::Local) return origin.local;
  if (origin.local || !origin.url || !entry.url_pattern) return false;
  return entry.url_pattern->matches(*origin.url);
}

// Either list may match; an entry with no view and no window patterns matches no call.
bool labels_match(const config::AccessEntry& entry, const PageCall& call) {
  for (const auto& p : entry.webviews) {
    if (p.matches(call.webview)) return true;
  }
  for (const auto& p : entry.windows) {
    if (p.matches(call.window)) return true;
  }
  return false;
}

}  // namespace

std::string local_page_url(const std::string& page) {
  return std::string(kLocalScheme) + "://" + kLocalHost + "/" + page;
}

// Built on first use and then fixed for the process, so every page of one launch sees the same 32
// lowercase hex characters.
const std::string& invoke_key() {
  static const std::string key = [] {
    std::random_device rd;
    std::string k;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) k.push_back(kHex[rd() % 16]);
    return k;
  }();
  return key;
}

namespace {

// Denial looks only at the context: any denied entry matching the origin wins, whatever the
// labels. Allowance needs an entry matching both context and labels.
bool judge(const config::AccessData& access, const std::string& command, const std::string& webview,
           const std::string& window, const std::string& page_url) {
  const Origin origin = origin_of(page_url);
  PageCall labels;
  labels.webview = webview;
  labels.window = window;

  bool denied = false;
  if (auto it = access.denied.find(command); it != access.denied.end()) {
    for (const auto& entry : it->second) {
      if (context_matches(entry, origin)) denied = true;
    }
  }
  bool allowed = false;
  if (!denied) {
    if (auto it = access.allowed.find(command); it != access.allowed.end()) {
      for (const auto& entry : it->second) {
        if (context_matches(entry, origin) && labels_match(entry, labels)) allowed = true;
      }
    }
  }
  // The table is consulted only for module keys, remote or unknown origins, or a program with a
  // manifest. So a local page calling a program command with no manifest is admitted without any
  // entry, while the same call from a remote page is refused unless allowed.
  const bool enforced = is_module_key(command) || !origin.local || access.app_has_manifest;
  return !enforced || allowed;
}

}  // namespace

bool admits(const config::AccessData& access, const std::string& command,
            const std::string& webview, const std::string& window, const std::string& page_url) {
  return judge(access, command, webview, window, page_url);
}

// Looks at labels only, across allowed entries of every command; the context is not checked here.
bool view_may_call(const config::AccessData& access, const std::string& webview,
                   const std::string& window) {
  if (!access.app_has_manifest) return true;
  PageCall labels;
  labels.webview = webview;
  labels.window = window;
  for (const auto& [key, entries] : access.allowed) {
    for (const auto& entry : entries) {
      if (labels_match(entry, labels)) return true;
    }
  }
  return false;
}

// The key is compared first, so a call with a wrong key is dropped before the table is read and
// never answered.
Access check_access(const config::AccessData& access, const PageCall& call) {
  if (call.invoke_key != invoke_key()) return Access::Dropped;
  return judge(access, call.command, call.webview, call.window, call.page_url) ? Access::Admitted
                                                                               : Access::Refused;
}

// Serials start at 1, leaving 0 as "nothing committed"; the wrong-key count starts over for the
// new document.
std::uint64_t PageDocument::committed(std::string url) {
  url_ = std::move(url);
  loading_ = false;
  wrong_keys_ = 0;
  return ++serial_;
}

std::string PageDocument::address_for(std::optional<std::uint64_t> serial) const {
  if (loading_ || !serial || *serial != serial_ || serial_ == 0) return {};
  return url_;
}

// Calls 1 to kMaxParked are parked, later ones answered with an error; only the first reports.
PageDocument::WrongKey PageDocument::wrong_key() {
  ++wrong_keys_;
  return WrongKey{wrong_keys_ <= kMaxParked, wrong_keys_ == 1};
}

Result<PageMessage> parse_page_message(std::string_view text) {
  const auto malformed = [] { return make_error("malformed page call"); };
  // The depth scan runs first, so deeply nested text never reaches the JSON parser.
  if (!check_json_depth(text)) return malformed();
  // Parsing without exceptions yields a discarded value on invalid text, which fails the object
  // test below.
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return malformed();
  const auto cmd = message.find("cmd");
  const auto key = message.find("key");
  if (cmd == message.end() || !cmd->is_string() || key == message.end() || !key->is_string()) {
    return malformed();
  }
  PageMessage out{cmd->get<std::string>(), key->get<std::string>(), "null", std::nullopt};
  // "args" must itself be a string holding JSON text; any other type or absence leaves "null".
  if (const auto args = message.find("args"); args != message.end() && args->is_string()) {
    out.args_json = args->get<std::string>();
  }
  // Only an unsigned integer counts; a negative, fractional or string "doc" leaves no serial, so
  // the call gets an empty address.
  if (const auto doc = message.find("doc"); doc != message.end() && doc->is_number_unsigned()) {
    out.document = doc->get<std::uint64_t>();
  }
  return out;
}

Result<Access> receive_page_message(const App& app, const Sender& sender,
                                    const PageDocument& document, std::string_view text,
                                    const Responder& responder) {
  // Too long a call is refused before any of it is read.
  if (text.size() > kMaxPageMessageBytes) return make_error(kPageCallTooLong);
  auto message = parse_page_message(text);
  if (!message) return message.error();
  return receive_page_message(app, sender, document, std::move(message).value(), responder);
}

Result<Access> receive_page_message(const App& app, const Sender& sender,
                                    const PageDocument& document, PageMessage message,
                                    const Responder& responder) {
  // The limit counts UTF-16 units of the command and argument text together.
  if (utf16_length(message.command) + utf16_length(message.args_json) > kMaxPageCallLength) {
    return make_error(kPageCallTooLong);
  }
  return dispatch_call(app,
                       PageCall{std::move(message.command), sender.webview, sender.window,
                                document.address_for(message.document),
                                std::move(message.invoke_key), std::move(message.args_json)},
                       responder);
}

Access dispatch_call(const App& app, PageCall call, const Responder& responder) {
  const Access access = check_access(app.context().access, call);
  switch (access) {
    case Access::Dropped:
      return access;
    case Access::Refused:
      responder.reject("Command " + call.command + " not allowed by ACL");
      return access;
    case Access::Admitted:
      break;
  }
  // For example "plugin:event|listen" is answered "plugin event not found".
  if (is_module_key(call.command)) {
    // The shell's own modules: none of them is served to pages by this shell.
    std::string rest = call.command.substr(kModulePrefix.size());
    std::string module = rest.substr(0, rest.find('|'));
    responder.reject("plugin " + module + " not found");
    return access;
  }
  const auto& handler = app.core()->invoke_handler;
  // Too deep a text is not parsed at all: it stays for the readers to refuse.
  nlohmann::json parsed = nullptr;
  // Invalid argument JSON becomes null, but the raw text is still handed to the handler.
  if (check_json_depth(call.args_json)) {
    parsed = nlohmann::json::parse(call.args_json, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
  }
  Invoke invoke{call.command, std::move(call.args_json), std::move(parsed),
                std::make_shared<const WebView>(app, call.webview), responder};
  // A missing handler, or one that returns false, gets "not found"; the result stays Admitted.
  if (!handler || !handler(app, invoke)) {
    responder.reject("Command " + call.command + " not found");
  }
  return access;
}

}  // namespace velmora::shell
