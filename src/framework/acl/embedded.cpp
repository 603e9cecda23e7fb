/*
 * Unpacks the generated tables into manifests and a ResolvedAcl, then hands both to a
 * RuntimeAuthority. The manifests come first, because the opener's scope is resolved through them.
 * Grants are read from their own table rather than resolved from capabilities, and their scope ids
 * must agree with the ids filled in embedded_resolved.
 */
#include "framework/acl/embedded.h"

#include <span>
#include <stdexcept>

#include "framework/acl/acl_tables.h"

namespace framework::acl {
namespace {

namespace gen = generated;

constexpr std::string_view kSystemSettingsUrls = "x-apple.systempreferences:*";

// The texts are fixed at build time: a failure here is a fault of the program itself.
template <typename T>
T or_throw(base::Result<T> r) {
  if (!r) throw std::runtime_error("built-in access-control data: " + r.error());
  return std::move(*r);
}

std::shared_ptr<const LabelPatterns> labels(std::span<const std::string_view> patterns) {
  return or_throw(compile_labels(std::vector<std::string>(patterns.begin(), patterns.end())));
}

// The tables hold at most one command per permission and direction; an empty text means none and
// must not become a command with an empty name.
std::vector<std::string> strings(std::string_view one) {
  return one.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(one)};
}

}  // namespace

ManifestTable embedded_manifests() {
  ManifestTable table;
  for (const auto& m : gen::kManifests) {
    Manifest manifest;
    // Manifests point into flat shared tables by first index and count: first 10 and count 3 cover
    // rows 10, 11 and 12. The scope and default-member ranges work the same way.
    for (std::size_t i = m.perm_first; i < m.perm_first + m.perm_count; ++i) {
      const auto& p = gen::kPermissions[i];
      Permission permission{std::string(p.id), strings(p.allow), strings(p.deny), {}, {}};
      for (std::size_t u = p.scope_first; u < p.scope_first + p.scope_count; ++u)
        permission.scope_allowed.push_back(or_throw(ScopeObject::make(std::string(gen::kScopeUrls[u]))));
      // The key is copied from the identifier before the permission is moved into the map. With a
      // repeated identifier, emplace keeps the first permission.
      manifest.permissions.emplace(permission.identifier, std::move(permission));
    }
    if (m.has_default) {
      PermissionSet set{"default", "", {}};
      // Members stay unresolved text here; resolve_reference looks them up when the set is used.
      for (std::size_t i = m.default_first; i < m.default_first + m.default_count; ++i)
        set.permissions.emplace_back(gen::kDefaultMembers[i]);
      manifest.default_set = std::move(set);
    }
    table.emplace(std::string(m.key), std::move(manifest));
  }
  return table;
}

ResolvedAcl embedded_resolved(const ManifestTable& manifests, const std::vector<ScopeObject>& http_origin_list) {
  ResolvedAcl acl;
  // Each set is compiled once and shared by its entries.
  auto main_set = labels(kMainWindowSet);
  auto overlay_set = labels(kOverlayWindowSet);
  std::string_view main_only[] = {"main"};
  auto main_alone = labels(main_only);
  auto no_webviews = std::make_shared<const LabelPatterns>();
  for (const auto& g : gen::kGrants) {
    // All three choices are shared pointers of one type, so this binds to the chosen one, and the
    // entry below copies the pointer, not the patterns.
    const auto& windows = g.callers == gen::Callers::MainSet      ? main_set
                          : g.callers == gen::Callers::OverlaySet ? overlay_set
                                                                  : main_alone;
    std::optional<std::uint64_t> scope_id;
    // In the table 0 stands for "no scope", which check expects as an empty optional.
    if (g.scope_id != 0) scope_id = g.scope_id;
    acl.allowed[std::string(g.key)].push_back({windows, no_webviews, scope_id});
  }

  acl.command_scopes[1].allowed.push_back(or_throw(ScopeObject::make(std::string(kSystemSettingsUrls))));
  // The ids are separate entries with equal content, so each grant's id finds its own scope.
  for (std::uint64_t id = 2; id <= 6; ++id) acl.command_scopes[id].allowed = http_origin_list;

  // The opener's plugin-wide scope is what its default set brings.
  Capability opener_default{"opener-default", {}, {"opener:default"}};
  // Only the scopes are taken from the resolved set. Its command keys are dropped, so this step
  // grants no command.
  auto opener = or_throw(resolve_capability(manifests, opener_default));
  for (auto& [plugin, scope] : opener.plugin_scopes) acl.plugin_scopes[plugin] = std::move(scope);
  acl.app_acl = false;
  return acl;
}

std::shared_ptr<RuntimeAuthority> embedded_authority(const std::vector<ScopeObject>& http_origin_list) {
  ManifestTable manifests = embedded_manifests();
  // Must run before the manifests are moved into the authority on the next line.
  ResolvedAcl resolved = embedded_resolved(manifests, http_origin_list);
  return std::make_shared<RuntimeAuthority>(std::move(manifests), std::move(resolved));
}

// Only describes the refusal; it takes effect once given to add_capability. The reference splits
// into manifest "core:webview" and entry "deny-internal-toggle-devtools".
Capability no_devtools_toggle() {
  return {"no-devtools-toggle", {"*"}, {"core:webview:deny-internal-toggle-devtools"}};
}

}  // namespace framework::acl
