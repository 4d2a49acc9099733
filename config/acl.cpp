/*
 * Turns the command-permission JSON embedded in the program into manifests and then into the
 * resolved allow and deny tables. read_manifests parses the data, checks every key and field, and
 * rejects duplicate keys and dangling default-set members. resolve then takes each fixed grant
 * group and follows its permissions and default sets down to command keys, adding one AccessEntry
 * for each key the group reaches. Any fault in the data, a cycle, a scoped grant or a pattern that
 * fails to compile goes through broken, which aborts the program, so build_access_data either
 * returns a complete table or does not return.
 */
#include "config/acl.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "config/build_settings.h"

namespace velmora::embedded {
extern const std::uint8_t permissions_json[];
extern const std::size_t permissions_json_size;
}  // namespace velmora::embedded

namespace velmora::config {

namespace {

using nlohmann::json;

constexpr std::string_view kAppManifest = "__app-acl__";
constexpr std::string_view kDefaultSuffix = ":default";
constexpr std::string_view kCorePrefix = "core:";

// The permission data is part of the program; a fault in it is a broken build.
[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "built-in command permissions: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Each item must be a non-empty string; a non-list or any other item aborts the program.
std::vector<std::string> read_texts(const json& value, const std::string& where) {
  if (!value.is_array()) broken(where + " is not a list");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
      broken(where + " holds something that is not a name");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// "allow-" / "deny-" + the command with "_" written as "-".
std::string permission_id(std::string_view kind, std::string_view command) {
  // Example: ("allow", "open_link") gives "allow-open-link".
  std::string id(kind);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

void add_permission(Manifest& manifest, Permission permission, const std::string& where) {
  // The id is copied before the permission is moved into the map, so it is still there for the
  // duplicate message; a permission generated from "commands" and one listed under "permissions"
  // with the same id abort the program.
  std::string id = permission.identifier;
  if (!manifest.permissions.emplace(id, std::move(permission)).second) {
    broken(where + ": permission " + id + " given twice");
  }
}

// An allow or deny list that is absent leaves its optional empty; any field other than these two
// aborts the program.
Scope read_scope(const json& value, const std::string& where) {
  if (!value.is_object()) broken(where + " is not an object");
  Scope scope;
  for (const auto& [field, list] : value.items()) {
    if (!list.is_array()) broken(where + "." + field + " is not a list");
    std::vector<json> values(list.begin(), list.end());
    if (field == "allow") {
      scope.allow = std::move(values);
    } else if (field == "deny") {
      scope.deny = std::move(values);
    } else {
      broken(where + ": unknown field " + field);
    }
  }
  return scope;
}

// Each command listed under "commands" yields two permissions. Entries under "permissions" are
// read field by field, "default" becomes the set named "default", and any other key aborts the
// program.
Manifest read_manifest(const std::string& key, const json& value) {
  if (!value.is_object()) broken(key + " is not an object");
  Manifest manifest;
  for (const auto& [field, content] : value.items()) {
    const std::string where = key + "." + field;
    if (field == "commands") {
      // Every command has one permission that allows it and one that denies it.
      for (const auto& command : read_texts(content, where)) {
        add_permission(manifest,
                       Permission{permission_id("allow", command), {command}, {}, {}, {}, {}, {}},
                       where);
        add_permission(manifest,
                       Permission{permission_id("deny", command), {}, {command}, {}, {}, {}, {}},
                       where);
      }
    } else if (field == "permissions") {
      // Permissions outside the naming rule.
      if (!content.is_object()) broken(where + " is not an object");
      for (const auto& [id, body] : content.items()) {
        const std::string at = where + "." + id;
        if (!body.is_object()) broken(at + " is not an object");
        Permission p;
        p.identifier = id;
        for (const auto& [attr, v] : body.items()) {
          if (attr == "commands_allow") {
            p.commands_allow = read_texts(v, at + "." + attr);
          } else if (attr == "commands_deny") {
            p.commands_deny = read_texts(v, at + "." + attr);
          } else if (attr == "scope") {
            p.scope = read_scope(v, at + "." + attr);
          } else {
            broken(at + ": unknown field " + attr);
          }
        }
        add_permission(manifest, std::move(p), where);
      }
    } else if (field == "default") {
      manifest.default_set = PermissionSet{"default", "", read_texts(content, where)};
    } else {
      broken(key + ": unknown field " + field);
    }
  }
  // Checked after the loop, so a manifest that has permissions but no "commands" key is still
  // rejected.
  if (!value.contains("commands")) broken(key + " has no command list");
  return manifest;
}

// Needs at least one character before ":default", so "core:default" refers to manifest "core" but
// ":default" alone is a plain permission id.
bool is_set_reference(std::string_view member) {
  return member.size() > kDefaultSuffix.size() && member.ends_with(kDefaultSuffix);
}

std::string referenced_manifest(std::string_view member) {
  return std::string(member.substr(0, member.size() - kDefaultSuffix.size()));
}

// Every member must name a permission of its own manifest or another
// manifest's default set.
void check_members(const std::map<std::string, Manifest>& manifests) {
  // Manifests without a default set are skipped. This check is what lets reach_default_set later
  // look up referenced manifests and dereference their default sets without testing them.
  for (const auto& [key, manifest] : manifests) {
    if (!manifest.default_set) continue;
    for (const auto& member : manifest.default_set->members) {
      if (is_set_reference(member)) {
        auto it = manifests.find(referenced_manifest(member));
        if (it == manifests.end() || !it->second.default_set) {
          broken(key + ": default set member " + member + " names no default set");
        }
      } else if (!manifest.permissions.contains(member)) {
        broken(key + ": default set member " + member + " names no permission of " + key);
      }
    }
  }
}

std::map<std::string, Manifest> read_manifests() {
  std::string_view text(reinterpret_cast<const char*>(embedded::permissions_json),
                        embedded::permissions_json_size);
  // The reader keeps only the last of two equal keys; a key given twice
  // would lose data without a word, so it is looked for while parsing.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  // Keeps a stack with one key set per open object, so equal keys in different objects do not
  // clash; only the first duplicate found is kept. Returning true keeps every parsed value.
  auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty() &&
               !open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  // With exceptions off, malformed text gives a discarded value, and that is reported before any
  // duplicate key.
  json data = json::parse(text, watch, /*allow_exceptions=*/false);
  if (data.is_discarded()) broken("the data file is not valid JSON");
  if (!duplicate.empty()) broken("key " + duplicate + " given twice");
  if (!data.is_object()) broken("the data file is not an object");
  std::map<std::string, Manifest> manifests;
  for (const auto& [key, value] : data.items()) manifests.emplace(key, read_manifest(key, value));
  // The program's own manifest must exist because reach looks up every plain grant in it, and it
  // must not have a default set.
  if (!manifests.contains(std::string(kAppManifest))) {
    broken("the program's own manifest is missing");
  }
  if (manifests.at(std::string(kAppManifest)).default_set) {
    broken("the program's own manifest has a default set");
  }
  check_members(manifests);
  return manifests;
}

// The key the access table knows a command by.
std::string command_key(const std::string& manifest, const std::string& command) {
  // The program's commands keep their bare name. For other manifests a "core:" prefix is dropped,
  // so manifest "core:window" and command "close" give "plugin:window|close".
  if (manifest == kAppManifest) return command;
  std::string module =
      manifest.starts_with(kCorePrefix) ? manifest.substr(kCorePrefix.size()) : manifest;
  return "plugin:" + module + "|" + command;
}

struct Reached {
  std::set<std::string> allowed;
  std::set<std::string> denied;
};

void reach_permission(const std::string& manifest_key, const Permission& permission, Reached& out) {
  // Scoped grants would need scope data in the table; none is granted.
  if (permission.scope) {
    broken(manifest_key + ": scoped permission " + permission.identifier + " is granted");
  }
  for (const auto& c : permission.commands_allow) out.allowed.insert(command_key(manifest_key, c));
  for (const auto& c : permission.commands_deny) out.denied.insert(command_key(manifest_key, c));
}

void reach_default_set(const std::map<std::string, Manifest>& manifests, const std::string& key,
                       Reached& out, std::size_t depth) {
  // Each recursive step adds one to depth, so depth can only pass the number of manifests when a
  // chain of set references comes back to a set it has already visited, e.g. a:default naming
  // b:default naming a:default.
  if (depth > manifests.size()) broken("default sets refer to each other in a cycle at " + key);
  const Manifest& manifest = manifests.at(key);
  // The default set is dereferenced without a test; the caller checks the first set and
  // check_members checks every referenced set.
  for (const auto& member : manifest.default_set->members) {
    if (is_set_reference(member)) {
      reach_default_set(manifests, referenced_manifest(member), out, depth + 1);
    } else {
      reach_permission(key, manifest.permissions.at(member), out);
    }
  }
}

// A group of grants: which pages, in which web view, get which permissions.
// A grant is "<manifest>:default" or one of the program's own permissions.
struct Grant {
  AccessEntry::Context context;
  std::string url;  // Remote only
  std::string webview;
  std::vector<std::string> permissions;
};

// The remote group applies to every page of the service host in the "velmora" web view. The local
// group applies to the "rail" web view with no URL.
std::vector<Grant> grants() {
  return {
      Grant{AccessEntry::Context::Remote,
            "https://" + std::string(service_host()) + "/*",
            "velmora",
            {"core:default", "notification:default", "allow-notify", "allow-print-page",
             "allow-set-links", "allow-set-unread"}},
      Grant{AccessEntry::Context::Local, "", "rail", {"allow-open-link", "allow-rail-action"}},
  };
}

Reached reach(const std::map<std::string, Manifest>& manifests, const Grant& grant) {
  Reached out;
  // Set references may point to any manifest. A plain permission name is looked up only in the
  // program's own manifest, so its commands get bare keys.
  for (const auto& ref : grant.permissions) {
    if (is_set_reference(ref)) {
      std::string key = referenced_manifest(ref);
      auto it = manifests.find(key);
      if (it == manifests.end() || !it->second.default_set)
        broken("granted set " + ref + " does not exist");
      reach_default_set(manifests, key, out, 0);
    } else {
      const Manifest& app = manifests.at(std::string(kAppManifest));
      auto it = app.permissions.find(ref);
      if (it == app.permissions.end()) broken("granted permission " + ref + " does not exist");
      reach_permission(std::string(kAppManifest), it->second, out);
    }
  }
  return out;
}

AccessEntry make_entry(const Grant& grant) {
  AccessEntry entry;
  entry.context = grant.context;
  if (grant.context == AccessEntry::Context::Remote) {
    // Only remote entries carry a URL pattern; local entries leave it empty, and every entry
    // leaves windows and scope_id unset.
    auto pattern = urlpattern::UrlPattern::compile(grant.url, /*widen=*/true);
    if (!pattern) broken("URL pattern " + grant.url + ": " + pattern.error().message);
    entry.url_pattern = std::move(pattern).value();
  }
  auto webview = glob::Pattern::compile(grant.webview);
  if (!webview) broken("web-view pattern " + grant.webview + ": " + webview.error().message);
  entry.webviews.push_back(std::move(webview).value());
  return entry;
}

// Each key gets its own entry per group that reaches it, built in key order;
// every remote entry compiles its own pattern.
void resolve(const std::map<std::string, Manifest>& manifests, AccessData& data) {
  // The table keeps pointers into groups, which stays unchanged until the end of this function, so
  // the pointers remain valid.
  const std::vector<Grant> groups = grants();
  std::map<std::string, std::vector<const Grant*>> allowed;
  std::map<std::string, std::vector<const Grant*>> denied;
  for (const auto& grant : groups) {
    Reached r = reach(manifests, grant);
    // Reached uses sets, so each group is recorded at most once per key. A key reached by both
    // groups gets two entries, and the same key can appear in both allowed and denied.
    for (const auto& key : r.allowed) allowed[key].push_back(&grant);
    for (const auto& key : r.denied) denied[key].push_back(&grant);
  }
  for (const auto& [key, from] : allowed) {
    for (const Grant* g : from) data.allowed[key].push_back(make_entry(*g));
  }
  for (const auto& [key, from] : denied) {
    for (const Grant* g : from) data.denied[key].push_back(make_entry(*g));
  }
}

}  // namespace

AccessData build_access_data() {
  AccessData data;
  data.manifests = read_manifests();
  resolve(data.manifests, data);
  // Set only after both steps succeed; any fault aborts the program before this point.
  data.app_has_manifest = true;
  return data;
}

}  // namespace velmora::config
