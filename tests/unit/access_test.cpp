// The command access data (manifests and resolved table) and the shell's
// access check applied to page calls on the in-memory shell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/acl.h"
#include "config/build_settings.h"
#include "program_fixture.h"
#include "shell/access.h"

namespace velmora::testing {
namespace {

using config::AccessData;
using config::AccessEntry;
using config::Manifest;
using nlohmann::json;
using shell::Access;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks the command access table that config::build_access_data produces and how
// shell::check_access and the shell's routing treat page calls against it. The manifest and
// resolved-table tests all read one AccessData, built on the first call to data() and kept in a
// function-local static, so the build runs once per test binary. The AccessCheck fixture starts a
// Program, waits for its backend to go idle and clears the recorded requests. Its calls then
// either go through backend->invoke, the full routing path, or go straight to check_access with a
// PageCall. The AccessRules tests build small AccessData values by hand to pin each rule of the
// check on its own.
const AccessData& data() {
  static const AccessData built = config::build_access_data();
  return built;
}

// Uses at(), so a key missing from the table throws std::out_of_range and the test fails on the
// exception.
const Manifest& manifest(const std::string& key) { return data().manifests.at(key); }

// Copies the configured host into a std::string so it can be joined with "+" in the URL helpers.
std::string host() { return std::string(config::service_host()); }
std::string service(const std::string& rest = "/app?app=mac&appv=1.2.1") {
  return "https://" + host() + rest;
}
// The rail page's address on the local scheme. The tests use it both in the "rail" web view and in
// other web views.
const std::string kRailUrl = "velmora://localhost/rail.html";

// The exact answer text for a refused call. For example, refusal("notify") gives "Command notify
// not allowed by ACL", and expect_refused compares the answer value to this string as JSON.
std::string refusal(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

// Keeps the "allow-" identifiers in the permissions map's iteration order. The sorted comparison
// of default sets further down relies on that order being byte order.
std::vector<std::string> allow_ids(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [id, p] : m.permissions) {
    if (id.starts_with("allow-")) out.push_back(id);
  }
  return out;
}

// ------------------------------------------------------------ the manifests

TEST(ManifestTable, FourteenManifestsInByteOrderWithTheProgramsOwnFirst) {
  // ElementsAre checks order, so this pins byte order. "__app-acl__" comes first because '_' sorts
  // below every lowercase letter, and "core" comes before "core:app" because a prefix sorts ahead
  // of its extensions.
  std::vector<std::string> keys;
  for (const auto& [key, m] : data().manifests) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("__app-acl__", "autostart", "core", "core:app", "core:event", "core:image",
                        "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                        "core:window", "notification", "opener"));
  // Only the program's own manifest goes without a default set.
  for (const auto& [key, m] : data().manifests) {
    // A manifest with no default set prints as false here, so the row for "__app-acl__" is the
    // only one that may lack it.
    EXPECT_EQ(m.default_set.has_value(), key != "__app-acl__") << key;
    EXPECT_TRUE(m.permission_sets.empty()) << key;
    EXPECT_FALSE(m.global_scope_schema) << key;
  }
  // A manifest that is not in the table (the single-instance plug-in has none).
  for (const char* absent : {"single-instance", "single_instance", "Core", "core:", "app", ""}) {
    // The lookup is exact: "core:", "Core" and the empty string match no key, even though "core"
    // and "core:..." exist.
    EXPECT_EQ(data().manifests.find(absent), data().manifests.end()) << absent;
  }
}

// For each manifest, the number of permissions and the size of its default set. The permission
// column sums to 403: 12+6+0+36+8+10+44+18+2+32+36+158+34+7.
TEST(ManifestTable, PermissionAndDefaultSetCounts) {
  struct Row {
    const char* key;
    std::size_t permissions;
    std::size_t members;
  };
  const Row rows[] = {
      {"__app-acl__", 12, 0},   {"autostart", 6, 3},     {"core", 0, 9},
      {"core:app", 36, 8},      {"core:event", 8, 4},    {"core:image", 10, 5},
      {"core:menu", 44, 22},    {"core:path", 18, 9},    {"core:resources", 2, 1},
      {"core:tray", 32, 16},    {"core:webview", 36, 4}, {"core:window", 158, 28},
      {"notification", 34, 17}, {"opener", 7, 3},
  };
  std::size_t total = 0;
  for (const auto& row : rows) {
    const Manifest& m = manifest(row.key);
    EXPECT_EQ(m.permissions.size(), row.permissions) << row.key;
    // A manifest without a default set counts as 0 members, which is how "__app-acl__" matches its
    // row.
    EXPECT_EQ(m.default_set ? m.default_set->members.size() : 0, row.members) << row.key;
    total += m.permissions.size();
  }
  // The sum of the permission column across all fourteen rows.
  EXPECT_EQ(total, 403u);
}

TEST(ManifestTable, PermissionsComeInAllowDenyPairsNamedAfterTheirCommand) {
  for (const auto& [key, m] : data().manifests) {
    std::set<std::string> allowed_commands;
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(key + " " + id);
      // The permission's own identifier must match the map key it is stored under.
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description);
      EXPECT_FALSE(p.platforms);
      EXPECT_FALSE(p.version);
      // This one permission has no commands and only carries the URL scope, so the naming checks
      // below do not apply to it.
      if (key == "opener" && id == "allow-default-urls") continue;  // the scope carrier
      EXPECT_FALSE(p.scope);
      const bool allow = id.starts_with("allow-");
      // ASSERT stops this test here, because the substr below would otherwise work on a name
      // without the expected prefix.
      ASSERT_TRUE(allow || id.starts_with("deny-"));
      // Everything after the first '-' is the word. For example, "allow-shell-version" gives
      // "shell-version", and replacing '-' with '_' gives the command "shell_version".
      std::string word = id.substr(id.find('-') + 1);
      std::string command = word;
      std::replace(command.begin(), command.end(), '-', '_');
      EXPECT_THAT(allow ? p.commands_allow : p.commands_deny, ElementsAre(command));
      // A permission lists its command on its own side only: an allow permission never lists deny
      // commands, and the reverse.
      EXPECT_TRUE((allow ? p.commands_deny : p.commands_allow).empty());
      // Its twin exists.
      EXPECT_TRUE(m.permissions.contains((allow ? "deny-" : "allow-") + word));
      if (allow) {
        // The set is reset for each manifest. A false second element would mean two allow
        // permissions in one manifest map to the same command.
        EXPECT_TRUE(allowed_commands.insert(command).second);
      }
    }
  }
  // The program's own manifest has 12 permissions, which are these six allow/deny pairs.
  EXPECT_THAT(allow_ids(manifest("__app-acl__")),
              ElementsAre("allow-notify", "allow-open-link", "allow-print-page",
                          "allow-rail-action", "allow-set-links", "allow-set-unread"));
  // The shell-version query of the app group.
  EXPECT_THAT(manifest("core:app").permissions.at("allow-shell-version").commands_allow,
              ElementsAre("shell_version"));
  // The deny twin of the shell-version permission also exists.
  EXPECT_TRUE(manifest("core:app").permissions.contains("deny-shell-version"));
  // Equal identifiers in different manifests stay apart.
  for (const char* key : {"core:image", "core:menu", "core:tray"}) {
    // "allow-new" exists in three manifests. Each manifest keeps its own map, so all three resolve
    // to the command "new" without clashing.
    EXPECT_THAT(manifest(key).permissions.at("allow-new").commands_allow, ElementsAre("new"))
        << key;
  }
  // A permission that exists but that no reached set holds.
  EXPECT_TRUE(manifest("core:window").permissions.contains("allow-set-title"));
}

TEST(ManifestTable, OpenerUrlScopeIsTheOnlyScope) {
  // The one permission that has a scope and no commands.
  const auto& p = manifest("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(p.commands_allow.empty());
  EXPECT_TRUE(p.commands_deny.empty());
  ASSERT_TRUE(p.scope);
  ASSERT_TRUE(p.scope->allow);
  EXPECT_FALSE(p.scope->deny);
  // The allow list keeps its declared order: mailto, tel, http, https.
  EXPECT_THAT(*p.scope->allow, ElementsAre(json{{"url", "mailto:*"}}, json{{"url", "tel:*"}},
                                           json{{"url", "http://*"}}, json{{"url", "https://*"}}));
  // This is the one allow permission without a deny twin.
  EXPECT_FALSE(manifest("opener").permissions.contains("deny-default-urls"));
  EXPECT_THAT(allow_ids(manifest("opener")),
              ElementsAre("allow-default-urls", "allow-open-path", "allow-open-url",
                          "allow-reveal-item-in-dir"));
  // Counts scopes across every permission of every manifest, which confirms this is the only one.
  std::size_t scopes = 0;
  for (const auto& [key, m] : data().manifests) {
    for (const auto& [id, perm] : m.permissions) scopes += perm.scope ? 1 : 0;
  }
  EXPECT_EQ(scopes, 1u);
}

TEST(ManifestTable, DefaultSetsKeepTheirDeclaredMembers) {
  for (const auto& [key, m] : data().manifests) {
    if (!m.default_set) continue;
    SCOPED_TRACE(key);
    EXPECT_EQ(m.default_set->identifier, "default");
    // The description is present but empty, not absent.
    EXPECT_EQ(m.default_set->description, "");
    for (const auto& member : m.default_set->members) {
      if (key == "core") {
        // Only `core` names other manifests' default sets.
        ASSERT_TRUE(member.ends_with(":default")) << member;
        // Removes ":default", which is 8 characters. For example, "core:path:default" becomes
        // "core:path", and that manifest must exist and have its own default set.
        auto other = data().manifests.find(member.substr(0, member.size() - 8));
        ASSERT_NE(other, data().manifests.end()) << member;
        EXPECT_TRUE(other->second.default_set) << member;
      } else {
        // Outside `core`, a member is the identifier of an allow permission in the same manifest.
        EXPECT_TRUE(member.starts_with("allow-")) << member;
        EXPECT_TRUE(m.permissions.contains(member)) << member;
      }
    }
  }
  EXPECT_TRUE(manifest("core").permissions.empty());
  // Declared order, not byte order: path comes before event.
  EXPECT_THAT(manifest("core").default_set->members,
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));
  // 8 of the group's 18 allow permissions, so this set is not compared with allow_ids below.
  EXPECT_THAT(manifest("core:app").default_set->members,
              ElementsAre("allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                          "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                          "allow-supports-multiple-windows"));
  EXPECT_THAT(manifest("core:webview").default_set->members,
              ElementsAre("allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                          "allow-internal-toggle-devtools"));
  EXPECT_THAT(manifest("opener").default_set->members,
              ElementsAre("allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"));
  EXPECT_THAT(manifest("autostart").default_set->members,
              ElementsAre("allow-enable", "allow-disable", "allow-is-enabled"));
  EXPECT_THAT(manifest("core:event").default_set->members,
              ElementsAre("allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"));

  // Declared, not sorted: the ends of the long sets.
  struct Ends {
    const char* key;
    const char* first;
    const char* last;
  };
  // For the long sets only the first and last members are pinned, which is enough to show declared
  // order rather than sorted order.
  for (const auto& e :
       {Ends{"core:window", "allow-get-all-windows", "allow-internal-toggle-maximize"},
        Ends{"core:menu", "allow-new", "allow-set-icon"},
        Ends{"core:path", "allow-resolve-directory", "allow-is-absolute"},
        Ends{"core:tray", "allow-new", "allow-set-icon-with-as-template"},
        Ends{"notification", "allow-is-permission-granted", "allow-permission-state"}}) {
    const auto& members = manifest(e.key).default_set->members;
    EXPECT_EQ(members.front(), e.first) << e.key;
    EXPECT_EQ(members.back(), e.last) << e.key;
  }
  // These sets hold every allow- permission of their manifest, and no deny-.
  for (const char* key : {"core:event", "core:image", "core:menu", "core:path", "core:resources",
                          "core:tray", "autostart", "notification"}) {
    // The set is copied before sorting so the manifest's declared order stays untouched. allow_ids
    // has no duplicates, so equality also shows the set holds each allow permission exactly once.
    auto members = manifest(key).default_set->members;
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, allow_ids(manifest(key))) << key;
  }
}

// ------------------------------------------------------------ the resolved table

std::string module_of(const std::string& key) {
  // Keys without the "plugin:" prefix give "". Otherwise this returns the text between the
  // 7-character prefix and the first '|'. For example, "plugin:window|title" has '|' at index 13,
  // so substr(7, 6) gives "window". With no '|', find returns npos and substr takes the rest:
  // "plugin:nosuch" gives "nosuch".
  if (!key.starts_with("plugin:")) return "";
  return key.substr(7, key.find('|') - 7);
}

TEST(AccessTable, HoldsOneEntryForEach120Keys) {
  const AccessData& d = data();
  // The denied map is empty: only allow entries come out of the build.
  EXPECT_TRUE(d.app_has_manifest);
  EXPECT_TRUE(d.denied.empty());
  // 120 keys: the program's six own commands plus 114 module keys (97 from the core groups and 17
  // from notification).
  ASSERT_EQ(d.allowed.size(), 120u);
  const std::string service_pattern = "https://" + host() + "/*";
  std::size_t remote = 0;
  std::size_t local = 0;
  for (const auto& [key, entries] : d.allowed) {
    SCOPED_TRACE(key);
    ASSERT_EQ(entries.size(), 1u);
    const AccessEntry& e = entries.front();
    EXPECT_TRUE(e.windows.empty());
    EXPECT_FALSE(e.scope_id);
    ASSERT_EQ(e.webviews.size(), 1u);
    if (key == "open_link" || key == "rail_action") {
      ++local;
      EXPECT_EQ(e.context, AccessEntry::Context::Local);
      EXPECT_FALSE(e.url_pattern);
      EXPECT_EQ(e.webviews[0].text(), "rail");
    } else {
      ++remote;
      EXPECT_EQ(e.context, AccessEntry::Context::Remote);
      ASSERT_TRUE(e.url_pattern);
      EXPECT_EQ(e.url_pattern->text(), service_pattern);
      EXPECT_EQ(e.webviews[0].text(), "velmora");
    }
  }
  // 118 + 2 accounts for all 120 keys.
  EXPECT_EQ(remote, 118u);
  EXPECT_EQ(local, 2u);
}

TEST(AccessTable, KeysRunInByteOrderModuleByModule) {
  std::vector<std::string> keys;
  for (const auto& [key, entries] : data().allowed) keys.push_back(key);
  ASSERT_EQ(keys.size(), 120u);
  // "notify" and "open_link" sort before "plugin:" because 'n' and 'o' come before 'p'.
  // "print_page" sorts after every "plugin:" key because 'r' is greater than 'l' at index 1.
  EXPECT_THAT(std::vector<std::string>(keys.begin(), keys.begin() + 2),
              ElementsAre("notify", "open_link"));
  EXPECT_THAT(std::vector<std::string>(keys.end() - 4, keys.end()),
              ElementsAre("print_page", "rail_action", "set_links", "set_unread"));
  std::vector<std::string> modules;
  std::map<std::string, std::size_t> per_module;
  // Walks only the middle slice, between the first two and the last four own commands, which must
  // be all module keys.
  for (auto it = keys.begin() + 2; it != keys.end() - 4; ++it) {
    ASSERT_TRUE(it->starts_with("plugin:")) << *it;
    std::string m = module_of(*it);
    // A module name is added only when it differs from the previous key's module. If a module
    // reappeared later, it would show up twice and fail ElementsAre, so this confirms each
    // module's keys are contiguous.
    if (modules.empty() || modules.back() != m) modules.push_back(m);
    ++per_module[m];
  }
  EXPECT_THAT(modules, ElementsAre("app", "event", "image", "menu", "notification", "path",
                                   "resources", "tray", "webview", "window"));
  // Each count equals that group's default-set size from the counts table. The counts sum to 114;
  // for example, the single resources member gives "plugin:resources|close".
  EXPECT_EQ(per_module, (std::map<std::string, std::size_t>{{"app", 8},
                                                            {"event", 4},
                                                            {"image", 5},
                                                            {"menu", 22},
                                                            {"notification", 17},
                                                            {"path", 9},
                                                            {"resources", 1},
                                                            {"tray", 16},
                                                            {"webview", 4},
                                                            {"window", 28}}));
  for (const char* present :
       {"plugin:app|shell_version", "plugin:app|version", "plugin:window|title",
        "plugin:notification|notify", "plugin:webview|internal_toggle_devtools",
        "plugin:resources|close"}) {
    EXPECT_TRUE(data().allowed.contains(present)) << present;
  }
  // Absent keys include a permission no default set holds (set_title), commands of manifests not
  // reached (opener, autostart), and names that are not command keys at all (a set name and a
  // permission id).
  for (const char* absent : {"plugin:window|set_title", "plugin:app|exit", "plugin:webview|print",
                             "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
                             "plugin:autostart|enable", "plugin:core|default", "allow-notify"}) {
    EXPECT_FALSE(data().allowed.contains(absent)) << absent;
  }
}

// The table is what the reached sets allow: each core group's default set
// under "plugin:<group>|", the notification default set, nothing more.
TEST(AccessTable, ModuleKeysAreTheReachedDefaultSets) {
  // Rebuilds the expected module keys from the manifests alone, then compares them with the built
  // table.
  std::set<std::string> expected;
  for (const auto& [key, m] : data().manifests) {
    std::string module;
    // The manifest "core" itself is skipped: it does not start with "core:". Its members only name
    // other default sets, and those sets are covered through their own manifests.
    if (key.starts_with("core:")) {
      module = key.substr(5);
    } else if (key == "notification") {
      module = key;
    } else {
      continue;
    }
    for (const auto& member : m.default_set->members) {
      // at() throws if a default-set member names no permission of the manifest.
      for (const auto& c : m.permissions.at(member).commands_allow) {
        expected.insert("plugin:" + module + "|" + c);
      }
    }
  }
  std::set<std::string> actual;
  for (const auto& [key, entries] : data().allowed) {
    if (key.starts_with("plugin:")) actual.insert(key);
  }
  // 97 keys from the core groups plus 17 from notification.
  EXPECT_EQ(expected.size(), 97u + 17u);
  EXPECT_EQ(actual, expected);
}

// ------------------------------------------------------------ the check

class AccessCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any requests recorded while the program starts are cleared once the backend is idle, so the
    // empty-request checks in these tests see only the test's own calls.
    p.start();
    p.backend->wait_idle();
    p.backend->clear_requests();
  }

  // Goes through the backend's full invoke path, so the answer shows both the access decision and
  // what the command did.
  shell::memory::MemoryBackend::Answer call(const std::string& view, const std::string& url,
                                            const std::string& command,
                                            const json& args = json::object()) {
    return p.backend->invoke(view, url, command, args);
  }
  // Calls check_access directly and skips routing. The window is always "main" and the body "{}".
  // The invoke key defaults to the correct one, so only the key test passes another.
  Access check(const std::string& view, const std::string& url, const std::string& command,
               std::string key = shell::invoke_key()) {
    shell::PageCall c{command, view, "main", url, std::move(key), "{}"};
    return shell::check_access(p.app->context().access, c);
  }
  // A refused call still gets an answer: answered is true, ok is false, and the value is the
  // refusal text for that command.
  void expect_refused(const std::string& view, const std::string& url, const std::string& command,
                      const json& args = json::object()) {
    auto answer = call(view, url, command, args);
    EXPECT_TRUE(answer.answered) << view << " " << command;
    EXPECT_FALSE(answer.ok) << view << " " << command;
    EXPECT_EQ(answer.value, json(refusal(command))) << view << " " << command;
  }

  Program p;
};

TEST_F(AccessCheck, ContextCarriesTheBuiltTable) {
  const AccessData& a = p.app->context().access;
  EXPECT_TRUE(a.app_has_manifest);
  EXPECT_EQ(a.allowed.size(), 120u);
  // 14 manifests and 120 keys, the same numbers the static table shows.
  EXPECT_EQ(a.manifests.size(), 14u);
}

TEST_F(AccessCheck, RailPageMayOnlyCallTheRailCommands) {
  const json links = {{"links", json::array({{{"id", 1},
                                              {"name", "A"},
                                              {"url", "https://a.example/"},
                                              {"color", "#fff"},
                                              {"letter", "A"},
                                              {"open_in", "app"}}})}};
  struct Case {
    std::string command;
    json args;
  };
  // The refused commands include the program's own service commands and module keys that are
  // allowed on the service page, which shows the page's origin and web view decide access.
  const std::vector<Case> refused = {
      {"set_links", links},
      {"set_unread", {{"n", 3}}},
      {"notify", {{"title", "T"}, {"body", "B"}}},
      {"print_page", json::object()},
      {"plugin:notification|notify", {{"title", "T"}, {"body", "B"}}},
      {"plugin:window|title", json::object()},
  };
  for (const auto& c : refused) expect_refused("rail", kRailUrl, c.command, c.args);
  // A refusal changes nothing: no request of any kind reached the shell.
  EXPECT_TRUE(p.backend->requests().empty()) << json(p.backend->requests()).dump();
  {
    // The lock is taken before reading the list. An empty list shows the refused set_links did not
    // run.
    auto& links_state = p.app->state<Links>();
    std::lock_guard lock(links_state.mutex);
    EXPECT_TRUE(links_state.list.empty());
  }

  // Its own two commands go through.
  auto action = call("rail", kRailUrl, "rail_action", {{"action", "manage"}});
  EXPECT_TRUE(action.ok) << action.value;
  EXPECT_EQ(action.value, json(nullptr));
  auto nav = p.ops("webview.navigate");
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_EQ(nav[0]["url"], service("/links"));
  auto open = call("rail", kRailUrl, "open_link", {{"id", "42"}});
  EXPECT_TRUE(open.ok) << open.value;
}

TEST_F(AccessCheck, ServicePageMayNotCallTheRailCommands) {
  expect_refused("velmora", service(), "open_link", {{"id", "1"}});
  expect_refused("velmora", service(), "rail_action", {{"action", "add"}});
  // A local page in another web view than "rail" is refused them too.
  expect_refused("velmora", kRailUrl, "open_link", {{"id", "1"}});
  expect_refused("velmora", kRailUrl, "rail_action", {{"action", "add"}});
  EXPECT_TRUE(p.backend->requests().empty()) << json(p.backend->requests()).dump();
}

TEST_F(AccessCheck, AdmittedNotifyReachesTheProgram) {
  // An admitted notify runs and records one "notify" operation carrying the given title and body.
  auto answer = call("velmora", service(), "notify", {{"title", "Mesej baru"}, {"body", "Hai"}});
  EXPECT_TRUE(answer.answered);
  EXPECT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, json(nullptr));
  auto shown = p.ops("notify");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "Mesej baru");
  EXPECT_EQ(shown[0]["body"], "Hai");

  // The other three own commands are admitted on the service page as well.
  EXPECT_TRUE(call("velmora", service(), "set_unread", {{"n", 2}}).ok);
  EXPECT_TRUE(call("velmora", service(), "print_page").ok);
  EXPECT_TRUE(call("velmora", service(), "set_links", {{"links", json::array()}}).ok);
}

// Admission of module keys: what a module answers afterwards is the shell's.
TEST_F(AccessCheck, ModuleKeysFollowTheReachedSets) {
  struct Case {
    const char* view;
    std::string url;
    const char* command;
    Access expected;
  };
  // "notify" and "plugin:notification|notify" are separate keys, and both are in the table. title
  // is in the window default set and set_title is not.
  const std::vector<Case> cases = {
      {"velmora", service(), "plugin:window|title", Access::Admitted},
      {"velmora", service(), "plugin:window|set_title", Access::Refused},
      {"velmora", service(), "plugin:app|shell_version", Access::Admitted},
      {"velmora", service(), "plugin:app|exit", Access::Refused},
      {"velmora", service(), "plugin:notification|notify", Access::Admitted},
      {"velmora", service(), "notify", Access::Admitted},
      {"velmora", service(), "plugin:webview|print", Access::Refused},
      {"rail", kRailUrl, "plugin:notification|notify", Access::Refused},
      {"rail", kRailUrl, "notify", Access::Refused},
      {"rail", kRailUrl, "plugin:window|title", Access::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.view, c.url, c.command), c.expected) << c.view << " " << c.command;
  }
}

TEST_F(AccessCheck, OpenerAndStartAtLoginAreRefusedEverywhere) {
  // Adds the view labelled "bm-7" that the pages below use.
  p.add_link_view(7);
  struct Page {
    const char* view;
    std::string url;
  };
  const std::vector<Page> pages = {{"velmora", service()},
                                   {"rail", kRailUrl},
                                   {"bm-7", service()},
                                   {"velmora", kRailUrl},
                                   {"bm-7", "https://example.org/"}};
  for (const auto& page : pages) {
    // None of these keys are in the table, because the opener and autostart sets are never
    // reached, so every page is refused them.
    for (const char* command :
         {"plugin:opener|open_url", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
          "plugin:opener|default_urls", "plugin:autostart|enable", "plugin:autostart|disable",
          "plugin:autostart|is_enabled"}) {
      EXPECT_EQ(check(page.view, page.url, command), Access::Refused)
          << page.view << " " << command;
    }
  }
  expect_refused("velmora", service(), "plugin:opener|open_url", {{"url", "https://example.org/"}});
  expect_refused("velmora", service(), "plugin:autostart|enable");
  // The routed refusals ran nothing: no open_url or autostart.enable operation was recorded.
  EXPECT_TRUE(p.ops("open_url").empty());
  EXPECT_TRUE(p.ops("autostart.enable").empty());
}

TEST_F(AccessCheck, LinkViewIsRefusedEverythingEvenOnTheServiceHost) {
  p.add_link_view(7);
  // Cleared again so only this test's calls count in the final empty-request check.
  p.backend->clear_requests();
  // Every key in the table is checked. "bm-7" matches neither the "velmora" nor the "rail"
  // web-view pattern, so even the service URL does not admit it.
  for (const auto& [key, entries] : p.app->context().access.allowed) {
    EXPECT_EQ(check("bm-7", service(), key), Access::Refused) << key;
    EXPECT_EQ(check("bm-7", kRailUrl, key), Access::Refused) << key;
  }
  expect_refused("bm-7", service(), "notify", {{"title", "T"}, {"body", "B"}});
  expect_refused("bm-7", service(), "set_links", {{"links", json::array()}});
  EXPECT_TRUE(p.backend->requests().empty()) << json(p.backend->requests()).dump();
}

TEST_F(AccessCheck, OnlyHttpsOnTheServiceHostAtTheDefaultPortIsTheService) {
  const std::string h = host();
  // Refused: plain http, non-default ports, sub- and look-alike hosts, another host, another
  // scheme, and unparseable or empty input.
  const std::vector<std::string> refused = {
      "http://" + h + "/app",
      "https://" + h + ":8443/app",
      "https://" + h + ":80/app",
      "https://www." + h + "/app",
      "https://" + h + ".example.org/app",
      "https://" + h + "x/app",
      "https://example.org/app",
      "wss://" + h + "/",
      "about:blank",
      "",
      "not a url",
  };
  for (const auto& url : refused) {
    for (const char* command : {"notify", "set_links", "plugin:window|title"}) {
      EXPECT_EQ(check("velmora", url, command), Access::Refused) << url << " " << command;
    }
  }
  expect_refused("velmora", "http://" + h + "/app", "set_unread", {{"n", 1}});

  const std::vector<std::string> admitted = {
      service(),
      service("/links?add=1"),
      service("/notifications"),
      service("/"),
      service(""),
      service("/a/b/c.html?x=1&y=2#frag"),
      service("/#top"),
      service("?q"),
      "https://" + h + ":443/app",  // the default port, written out
      "HTTPS://" + h + "/app",
  };
  for (const auto& url : admitted) {
    for (const char* command :
         {"notify", "set_links", "plugin:window|title", "plugin:notification|notify"}) {
      EXPECT_EQ(check("velmora", url, command), Access::Admitted) << url << " " << command;
    }
  }
}

TEST_F(AccessCheck, KeysAreComparedExactly) {
  // Keys must match byte for byte: case, surrounding whitespace, '-' for '_', a trailing newline,
  // and doubled or extra separators all refuse.
  const std::vector<std::string> keys = {
      "Set_links",
      "SET_LINKS",
      "set_links ",
      " set_links",
      "set-links",
      "set links",
      "Notify",
      "notify\n",
      "",
      "plugin:Window|title",
      "plugin:window|Title",
      "plugin:window|title ",
      "plugin:window| title",
      "plugin:window||title",
      "plugin: window|title",
      "Plugin:window|title",
      "plugin:window|title|x",
  };
  for (const auto& key : keys) {
    EXPECT_EQ(check("velmora", service(), key), Access::Refused) << "[" << key << "]";
  }
  expect_refused("velmora", service(), "Set_links", {{"links", json::array()}});
  expect_refused("velmora", service(), "set_links ", {{"links", json::array()}});
  expect_refused("rail", kRailUrl, "Open_link", {{"id", "1"}});
  EXPECT_TRUE(p.backend->requests().empty()) << json(p.backend->requests()).dump();
}

TEST_F(AccessCheck, UnknownModuleIsRefusedBeforeAnyModuleIsLookedUp) {
  // Unknown modules, malformed module keys and a set name all get the same refusal text as any
  // other refused command, on both kinds of page.
  for (const char* key : {"plugin:nosuch|notify", "plugin:nosuch", "plugin:", "plugin:|",
                          "plugin:single-instance|x", "plugin:core|default"}) {
    expect_refused("velmora", service(), key);
    expect_refused("rail", kRailUrl, key);
  }
}

TEST_F(AccessCheck, WrongInvokeKeyIsDroppedWithoutAnswer) {
  const std::string& right = shell::invoke_key();
  std::string upper = right;
  // The upper-case copy is checked only when it differs, since a key without letters stays the
  // same.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // Near misses: empty, one character added, the first character missing, a leading space, and the
  // literal text "null".
  const std::vector<std::string> wrong = {"", right + "0", right.substr(1), " " + right, "null"};
  for (const auto& key : wrong) {
    for (const auto& [view, url, command] :
         {std::tuple<std::string, std::string, std::string>{"velmora", service(), "notify"},
          {"rail", kRailUrl, "rail_action"},
          {"velmora", service(), "plugin:window|title"},
          {"velmora", service(), "open_link"}}) {
      // A wrong key gives Dropped, not Refused, for every page and command, including those that
      // would otherwise be admitted.
      EXPECT_EQ(check(view, url, command, key), Access::Dropped) << command << " [" << key << "]";
    }
  }
  if (upper != right) {
    EXPECT_EQ(check("velmora", service(), "notify", upper), Access::Dropped);
  }

  // Through the routing: no answer and nothing runs; what is reported, and
  // how many such calls wait, is the backend's (once per document).
  bool answered = false;
  // The callback sets the flag, so any answer sent through this responder would show up.
  shell::Responder responder([&answered](bool, const json&) { answered = true; });
  shell::PageCall bad{"notify",  "velmora",   "main",
                      service(), right + "x", R"({"title":"T","body":"B"})"};
  // The key has one character added. dispatch_call reports the drop itself.
  EXPECT_EQ(shell::dispatch_call(*p.app, bad, responder), Access::Dropped);
  // Waiting for the backend to go idle lets any queued work finish before the checks that nothing
  // ran and nothing answered.
  p.backend->wait_idle();
  EXPECT_FALSE(answered);
  EXPECT_FALSE(responder.answered());
  EXPECT_TRUE(p.backend->requests().empty()) << json(p.backend->requests()).dump();
}

// The rules of the check on small hand-made tables: denied before allowed,
// web-view patterns then window patterns, which calls are held to the result.
class AccessRules : public ::testing::Test {
 protected:
  // Builds a local entry, then turns it remote and attaches a compiled URL pattern. A failed
  // compile is reported by EXPECT_TRUE.
  static AccessEntry remote(const std::string& pattern, const std::vector<std::string>& webviews,
                            const std::vector<std::string>& windows = {}) {
    AccessEntry e = local(webviews, windows);
    e.context = AccessEntry::Context::Remote;
    auto compiled = urlpattern::UrlPattern::compile(pattern, true);
    EXPECT_TRUE(compiled.ok());
    e.url_pattern = std::move(compiled).value();
    return e;
  }
  static AccessEntry local(const std::vector<std::string>& webviews,
                           const std::vector<std::string>& windows = {}) {
    AccessEntry e;
    e.context = AccessEntry::Context::Local;
    // Web-view and window labels are compiled as glob patterns.
    for (const auto& w : webviews) e.webviews.push_back(*glob::Pattern::compile(w));
    for (const auto& w : windows) e.windows.push_back(*glob::Pattern::compile(w));
    return e;
  }
  // Unlike the fixture's helper, this one takes the window, so window patterns can be tested. It
  // always uses the correct invoke key.
  static Access check(const AccessData& d, const std::string& command, const std::string& view,
                      const std::string& window, const std::string& url) {
    shell::PageCall c{command, view, window, url, shell::invoke_key(), "{}"};
    return shell::check_access(d, c);
  }
  static constexpr const char* kSite = "https://site.example/page";
  static constexpr const char* kLocal = "velmora://localhost/rail.html";
};

TEST_F(AccessRules, DeniedEntryOfTheSameContextWinsOverAllowed) {
  AccessData d;
  d.app_has_manifest = true;
  // One remote and one local allow entry for the same key, so both page kinds start out admitted.
  d.allowed["cmd"].push_back(remote("https://site.example/*", {"v"}));
  d.allowed["cmd"].push_back(local({"v"}));
  EXPECT_EQ(check(d, "cmd", "v", "w", kSite), Access::Admitted);
  EXPECT_EQ(check(d, "cmd", "v", "w", kLocal), Access::Admitted);
  // A denied entry for local pages leaves remote pages alone, whatever its labels.
  d.denied["cmd"].push_back(local({"nothing-matches"}));
  EXPECT_EQ(check(d, "cmd", "v", "w", kSite), Access::Admitted);
  // The local denied entry refuses the local page even though its web-view pattern matches
  // nothing.
  EXPECT_EQ(check(d, "cmd", "v", "w", kLocal), Access::Refused);
  // A remote denied entry only where its pattern matches.
  d.denied["cmd"].push_back(remote("https://other.example/*", {}));
  // A remote denied entry whose pattern does not match the site leaves the call admitted.
  EXPECT_EQ(check(d, "cmd", "v", "w", kSite), Access::Admitted);
  d.denied["cmd"].push_back(remote("https://site.example/*", {}));
  EXPECT_EQ(check(d, "cmd", "v", "w", kSite), Access::Refused);
}

TEST_F(AccessRules, WebViewPatternsThenWindowPatterns) {
  AccessData d;
  d.app_has_manifest = true;
  // Entry "a" admits a page whose web view matches "rail" or whose window matches "main".
  d.allowed["a"].push_back(local({"rail"}, {"main"}));
  // "?" matches exactly one character and matching is case-sensitive, so "main" is admitted and
  // "Main" is refused.
  d.allowed["b"].push_back(local({}, {"ma?n"}));
  d.allowed["c"].push_back(local({}, {}));  // matches nothing
  // "[0-9]" needs a digit right after "bm-", so "bm-7" is admitted and "bm-x" is refused.
  d.allowed["d"].push_back(local({"bm-[0-9]*"}));
  struct Case {
    const char* command;
    const char* view;
    const char* window;
    Access expected;
  };
  for (const auto& c :
       {Case{"a", "rail", "other", Access::Admitted}, Case{"a", "x", "main", Access::Admitted},
        Case{"a", "x", "other", Access::Refused}, Case{"b", "x", "main", Access::Admitted},
        Case{"b", "x", "Main", Access::Refused}, Case{"c", "rail", "main", Access::Refused},
        Case{"d", "bm-7", "w", Access::Admitted}, Case{"d", "bm-x", "w", Access::Refused},
        Case{"d", "Rail", "w", Access::Refused}}) {
    EXPECT_EQ(check(d, c.command, c.view, c.window, kLocal), c.expected)
        << c.command << " " << c.view << " " << c.window;
  }
}

TEST_F(AccessRules, WhichCallsAreHeldToTheResult) {
  AccessData d;  // no own permissions declared: local bare names pass unchecked
  d.app_has_manifest = false;
  // Without the program's own manifest, a local bare name is admitted even with an empty table.
  EXPECT_EQ(check(d, "anything", "v", "w", kLocal), Access::Admitted);
  // Module keys are always held to the table, as is "plugin:" with no module.
  EXPECT_EQ(check(d, "plugin:window|title", "v", "w", kLocal), Access::Refused);
  EXPECT_EQ(check(d, "plugin:", "v", "w", kLocal), Access::Refused);
  // A remote page gets no such pass: a bare name not in the table is refused.
  EXPECT_EQ(check(d, "anything", "v", "w", kSite), Access::Refused);
  d.app_has_manifest = true;
  // Once the program declares its own manifest, bare names must be in the table too.
  EXPECT_EQ(check(d, "anything", "v", "w", kLocal), Access::Refused);
}

}  // namespace
}  // namespace velmora::testing
