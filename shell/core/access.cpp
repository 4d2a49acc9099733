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

Origin origin_of(const std::string& page_url) {
  auto parsed = url::Url::parse(page_url);
  if (!parsed) return Origin{};  // remote, and no pattern can match it
  if (parsed->scheme() == kLocalScheme && parsed->hostname() == kLocalHost) {
    return Origin{true, std::nullopt};
  }
  return Origin{false, std::move(parsed).value()};
}

bool context_matches(const config::AccessEntry& entry, const Origin& origin) {
  if (entry.context == config::AccessEntry::Context::Local) return origin.local;
  if (origin.local || !origin.url || !entry.url_pattern) return false;
  return entry.url_pattern->matches(*origin.url);
}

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

Access check_access(const config::AccessData& access, const PageCall& call) {
  if (call.invoke_key != invoke_key()) {
    // The command is the page's text: left out so the report stays one line.
    std::fputs("refusing a page call: the invoke key does not match this launch\n", stderr);
    return Access::Dropped;
  }
  const Origin origin = origin_of(call.page_url);

  bool denied = false;
  if (auto it = access.denied.find(call.command); it != access.denied.end()) {
    for (const auto& entry : it->second) {
      if (context_matches(entry, origin)) denied = true;
    }
  }
  bool allowed = false;
  if (!denied) {
    if (auto it = access.allowed.find(call.command); it != access.allowed.end()) {
      for (const auto& entry : it->second) {
        if (context_matches(entry, origin) && labels_match(entry, call)) allowed = true;
      }
    }
  }
  const bool enforced = is_module_key(call.command) || !origin.local || access.app_has_manifest;
  if (!enforced || allowed) return Access::Admitted;
  return Access::Refused;
}

Result<PageMessage> parse_page_message(std::string_view text) {
  const auto malformed = [] { return make_error("malformed page call"); };
  if (!check_json_depth(text)) return malformed();
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return malformed();
  const auto cmd = message.find("cmd");
  const auto key = message.find("key");
  if (cmd == message.end() || !cmd->is_string() || key == message.end() || !key->is_string()) {
    return malformed();
  }
  PageMessage out{cmd->get<std::string>(), key->get<std::string>(), "null"};
  if (const auto args = message.find("args"); args != message.end() && args->is_string()) {
    out.args_json = args->get<std::string>();
  }
  return out;
}

Status receive_page_message(const App& app, const Sender& sender, std::string_view text,
                            const Responder& responder) {
  auto message = parse_page_message(text);
  if (!message) return message.error();
  dispatch_call(
      app,
      PageCall{std::move(message->command), sender.webview, sender.window, sender.page_url,
               std::move(message->invoke_key), std::move(message->args_json)},
      responder);
  return {};
}

void dispatch_call(const App& app, PageCall call, const Responder& responder) {
  switch (check_access(app.context().access, call)) {
    case Access::Dropped:
      return;
    case Access::Refused:
      responder.reject("Command " + call.command + " not allowed by ACL");
      return;
    case Access::Admitted:
      break;
  }
  if (is_module_key(call.command)) {
    // The shell's own modules: none of them is served to pages by this shell.
    std::string rest = call.command.substr(kModulePrefix.size());
    std::string module = rest.substr(0, rest.find('|'));
    responder.reject("plugin " + module + " not found");
    return;
  }
  const auto& handler = app.core()->invoke_handler;
  // Too deep a text is not parsed at all: it stays for the readers to refuse.
  nlohmann::json parsed = nullptr;
  if (check_json_depth(call.args_json)) {
    parsed = nlohmann::json::parse(call.args_json, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
  }
  Invoke invoke{call.command, std::move(call.args_json), std::move(parsed),
                std::make_shared<const WebView>(app, call.webview), responder};
  if (!handler || !handler(app, invoke)) {
    responder.reject("Command " + call.command + " not found");
  }
}

}  // namespace velmora::shell
