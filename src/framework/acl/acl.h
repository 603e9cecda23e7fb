// Access control for the framework's plugin commands ("plugin:{plugin}|{command}"): the permission
// manifests, the resolved grants with their command scopes, the access check every plugin call passes,
// and capabilities added while the application runs.
//
// Thread-safety: a RuntimeAuthority keeps its data under one mutex; `check` and `add_capability` may be
// called from any thread. The check does no I/O and compiles nothing: every label pattern is compiled
// when an entry is made. The installed authority (`install`/`installed`) is swapped atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "base/guarded.h"
#include "base/result.h"
#include "framework/acl/internal/scope.h"

namespace framework::acl {

// ---- permission manifests ----

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::vector<ScopeObject> scope_allowed;
  std::vector<ScopeObject> scope_denied;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // References resolved in this order: "entry" (this manifest) or "manifest:entry".
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_set;  // what the entry "default" stands for
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
};

// By manifest key ("core:window", "dialog", ...).
using ManifestTable = std::map<std::string, Manifest, std::less<>>;

// ---- resolved grants ----

using LabelPatterns = std::vector<base::Glob>;

// One grant of a key to a set of callers. Every entry serves the application's own pages only.
struct ResolvedEntry {
  std::shared_ptr<const LabelPatterns> window_labels;
  std::shared_ptr<const LabelPatterns> webview_labels;
  std::optional<std::uint64_t> scope_id;
};

using CommandList = std::map<std::string, std::vector<ResolvedEntry>, std::less<>>;

struct ResolvedAcl {
  CommandList allowed;
  CommandList denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> plugin_scopes;  // by plugin name
  // When false, the application's own commands skip the check on local pages.
  bool app_acl = false;
};

// Compiles shell-wildcard label patterns ("main", "panel-*").
[[nodiscard]] base::Result<std::shared_ptr<const LabelPatterns>> compile_labels(
    const std::vector<std::string>& patterns);

// The key of a manifest's command: "core:window" + "show" -> "plugin:window|show",
// "dialog" + "open" -> "plugin:dialog|open".
std::string command_key(std::string_view manifest, std::string_view command);

// ---- the check ----

enum class PageOrigin { Local, Remote };

struct Call {
  std::string_view command;  // the name as sent
  std::string_view window_label;
  std::string_view webview_label;
  PageOrigin origin = PageOrigin::Local;
};

// What a call that passed carries to its command.
struct AccessGrant {
  std::vector<ResolvedEntry> entries;  // the matching entries, in list order
  Scope command_scope;                 // the scopes of the entries' scope ids, joined in entry order
  Scope plugin_scope;                  // the plugin-wide scope of the command's plugin
};

// A capability: the identifier, window-label patterns and permission references "manifest:entry".
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

// What a capability's references resolve to: command keys in first-seen order, and the scope
// objects its permissions carry, by plugin name.
struct ResolvedCapability {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  std::map<std::string, Scope, std::less<>> plugin_scopes;
};

// Fails with "unknown permission {reference}" when a manifest or entry is missing.
[[nodiscard]] base::Result<ResolvedCapability> resolve_capability(const ManifestTable& manifests,
                                                                  const Capability& capability);

class RuntimeAuthority {
 public:
  RuntimeAuthority(ManifestTable manifests, ResolvedAcl resolved);

  // Refused calls fail with "Command {name} not allowed by ACL".
  [[nodiscard]] base::Result<AccessGrant> check(const Call& call) const;
  // Allowed commands join the allowed list, denied ones the denied list, after the entries a key
  // already has; scope objects join their plugin-wide scope. On failure nothing changes.
  [[nodiscard]] base::Status add_capability(const Capability& capability);

  // A copy of the current data, for inspection.
  ResolvedAcl resolved() const;
  const ManifestTable& manifests() const { return manifests_; }

 private:
  const ManifestTable manifests_;  // never changes
  mutable base::Guarded<ResolvedAcl> resolved_;
};

// The authority the framework checks plugin calls against; none installed refuses every plugin call.
void install(std::shared_ptr<RuntimeAuthority> authority);
std::shared_ptr<RuntimeAuthority> installed();

}  // namespace framework::acl
