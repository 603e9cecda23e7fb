/*
 * Checks who may call which command: the embedded permission tables are expanded into allowed and
 * denied entries, and an authority answers for a command key, a window label and a page origin. An
 * accepted check hands back the entries that matched and the scopes that the URL checks then read,
 * so the scope tests begin with a successful check. Further tests expand permission references by
 * themselves, add capabilities to a live authority, and send whole invocations through the router.
 * The router reads an authority installed for the whole process, which its test has to set and
 * clear, while the other tests ask their own authority directly.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_config/context.h"
#include "app_config/settings.h"
#include "framework/acl/acl.h"
#include "framework/acl/embedded.h"
#include "framework/invoke.h"
#include "support/command_call.h"

namespace acl = framework::acl;

namespace {

// The authority exactly as the application context builds it (with the configured HTTP list).
std::shared_ptr<acl::RuntimeAuthority> context_authority() { return app_config::inner().access_control; }

// Folds a check into one string, so a test can compare it with "allowed" or with the exact
// refusal. The label is passed twice because the request carries two label fields, and these tests
// never let them differ.
std::string decide(const acl::RuntimeAuthority& authority, std::string_view label, std::string_view key,
                   acl::PageOrigin origin = acl::PageOrigin::Local) {
  auto r = authority.check({key, label, label, origin});
  return r ? "allowed" : r.error();
}

// The key is repeated exactly as it was asked, so a trailing space or a capital letter in it must
// show up in the refusal too.
std::string refused(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

}  // namespace

// Both halves of the question have to match: the same key changes its answer with the label, and
// the same label with the key.
TEST(AccessCheckTest, LabelTimesKey) {
  auto authority = context_authority();
  struct Case {
    const char* label;
    const char* key;
    bool allowed;
  };
  // The near misses pin the matching rules. A numbered label needs its hyphen, so
  // "computer-use-glow-3" passes and "computer-use-glowx" does not; what follows the hyphen may be
  // empty, so "panel-" passes where "panel" fails. Labels and keys are compared with case, and a
  // space after "version" makes it another key. "settings" has no grant for a command that "main"
  // may call.
  const Case cases[] = {
      {"quick-input", "plugin:dialog|open", false},
      {"main", "plugin:dialog|open", true},
      {"panel-7", "plugin:dialog|open", true},
      {"computer-use-glow", "plugin:event|listen", true},
      {"computer-use-glow-3", "plugin:event|listen", true},
      {"computer-use-pill", "plugin:event|listen", true},
      {"computer-use-glowx", "plugin:event|listen", false},
      {"Main", "plugin:event|listen", false},
      {"panel-", "plugin:menu|popup", true},
      {"panel", "plugin:menu|popup", false},
      {"quick-input", "plugin:os|platform", true},
      {"quick-input", "plugin:os|hostname", false},
      {"main", "plugin:os|hostname", true},
      {"main", "plugin:os|exe_extension", false},
      {"main", "plugin:os|family", false},
      {"main", "plugin:dialog|message", false},
      {"main", "plugin:global-shortcut|register", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:window|set_position", false},
      {"main", "plugin:updater|download_and_install", false},
      {"main", "plugin:updater|check", true},
      {"quick-input", "plugin:updater|check", false},
      {"main", "plugin:window|show", true},
      {"panel-1", "plugin:window|show", false},
      {"panel-1", "plugin:window|set_focus", false},
      {"panel-1", "plugin:window|close", true},
      {"dictation", "plugin:window|close", false},
      {"computer-use-glow-9", "plugin:window|start_dragging", true},
      {"computer-use-pill", "plugin:window|internal_toggle_maximize", true},
      {"computer-use-glow-x", "plugin:tray|set_visible", true},
      {"quick-input", "plugin:clipboard-manager|write_text", true},
      {"quick-input", "plugin:clipboard-manager|read_text", false},
      {"dictation", "plugin:store|set", false},
      {"panel-2", "plugin:store|set", true},
      {"computer-use-pill", "plugin:process|exit", false},
      {"main", "plugin:opener|open_path", false},
      {"main", "plugin:notification|show", false},
      {"main", "plugin:app|version", true},
      {"main", "plugin:app|version ", false},
      {"main", "plugin:App|version", false},
      {"main", "plugin:app|framework_version", true},
      {"dictation", "plugin:webview|internal_toggle_devtools", true},
      {"settings", "plugin:app|version", false},
      {"main", "zorivu_list_shared", false},
  };
  // Whole texts are compared, so a refusal that names the wrong key fails as well as a wrong
  // decision.
  for (const auto& c : cases)
    EXPECT_EQ(decide(*authority, c.label, c.key), c.allowed ? "allowed" : refused(c.key)) << c.label << " " << c.key;
  // Every entry serves our own pages only.
  EXPECT_EQ(decide(*authority, "main", "plugin:app|version", acl::PageOrigin::Remote), refused("plugin:app|version"));
}

TEST(AccessCheckTest, MatchedEntriesAndScopes) {
  auto authority = context_authority();
  // The origin is left out here and the check still passes for a command that serves local pages
  // only, so an omitted origin counts as local.
  auto fetch = authority->check({"plugin:http|fetch", "main", "main"});
  ASSERT_TRUE(fetch);
  // The size has to be asserted before the entry is indexed, since an empty list would make the
  // next line read past its end.
  ASSERT_EQ(fetch->entries.size(), 1u);
  EXPECT_EQ(fetch->entries[0].scope_id, 2u);
  EXPECT_EQ(fetch->command_scope.allowed.size(), 15u);
  EXPECT_TRUE(fetch->command_scope.denied.empty());
  EXPECT_EQ(fetch->command_scope.allowed[0].url, app_config::settings::kBackendTenantWildcard);

  // Two entries match this window, yet together they bring only one URL into the command scope; an
  // entry may therefore grant a command without adding a scope object. The web, mail and phone
  // patterns come from the plugin-wide scope instead, in the order in which they are listed.
  auto open = authority->check({"plugin:opener|open_url", "panel-3", "panel-3"});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->entries.size(), 2u);
  ASSERT_EQ(open->command_scope.allowed.size(), 1u);
  EXPECT_EQ(open->command_scope.allowed[0].to_json(), R"({"url":"x-apple.systempreferences:*"})");
  std::vector<std::string> wide;
  for (const auto& o : open->plugin_scope.allowed) wide.push_back(o.url);
  EXPECT_EQ(wide, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));

  // A command of another plugin gets no plugin-wide scope.
  EXPECT_TRUE(fetch->plugin_scope.allowed.empty());
  // Having scopes for a command does not open it to every window: this label is refused by the
  // authority before any URL would be looked at.
  for (const char* key : {"plugin:http|fetch", "plugin:opener|open_url"})
    EXPECT_EQ(decide(*authority, "quick-input", key), refused(key));
}

// Passing the authority is only the first gate for a fetch. The URL is then held against the
// command scope that the check returned, which is what this table exercises.
TEST(AccessCheckTest, HttpScopeDecisions) {
  auto fetch = context_authority()->check({"plugin:http|fetch", "main", "main"});
  ASSERT_TRUE(fetch);
  const std::string d(app_config::settings::kBackendDomain);
  // The bucket is part of the host name here, so the scope can tell one bucket from another by
  // host. The same bucket given as a path on the bare endpoint is refused below.
  const std::string bucket = std::string(app_config::settings::kAttachmentsProductionBucket) + "." +
                             std::string(app_config::settings::kStorageGlobalEndpoint);
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://t." + d + "/x?y#z", true},
      {"https://a.b." + d + "/", true},
      {"https://" + d + "/", true},
      {"https://t." + d + ":8443/", false},
      {"http://t." + d + "/", false},
      {"https://t." + d + "@evil.example/", false},
      {"https://evil.example\\." + d + "/", false},
      {"http://localhost.evil.example/", false},
      {"http://localhost/", true},
      {"http://a.localhost:5173/x?y#z", true},
      {"https://" + bucket + "/k", true},
      {"https://other." + std::string(app_config::settings::kStorageGlobalEndpoint) + "/k", false},
      {"https://" + std::string(app_config::settings::kStorageGlobalEndpoint) + "/" + bucket, false},
      {"not a url", false},
  };
  // A URL that cannot be parsed gets the same message as one outside the scope. If a refused case
  // were allowed by mistake, the left side would be the empty string and the comparison would
  // fail.
  for (const auto& c : cases) {
    auto r = acl::check_http_url(fetch->command_scope, c.url);
    if (c.allowed)
      EXPECT_TRUE(r) << c.url;
    else
      EXPECT_EQ(r ? "" : r.error(), "url not allowed on the configured scope: " + c.url);
  }
  // A denied object wins over an allowed one.
  acl::Scope scope = fetch->command_scope;
  // The denial names one host, and the scope already allows it through a wider pattern. So "t"
  // turns from allowed to refused, while "u" still passes by that wider pattern. The change is
  // made on a local scope, not on the one in the check's result.
  scope.denied.push_back(*acl::ScopeObject::make("https://t." + d));
  EXPECT_FALSE(acl::check_http_url(scope, "https://t." + d + "/"));
  EXPECT_TRUE(acl::check_http_url(scope, "https://u." + d + "/"));
}

TEST(AccessCheckTest, OpenerScopeDecisions) {
  auto open = context_authority()->check({"plugin:opener|open_url", "main", "main"});
  ASSERT_TRUE(open);
  struct Case {
    const char* url;
    std::optional<std::string_view> program;
    const char* error;  // nullptr: allowed
  };
  const Case cases[] = {
      {"mailto:someone@example.com", std::nullopt, nullptr},
      {"tel:+15551234", std::nullopt, nullptr},
      {"http://example.com/a?b", std::nullopt, nullptr},
      {"https://example.com", std::nullopt, nullptr},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy", std::nullopt, nullptr},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
      {"https://example.com/", "firefox", "Not allowed to open url https://example.com/ with firefox"},
      {"HTTPS://example.com/", std::nullopt, nullptr},  // the parsed URL's scheme is lower-case
      {"no url", std::nullopt, "Not allowed to open url no url"},
  };
  for (const auto& c : cases) {
    // Either scope is enough. The x-apple.systempreferences URL is covered by the command scope,
    // the mailto, tel and web URLs by the plugin-wide one; passing only one of them would refuse
    // part of the table.
    auto r = acl::check_open_url(open->command_scope, open->plugin_scope, c.url, c.program);
    EXPECT_EQ(r ? "allowed" : r.error(), c.error ? c.error : "allowed") << c.url;
  }
}

// The counts are meant to break whenever the embedded tables gain or lose an item, so a deliberate
// change to the tables has to update them here.
TEST(ManifestTest, TablesKeepTheirShape) {
  auto manifests = acl::embedded_manifests();
  ASSERT_EQ(manifests.size(), 25u);
  std::size_t permissions = 0;
  for (const auto& [key, m] : manifests) permissions += m.permissions.size();
  EXPECT_EQ(permissions, 188u + 305u);
  // No default set and an empty default set are different states: the first has nothing to refer
  // to, the second exists and grants nothing.
  EXPECT_FALSE(manifests.at("oauth").default_set.has_value());
  ASSERT_TRUE(manifests.at("global-shortcut").default_set.has_value());
  EXPECT_TRUE(manifests.at("global-shortcut").default_set->permissions.empty());
  // Several permission names lead to one command, so allowing "ask" or "confirm" opens "message",
  // and denying either of them closes it. Code that derives the command from the permission's name
  // would get these wrong.
  const auto& dialog = manifests.at("dialog").permissions;
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(dialog.at(id).allowed_commands, std::vector<std::string>{"message"}) << id;
  for (const char* id : {"deny-ask", "deny-confirm"})
    EXPECT_EQ(dialog.at(id).denied_commands, std::vector<std::string>{"message"}) << id;
  // The permission's name uses hyphens where the command uses underscores; the command must keep
  // its underscore to match the key of a call.
  EXPECT_EQ(manifests.at("core:menu").permissions.at("allow-remove-at").allowed_commands,
            std::vector<std::string>{"remove_at"});

  auto resolved = acl::embedded_resolved(manifests, {});
  std::size_t entries = 0;
  // One key can hold several entries, which is why 263 entries fit under 158 keys.
  for (const auto& [key, list] : resolved.allowed) entries += list.size();
  EXPECT_EQ(resolved.allowed.size(), 158u);
  EXPECT_EQ(entries, 263u);
  EXPECT_TRUE(resolved.denied.empty());
  EXPECT_FALSE(resolved.app_acl);
  // Byte order: "window-state|" before "window|".
  EXPECT_EQ(std::prev(resolved.allowed.end())->first, "plugin:window|toggle_maximize");
}

TEST(ManifestTest, ReferencesResolve) {
  auto manifests = acl::embedded_manifests();
  // Resolves references against the manifests alone, with no authority involved, so the result
  // shows just what the references expand to.
  auto resolve = [&](std::vector<std::string> refs) { return acl::resolve_capability(manifests, {"t", {"*"}, refs}); };

  // A default set without commands still resolves: the result is a success with empty lists, not
  // an unknown permission.
  auto clipboard = resolve({"clipboard-manager:default"});
  ASSERT_TRUE(clipboard);
  EXPECT_TRUE(clipboard->allowed.empty());
  EXPECT_TRUE(clipboard->denied.empty());

  auto resources = resolve({"core:resources:default"});
  ASSERT_TRUE(resources);
  EXPECT_EQ(resources->allowed, std::vector<std::string>{"plugin:resources|close"});

  // core:default is the nine default sets, in their order.
  const char* nine[] = {"core:path:default",      "core:event:default", "core:window:default",
                        "core:webview:default",   "core:app:default",   "core:image:default",
                        "core:resources:default", "core:menu:default",  "core:tray:default"};
  // The expected list is built by resolving the nine sets one at a time and joining the results,
  // so the comparison checks order as well as content.
  std::vector<std::string> expected;
  for (const char* ref : nine) {
    auto one = resolve({ref});
    ASSERT_TRUE(one) << ref;
    expected.insert(expected.end(), one->allowed.begin(), one->allowed.end());
  }
  auto core = resolve({"core:default"});
  ASSERT_TRUE(core);
  EXPECT_EQ(core->allowed, expected);
  // The terms follow the order of the nine sets, from 8 for path to 12 for tray, and add up to 92.
  // The single term 1 is the resources set, whose one command is checked above.
  EXPECT_EQ(core->allowed.size(), 8u + 4u + 28u + 4u + 8u + 5u + 1u + 22u + 12u);
  EXPECT_EQ(std::count(core->allowed.begin(), core->allowed.end(), "plugin:window|internal_toggle_maximize"), 1);

  auto opener = resolve({"opener:default"});
  ASSERT_TRUE(opener);
  EXPECT_EQ(opener->allowed, (std::vector<std::string>{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
  ASSERT_EQ(opener->plugin_scopes.count("opener"), 1u);
  EXPECT_EQ(opener->plugin_scopes.at("opener").allowed.size(), 4u);

  // A valid reference goes first each time, so one bad reference must fail the whole capability
  // and be named as it was written. The four are an unknown permission of a known plugin, an
  // unknown plugin, a name without a plugin, and an underscore in place of a hyphen.
  for (const char* bad : {"core:webview:deny-nope", "nope:default", "allow-open", "core:window:allow_show"}) {
    auto r = resolve({"core:app:default", bad});
    EXPECT_EQ(r ? "" : r.error(), std::string("unknown permission ") + bad);
  }
}

// The toggle is already allowed for "main" and "dictation", so this shows that a denial added
// later wins over existing grants.
TEST(RuntimeCapabilityTest, NoDevtoolsToggleDeniesOnlyTheToggle) {
  auto authority = context_authority();
  ASSERT_TRUE(authority->add_capability(acl::no_devtools_toggle()));
  for (const char* label : {"main", "dictation", "panel-1", "some-window"})
    EXPECT_EQ(decide(*authority, label, "plugin:webview|internal_toggle_devtools"),
              refused("plugin:webview|internal_toggle_devtools"))
        << label;
  for (const char* key :
       {"plugin:webview|webview_size", "plugin:webview|webview_position", "plugin:webview|get_all_webviews"})
    for (const char* label : {"main", "dictation"}) EXPECT_EQ(decide(*authority, label, key), "allowed") << key;
  // The allowed entries stay; the denial is an entry of its own.
  auto data = authority->resolved();
  EXPECT_EQ(data.allowed.at("plugin:webview|internal_toggle_devtools").size(), 2u);
  EXPECT_EQ(data.denied.size(), 1u);
}

TEST(RuntimeCapabilityTest, AllowedCommandsJoinAfterExistingEntries) {
  auto authority = context_authority();
  EXPECT_EQ(decide(*authority, "settings", "plugin:os|family"), refused("plugin:os|family"));
  // The change must reach "settings" alone: the same key stays refused for "main" right after it.
  ASSERT_TRUE(authority->add_capability({"extra", {"settings"}, {"os:allow-family", "opener:default"}}));
  EXPECT_EQ(decide(*authority, "settings", "plugin:os|family"), "allowed");
  EXPECT_EQ(decide(*authority, "main", "plugin:os|family"), refused("plugin:os|family"));
  auto data = authority->resolved();
  const auto& open_url = data.allowed.at("plugin:opener|open_url");
  // The two earlier entries keep their places and the new one comes last, at index 2. Scope
  // objects are appended without removing repeats, so the opener's four URLs become 4 + 4 = 8.
  ASSERT_EQ(open_url.size(), 3u);
  EXPECT_EQ(open_url[2].window_labels->front().pattern(), "settings");
  // opener:default brings its four URLs again, after the ones already there.
  EXPECT_EQ(data.plugin_scopes.at("opener").allowed.size(), 8u);
}

TEST(RuntimeCapabilityTest, UnknownReferenceChangesNothing) {
  auto authority = context_authority();
  auto before = authority->resolved();
  // The first reference is a valid denial and the second is unknown. If references were applied
  // one by one, the denial would stay behind and the toggle would be refused; the capability has
  // to resolve completely before anything is added.
  auto r = authority->add_capability(
      {"bad", {"*"}, {"core:webview:deny-internal-toggle-devtools", "core:webview:deny-nope"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("core:webview:deny-nope"), std::string::npos);
  auto after = authority->resolved();
  EXPECT_TRUE(after.denied.empty());
  EXPECT_EQ(after.allowed.size(), before.allowed.size());
  EXPECT_EQ(decide(*authority, "main", "plugin:webview|internal_toggle_devtools"), "allowed");
}

namespace {

// What one routed call left behind: the first answer the caller received, and what the handler saw
// if the call got that far.
struct Routed {
  std::string answer;
  bool reached_handler = false;
  bool carried_access = false;
};

// Runs one call through the router with a handler that always answers null, so "ok null" means
// that the application was reached and any other answer came from the router itself.
Routed route(std::string name, std::string window, framework::Origin origin) {
  auto sink = std::make_shared<test_support::AnswerRecorder>();
  Routed out;
  framework::route_invocation(test_support::invocation(nullptr, std::move(name), "{}", sink, window, origin),
                              [&](framework::IpcInvocation&& call) {
                                // The flags are written through a reference to a local, so the
                                // handler has to run before the router returns.
                                out.reached_handler = true;
                                out.carried_access = call.access.has_value();
                                call.resolver.resolve_null();
                                return true;
                              });
  auto answers = sink->answers();
  // Only the first answer is kept, and a call that was never answered gives an empty string, which
  // matches no expected answer.
  out.answer = answers.empty() ? "" : answers.front().text();
  return out;
}

}  // namespace

TEST(RouteInvocationTest, PluginCallsPassTheInstalledAuthority) {
  using framework::Origin;
  // With no authority installed, a plugin call is refused with the usual message instead of being
  // let through.
  acl::install(nullptr);
  EXPECT_EQ(route("plugin:app|version", "main", Origin::Local).answer,
            R"(err "Command plugin:app|version not allowed by ACL")");
  acl::install(context_authority());
  struct Case {
    const char* name;
    const char* window;
    Origin origin;
    const char* answer;
  };
  // An allowed plugin command gets past the authority and then reports that it is not implemented,
  // which tells it apart from a refusal. The application's own command passes for any local window
  // tried here, although the authority asked directly refuses it for "main"; from a remote page it
  // is refused.
  const Case cases[] = {
      {"plugin:dialog|open", "quick-input", Origin::Local, R"(err "Command plugin:dialog|open not allowed by ACL")"},
      {"plugin:dialog|open", "main", Origin::Local, R"(err "Command plugin:dialog|open is not implemented yet")"},
      {"plugin:app|version", "main", Origin::Remote, R"(err "Command plugin:app|version not allowed by ACL")"},
      {"zorivu_list_shared", "quick-input", Origin::Local, "ok null"},
      {"zorivu_list_shared", "main", Origin::Remote, R"(err "Command zorivu_list_shared not allowed by ACL")"},
  };
  for (const auto& c : cases) {
    auto r = route(c.name, c.window, c.origin);
    EXPECT_EQ(r.answer, c.answer) << c.name << " " << c.window;
    // Own commands reach the application without an access result.
    EXPECT_EQ(r.reached_handler, std::string_view(c.answer) == "ok null");
    EXPECT_FALSE(r.carried_access);
  }
  // Clears the process-wide authority for the tests that follow. The checks in the loop do not end
  // the test when they fail, so this line is still reached.
  acl::install(nullptr);
}
