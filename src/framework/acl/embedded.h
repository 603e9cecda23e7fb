// The application's built-in access-control data: the 25 permission manifests and the resolved grants,
// made from the tables generated at build time (tools/gen_acl.py).
//
// The functions have no side effect and may run on any thread; each call builds fresh values. The
// texts are fixed, so a failure to compile one is a fault of the program: it throws std::runtime_error,
// which ends start-up like every other failed parse of the context routine.
#pragma once

#include <memory>
#include <vector>

#include "framework/acl/acl.h"

namespace framework::acl {

// The main window set and the overlay window set of the grants.
inline constexpr std::string_view kMainWindowSet[] = {"main", "panel-*"};
inline constexpr std::string_view kOverlayWindowSet[] = {"computer-use-glow", "computer-use-glow-*",
                                                         "computer-use-pill", "dictation", "quick-input"};

ManifestTable embedded_manifests();

// The grants, the command scopes (id 1: system settings for the opener; ids 2 to 6: one copy each
// of `http_origin_list`) and the plugin-wide scopes (the opener's default URLs).
ResolvedAcl embedded_resolved(const ManifestTable& manifests, const std::vector<ScopeObject>& http_origin_list);

// Both, handed to a new authority.
std::shared_ptr<RuntimeAuthority> embedded_authority(const std::vector<ScopeObject>& http_origin_list);

// The capability the setup step adds for every window: the web inspector's toggle is refused.
Capability no_devtools_toggle();

}  // namespace framework::acl
