/*
 * Turns permission references into command keys and scopes, and decides calls against them.
 * Resolution walks manifests and nested sets recursively into one ResolvedCapability, which
 * add_capability merges into the ResolvedAcl that check reads. The ResolvedAcl sits behind one
 * lock, while the manifests are constant and are read without it. The installed authority is a
 * shared pointer behind a lock of its own, so a caller keeps the one it fetched alive across a
 * later install.
 */
#include "framework/acl/acl.h"

#include <algorithm>

namespace framework::acl {
namespace {

// Sets name sets; a chain deeper than this is a cycle in the data.
constexpr int kMaxSetDepth = 16;

std::string_view plugin_of_manifest(std::string_view manifest) {
  return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

void add_unique(std::vector<std::string>& keys, std::string key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

// Appends to `out` as it walks, so a failure deep in a set leaves it partly filled; callers drop
// it then. `own_manifest` serves references without a colon and is empty at the top level.
base::Status resolve_reference(const ManifestTable& manifests, std::string_view reference,
                               std::string_view own_manifest, int depth, ResolvedCapability& out) {
  // A set that contains itself is stopped here: the capability's reference runs at depth 0, its
  // members at 1, and the call at depth 17 fails instead of recursing without end.
  if (depth > kMaxSetDepth) return base::fail("permission sets nest too deep at " + std::string(reference));
  // The last colon splits, since manifest keys may hold one themselves: "core:window:allow-show"
  // gives manifest "core:window" and entry "allow-show".
  auto colon = reference.rfind(':');
  std::string_view manifest_key = colon == std::string_view::npos ? own_manifest : reference.substr(0, colon);
  std::string_view entry = colon == std::string_view::npos ? reference : reference.substr(colon + 1);
  auto unknown = [&] { return base::fail("unknown permission " + std::string(reference)); };
  auto m = manifests.find(manifest_key);
  if (manifest_key.empty() || m == manifests.end()) return unknown();
  const Manifest& manifest = m->second;

  auto resolve_set = [&](const PermissionSet& set) -> base::Status {
    // Members resolve against the manifest that holds the set, not the one that referred to it, so
    // a bare "entry" keeps its meaning when another manifest pulls the set in.
    for (const auto& member : set.permissions) TRY(resolve_reference(manifests, member, m->first, depth + 1, out));
    return {};
  };
  // "default" is the default-set field, never a permission or set of that name.
  if (entry == "default") return manifest.default_set ? resolve_set(*manifest.default_set) : base::Status{};
  // Sets are looked up before permissions, so a set wins over a permission of the same name.
  if (auto s = manifest.permission_sets.find(entry); s != manifest.permission_sets.end()) return resolve_set(s->second);
  auto p = manifest.permissions.find(entry);
  if (p == manifest.permissions.end()) return unknown();
  // A command may be reached through several sets; its key is kept once. Scope objects below are
  // appended without such a test.
  for (const auto& c : p->second.allowed_commands) add_unique(out.allowed, command_key(m->first, c));
  for (const auto& c : p->second.denied_commands) add_unique(out.denied, command_key(m->first, c));
  if (!p->second.scope_allowed.empty() || !p->second.scope_denied.empty()) {
    Scope& scope = out.plugin_scopes[std::string(plugin_of_manifest(m->first))];
    scope.allowed.insert(scope.allowed.end(), p->second.scope_allowed.begin(), p->second.scope_allowed.end());
    scope.denied.insert(scope.denied.end(), p->second.scope_denied.begin(), p->second.scope_denied.end());
  }
  return {};
}

// A null list and an empty one both match no label.
bool any_matches(const std::shared_ptr<const LabelPatterns>& patterns, std::string_view label) {
  return patterns &&
         std::any_of(patterns->begin(), patterns->end(), [&](const base::Glob& g) { return g.matches(label); });
}

base::Guarded<std::shared_ptr<RuntimeAuthority>> g_installed;

}  // namespace

base::Result<std::shared_ptr<const LabelPatterns>> compile_labels(const std::vector<std::string>& patterns) {
  LabelPatterns compiled;
  for (const auto& p : patterns) {
    ASSIGN_OR_RETURN(base::Glob g, base::Glob::compile(p));
    compiled.push_back(std::move(g));
  }
  return std::make_shared<const LabelPatterns>(std::move(compiled));
}

std::string command_key(std::string_view manifest, std::string_view command) {
  return "plugin:" + std::string(plugin_of_manifest(manifest)) + "|" + std::string(command);
}

base::Result<ResolvedCapability> resolve_capability(const ManifestTable& manifests, const Capability& capability) {
  ResolvedCapability out;
  for (const auto& reference : capability.permissions) {
    // A capability's reference always names its manifest.
    if (reference.find(':') == std::string::npos) return base::fail("unknown permission " + reference);
    TRY(resolve_reference(manifests, reference, "", 0, out));
  }
  return out;
}

RuntimeAuthority::RuntimeAuthority(ManifestTable manifests, ResolvedAcl resolved)
    : manifests_(std::move(manifests)), resolved_(std::move(resolved)) {}

// The whole decision runs under the lock and returns copies, so the grant stays valid when a
// capability is added afterwards.
base::Result<AccessGrant> RuntimeAuthority::check(const Call& call) const {
  auto refuse = [&] { return base::fail("Command " + std::string(call.command) + " not allowed by ACL"); };
  return resolved_.with_lock([&](const ResolvedAcl& acl) -> base::Result<AccessGrant> {
    // Denial goes by key alone: one denied entry refuses the command for every window, whatever
    // labels the entry carries, and before the allowed list is looked at.
    if (acl.denied.contains(call.command)) return refuse();
    auto it = acl.allowed.find(call.command);
    if (it == acl.allowed.end()) return refuse();

    AccessGrant grant;
    for (const auto& entry : it->second) {
      // A call from a remote page collects no entry and so ends in the refusal below.
      if (call.origin != PageOrigin::Local) continue;
      if (any_matches(entry.webview_labels, call.webview_label) || any_matches(entry.window_labels, call.window_label))
        grant.entries.push_back(entry);
    }
    if (grant.entries.empty()) return refuse();

    for (const auto& entry : grant.entries) {
      // An entry without a scope id, or with an id that has no scope, adds nothing to the command
      // scope but still grants the call.
      if (!entry.scope_id) continue;
      auto s = acl.command_scopes.find(*entry.scope_id);
      if (s == acl.command_scopes.end()) continue;
      auto& into = grant.command_scope;
      into.allowed.insert(into.allowed.end(), s->second.allowed.begin(), s->second.allowed.end());
      into.denied.insert(into.denied.end(), s->second.denied.begin(), s->second.denied.end());
    }
    // "plugin:window|show" becomes "window", the form plugin_of_manifest gives the scope keys. A
    // name without "|" is looked up whole.
    std::string_view plugin = call.command;
    if (plugin.starts_with("plugin:")) plugin.remove_prefix(7);
    plugin = plugin.substr(0, plugin.find('|'));
    if (auto p = acl.plugin_scopes.find(plugin); p != acl.plugin_scopes.end()) grant.plugin_scope = p->second;
    return grant;
  });
}

base::Status RuntimeAuthority::add_capability(const Capability& capability) {
  // Everything that can fail runs before the lock is taken, so an error leaves the data untouched
  // and the lock is held only for the merge.
  ASSIGN_OR_RETURN(ResolvedCapability resolved, resolve_capability(manifests_, capability));
  ASSIGN_OR_RETURN(auto windows, compile_labels(capability.windows));
  // An empty webview list matches nothing, so these entries are decided by window label alone.
  auto no_webviews = std::make_shared<const LabelPatterns>();
  resolved_.with_lock([&](ResolvedAcl& acl) {
    for (const auto& key : resolved.allowed) acl.allowed[key].push_back({windows, no_webviews, std::nullopt});
    for (const auto& key : resolved.denied) acl.denied[key].push_back({windows, no_webviews, std::nullopt});
    for (auto& [plugin, scope] : resolved.plugin_scopes) {
      Scope& into = acl.plugin_scopes[plugin];
      into.allowed.insert(into.allowed.end(), scope.allowed.begin(), scope.allowed.end());
      into.denied.insert(into.denied.end(), scope.denied.begin(), scope.denied.end());
    }
  });
  return {};
}

ResolvedAcl RuntimeAuthority::resolved() const {
  return resolved_.with_lock([](const ResolvedAcl& r) { return r; });
}

void install(std::shared_ptr<RuntimeAuthority> authority) {
  g_installed.with_lock([&](auto& installed) { installed = std::move(authority); });
}

std::shared_ptr<RuntimeAuthority> installed() {
  return g_installed.with_lock([](const auto& installed) { return installed; });
}

}  // namespace framework::acl
