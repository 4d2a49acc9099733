#pragma once
// Command access data: the manifests of command permissions and the resolved
// table that the shell's access check applies to every page call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/glob.h"
#include "shell/urlpattern.h"

namespace velmora::config {

struct Scope {
  std::optional<std::vector<nlohmann::json>> allow;
  std::optional<std::vector<nlohmann::json>> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<Scope> scope;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::string> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permission ids, or "<manifest>:default"
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// One entry of the resolved table.
struct AccessEntry {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  std::optional<urlpattern::UrlPattern> url_pattern;  // Remote only
  std::vector<glob::Pattern> windows;
  std::vector<glob::Pattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct AccessData {
  std::map<std::string, Manifest> manifests;
  std::map<std::string, std::vector<AccessEntry>> allowed;
  std::map<std::string, std::vector<AccessEntry>> denied;
  // The program declares command permissions of its own.
  bool app_has_manifest = false;
};

// Builds the manifests from the data embedded at build time and resolves the
// table from them. A fault in that data or a pattern that does not compile
// is a broken build: it writes a message and aborts.
AccessData build_access_data();

}  // namespace velmora::config
