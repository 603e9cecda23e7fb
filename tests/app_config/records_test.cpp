/*
 * Pins the values of the application's built-in configuration and checks the version and URL
 * parsers behind them. The cases take a fresh configuration from build_config and compare one
 * section each; where a string also exists as a constant in settings or as the shared policy, they
 * compare with that constant, so the two cannot drift apart. The context returned by inner is
 * checked for its icon, the asset table it points to and its access rules. The last case derives
 * the development origin from the configuration and from where the front end is served. An
 * intended change to a configured value has to be made here as well.
 */
#include "app_config/context.h"
#include "app_config/internal/csp.h"
#include "app_config/records.h"
#include "app_config/settings.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.h"

namespace {

using app_config::SemVer;
using app_config::Url;

TEST(RecordsTest, VersionIsParsedWithEmptyPreReleaseAndBuild) {
  auto info = app_config::build_package_info();
  EXPECT_EQ(info.version.major, 0u);
  EXPECT_EQ(info.version.minor, 16u);
  EXPECT_EQ(info.version.patch, 5u);
  // A plain release has no pre-release or build part; both are empty strings, and to_string then
  // writes neither "-" nor "+".
  EXPECT_EQ(info.version.pre, "");
  EXPECT_EQ(info.version.build, "");
  EXPECT_EQ(info.version.to_string(), "0.16.5");
  EXPECT_EQ(info.name, "Ambrel");
  EXPECT_EQ(info.authors, "Halvenor");
  EXPECT_EQ(info.description, "Ambrel Desktop");
  EXPECT_EQ(info.crate_name, "ambrel-desktop");
  auto config = app_config::build_config();
  EXPECT_EQ(config.version, "0.16.5");
  EXPECT_EQ(config.product_name, "Ambrel");
  EXPECT_EQ(config.identifier, "dev.ambrel.desktop");
  // Settings that were not given stay empty optionals rather than becoming empty strings.
  EXPECT_FALSE(config.schema.has_value());
  EXPECT_FALSE(config.main_binary_name.has_value());
}

TEST(RecordsTest, BuildSectionKeepsTheRunnerAsTextAndTheHooksAbsent) {
  // auto moves the section out of the temporary configuration, so it stays valid after that object
  // is gone.
  auto build = app_config::build_config().build;
  ASSERT_TRUE(build.dev_url.has_value());
  // The text form has a "/" after the port because an empty path is written as "/".
  EXPECT_EQ(build.dev_url->to_string(), "http://localhost:3030/");
  EXPECT_EQ(build.dev_url->host, "localhost");
  EXPECT_EQ(build.dev_url->port, 3030);
  EXPECT_EQ(build.frontend_dist, "../out");
  ASSERT_TRUE(build.runner.has_value());
  // The runner is a variant, and std::get throws when it holds another alternative, so the type is
  // asserted before the value is read.
  ASSERT_TRUE(std::holds_alternative<std::string>(*build.runner));
  EXPECT_EQ(std::get<std::string>(*build.runner), "../scripts/dev-runner.sh");
  EXPECT_FALSE(build.before_dev_command.has_value());
  EXPECT_FALSE(build.before_build_command.has_value());
  EXPECT_FALSE(build.before_bundle_command.has_value());
  EXPECT_FALSE(build.features.has_value());
  EXPECT_FALSE(build.remove_unused_commands);
  EXPECT_TRUE(build.additional_watch_folders.empty());
}

TEST(RecordsTest, AppSectionHasNoTrayIconAndTheMacOsSwitches) {
  auto app = app_config::build_config().app;
  EXPECT_FALSE(app.tray_icon.has_value());
  // Of the three switches checked here, this is the one that is on.
  EXPECT_TRUE(app.macos_private_api);
  EXPECT_FALSE(app.with_global_api);
  EXPECT_FALSE(app.enable_gtk_app_id);
}

TEST(RecordsTest, FiveIconsInOrder) {
  auto bundle = app_config::build_config().bundle;
  EXPECT_TRUE(bundle.active);
  EXPECT_EQ(bundle.targets, "all");
  // Compared as a vector, so the order of the icons counts as well as their names.
  EXPECT_EQ(bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                    "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(bundle.resources.has_value());
  EXPECT_FALSE(bundle.file_associations.has_value());
  EXPECT_FALSE(bundle.external_bin.has_value());
  EXPECT_FALSE(bundle.publisher.has_value());
  EXPECT_EQ(bundle.android.min_sdk_version, 24u);
  EXPECT_FALSE(bundle.android.version_code.has_value());
}

TEST(RecordsTest, WindowsInListOrderAllHidden) {
  auto windows = app_config::build_config().app.windows;
  // Must stop the test on a wrong count, since the lines below index windows 0 to 2 directly.
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].label, "main");
  EXPECT_EQ(windows[1].label, "quick-input");
  EXPECT_EQ(windows[2].label, "dictation");
  for (const auto& w : windows) {
    EXPECT_FALSE(w.visible) << w.label;
    EXPECT_EQ(w.devtools, false) << w.label;
    EXPECT_TRUE(w.create) << w.label;
    EXPECT_TRUE(w.drag_drop_enabled) << w.label;
  }
  const auto& main = windows[0];
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Ambrel");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  // Comparing an optional with a plain number fails cleanly when it is empty, so an absent minimum
  // would be reported here rather than throw.
  EXPECT_EQ(main.min_width, 900);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.focus);
  EXPECT_TRUE(main.decorations);
  EXPECT_TRUE(main.hidden_title);
  EXPECT_TRUE(main.accept_first_mouse);
  EXPECT_EQ(main.title_bar_style, app_config::TitleBarStyle::Overlay);
  // The extra parentheses are needed: without them the macro would split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(main.traffic_light_position, (app_config::LogicalPosition{20, 22}));
  EXPECT_EQ(main.background_color, (app_config::Color{255, 255, 255, 255}));
  EXPECT_EQ(main.background_throttling, app_config::BackgroundThrottling::Disabled);

  const auto& quick = windows[1];
  // The path has no ".html", unlike the table's key "/quick-input.html". Direct lookup with get
  // adds no extension; serve_asset does, as it does for "/nonce".
  EXPECT_EQ(quick.url, "/quick-input");
  EXPECT_EQ(quick.title, "Schnelleingabe");
  EXPECT_EQ(quick.width, 600);
  EXPECT_EQ(quick.height, 132);
  // No minimum size is set at all, which differs from a minimum of 0.
  EXPECT_FALSE(quick.min_width.has_value());
  EXPECT_TRUE(quick.center);
  EXPECT_FALSE(quick.resizable);
  EXPECT_TRUE(quick.focus);
  EXPECT_TRUE(quick.transparent);
  EXPECT_FALSE(quick.decorations);
  EXPECT_TRUE(quick.always_on_top);
  EXPECT_TRUE(quick.skip_taskbar);
  EXPECT_FALSE(quick.shadow);
  EXPECT_FALSE(quick.accept_first_mouse);
  EXPECT_EQ(quick.title_bar_style, app_config::TitleBarStyle::Visible);
  // Absent here, while the main window sets it to Disabled explicitly.
  EXPECT_FALSE(quick.background_throttling.has_value());

  const auto& dictation = windows[2];
  EXPECT_EQ(dictation.url, "/dictation");
  EXPECT_EQ(dictation.title, "Diktat");
  EXPECT_EQ(dictation.width, 320);
  EXPECT_EQ(dictation.height, 96);
  // Of the three windows this is the one that does not take the focus.
  EXPECT_FALSE(dictation.focus);
  EXPECT_FALSE(dictation.resizable);
  EXPECT_TRUE(dictation.accept_first_mouse);
  EXPECT_TRUE(dictation.transparent);
}

TEST(RecordsTest, SecuritySectionCarriesThePolicy) {
  auto security = app_config::build_config().app.security;
  ASSERT_TRUE(security.csp.has_value());
  // The configured policy must be the very text that the policy tests pass to apply_csp and
  // serve_asset.
  EXPECT_EQ(*security.csp, app_config::kContentSecurityPolicy);
  EXPECT_FALSE(security.dev_csp.has_value());
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_FALSE(security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(security.asset_protocol.enable);
  EXPECT_TRUE(security.asset_protocol.scope.empty());
  EXPECT_EQ(security.pattern, app_config::IpcPattern::Brownfield);
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_FALSE(security.headers.has_value());
}

TEST(RecordsTest, PolicyHasThirteenDirectivesInOrder) {
  auto directives = app_config::parse_csp(app_config::kContentSecurityPolicy);
  std::vector<std::string> names;
  for (const auto& d : directives) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "media-src",
                                             "font-src", "connect-src", "worker-src", "object-src", "frame-src",
                                             "base-uri", "frame-ancestors", "form-action"}));
  // Parsing and writing back must give the constant unchanged, so the constant has to stay in the
  // form format_csp produces: "; " between directives, single spaces between sources, no final
  // semicolon and no repeated directive.
  EXPECT_EQ(app_config::format_csp(directives), app_config::kContentSecurityPolicy);
  namespace s = app_config::settings;
  // img-src: self, data, blob, the backend, its tenants, the release bucket, the eight bucket origins.
  const auto& img = directives[3].sources;
  // 3 fixed sources, 3 single origins and 8 buckets make 14, so the buckets occupy indices 6 to
  // 13.
  ASSERT_EQ(img.size(), 14u);
  EXPECT_EQ(img[3], s::kBackendOrigin);
  EXPECT_EQ(img[4], s::kBackendTenantWildcard);
  EXPECT_EQ(img[5], s::kReleaseBucketOrigin);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(img[6 + i], s::kAttachmentBucketOrigins[i]);
  // Index 9 is frame-src in the order checked above, counting from 0. Inserting a directive
  // earlier in the policy shifts this index and the one used for img-src.
  EXPECT_EQ(directives[9].sources,
            (std::vector<std::string>{std::string(s::kSharePointWildcard), std::string(s::kBackendTenantWildcard),
                                      "http://localhost:*", "http://127.0.0.1:*"}));
  EXPECT_EQ(s::kSharePointWildcard, "https://*.sharepoint.com");
}

TEST(RecordsTest, MakersHostsDefaultToTheReservedExampleDomain) {
  namespace s = app_config::settings;
  // Names under ".example" are reserved and cannot be registered, so these defaults do not lead to
  // a real host.
  for (std::string_view host :
       {s::kBackendDomain, s::kStorageGlobalEndpoint, s::kStorageRegionalEndpoint, s::kWebsiteHost})
    EXPECT_TRUE(host.ends_with(".example")) << host;
  EXPECT_TRUE(s::kBackendUrl.starts_with("https://"));
  EXPECT_TRUE(s::kBackendUrl.ends_with(".example"));
  // The HTTP origin list names the same hosts as the policy.
  ASSERT_EQ(s::kHttpOriginList.size(), 15u);
  EXPECT_EQ(s::kHttpOriginList[0].url, s::kBackendTenantWildcard);
  EXPECT_EQ(s::kHttpOriginList[1].url, s::kBackendOrigin);
  EXPECT_EQ(s::kHttpOriginList[2].url, s::kTunnelWildcard);
  EXPECT_EQ(s::kHttpOriginList[3].url, "http://localhost:*");
  // The buckets take indices 6 to 13 here too, in the same order as in img-src, which leaves 14
  // for the release bucket.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s::kHttpOriginList[6 + i].url, s::kAttachmentBucketOrigins[i]);
  EXPECT_EQ(s::kHttpOriginList[14].url, s::kReleaseBucketOrigin);
  // A comment sits on the entry that opens a group: 6 has one for the buckets, while 7 and 13 from
  // the same group have none.
  for (std::size_t i : {0, 2, 3, 6, 14}) EXPECT_FALSE(s::kHttpOriginList[i].comment.empty()) << i;
  for (std::size_t i : {1, 4, 5, 7, 13}) EXPECT_TRUE(s::kHttpOriginList[i].comment.empty()) << i;
}

TEST(RecordsTest, DeepLinkSchemeIsTheBundleId) {
  auto config = app_config::build_config();
  const auto* deep_link = config.plugins.find("deep-link");
  // find returns a null pointer for a name that is not configured, as "foo" shows below, so it is
  // checked before the dereference.
  ASSERT_NE(deep_link, nullptr);
  // nlohmann::json turns a brace list made only of pairs that start with a string into an object,
  // and the list with the single scheme into an array.
  EXPECT_EQ(*deep_link, (nlohmann::json{{"desktop", {{"schemes", {"dev.ambrel.desktop"}}}}}));
  // The scheme and the bundle identifier are stored separately and must be changed together.
  EXPECT_EQ((*deep_link)["desktop"]["schemes"][0].get<std::string>(), config.identifier);
  EXPECT_EQ(config.plugins.find("foo"), nullptr);
  ASSERT_EQ(config.plugins.entries.size(), 2u);
  EXPECT_EQ(config.plugins.entries[0].first, "deep-link");
  EXPECT_EQ(config.plugins.entries[1].first, "updater");
}

TEST(RecordsTest, UpdaterHasOneEndpointAndTheMinisignKey) {
  auto config = app_config::build_config();
  const auto* updater = config.plugins.find("updater");
  ASSERT_NE(updater, nullptr);
  // size() of a JSON object counts its members: "endpoints" and "pubkey" and nothing else.
  ASSERT_EQ(updater->size(), 2u);
  const auto& endpoints = (*updater)["endpoints"];
  ASSERT_EQ(endpoints.size(), 1u);
  // The double-brace placeholders must still be in the configured address as literal text; nothing
  // has filled them in at this point.
  EXPECT_EQ(endpoints[0].get<std::string>(), "https://" + std::string(app_config::settings::kWebsiteHost) +
                                                 "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}");
  std::string pubkey = (*updater)["pubkey"].get<std::string>();
  // The key is Base64 twice over: these 152 characters decode to a two-line text file, whose
  // second line is itself the Base64 of the key bytes.
  ASSERT_EQ(pubkey.size(), 152u);
  auto file = base::base64_decode(pubkey);
  ASSERT_TRUE(file.has_value());
  std::string text(file->begin(), file->end());
  EXPECT_EQ(text, app_config::settings::kUpdatePubkeyFile);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::size_t first_lf = text.find('\n');
  ASSERT_NE(first_lf, std::string::npos);
  // The second line feed must be the last character, which rules out a third line and a missing
  // final one.
  EXPECT_EQ(text.find('\n', first_lf + 1), text.size() - 1) << "two LF-ended lines";
  EXPECT_TRUE(text.starts_with("untrusted comment: "));
  // Takes the second line without its line feed: for "ab\ncdef\n" the size is 8 and first_lf is 2,
  // so 4 characters from index 3 give "cdef".
  auto key = base::base64_decode(text.substr(first_lf + 1, text.size() - first_lf - 2));
  ASSERT_TRUE(key.has_value());
  // A minisign public key is 2 bytes of algorithm marker, 8 of key id and 32 of Ed25519 key, 42 in
  // all; the marker is "Ed".
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(RecordsTest, ContextCarriesTheIconTheEmbeddedTableAndTheGrants) {
  auto context = app_config::inner();
  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_FALSE(context.tray_icon.has_value());
  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  // 32 x 32 pixels with 4 bytes each make 4096.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  // Borrowed: two contexts point at the same pixels.
  EXPECT_EQ(app_config::inner().default_window_icon.rgba.data(), context.default_window_icon.rgba.data());
  // Equal addresses show that the context refers to the embedded table instead of carrying its own
  // copy.
  EXPECT_EQ(context.assets.blob().data(), app_config::embedded_assets().blob().data());
  EXPECT_EQ(context.package_info.version, (SemVer{0, 16, 5, "", ""}));
  // "main" alone may show a window.
  ASSERT_TRUE(context.access_control);
  EXPECT_TRUE(context.access_control->check({"plugin:window|show", "main", "main"}));
  EXPECT_FALSE(context.access_control->check({"plugin:window|show", "panel-1", "panel-1"}));
}

TEST(SemVerTest, ParsesAndRefuses) {
  auto v = SemVer::parse("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{1, 2, 3, "rc.1", "build.5"}));
  EXPECT_EQ(v->to_string(), "1.2.3-rc.1+build.5");
  // Among the refused forms are leading zeros in a number ("01.2.3") or in a numeric pre-release
  // part ("-01"), an empty part between dots, a "-" or "+" with nothing after it, a "v" prefix and
  // trailing space.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-01",
                          "1.2.3-a..b", "v1.2.3", "1.2.3 "})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  // The ban on leading zeros covers purely numeric pre-release parts: "0a" contains a letter, and
  // build parts such as "001" are exempt.
  EXPECT_TRUE(SemVer::parse("1.2.3-0a"));
  EXPECT_TRUE(SemVer::parse("1.2.3+001"));
}

TEST(UrlTest, ParsesAndNormalises) {
  // Scheme and host are lower-cased, and 443 is dropped because it is the default for https, so
  // port is empty and to_string omits it. Query and fragment are stored without their "?" and "#".
  auto u = Url::parse("HTTPS://Example.COM:443/a/b?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_FALSE(u->port.has_value());
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(u->to_string(), "https://example.com/a/b?x=1#top");
  EXPECT_EQ(Url::parse("http://localhost:3030")->to_string(), "http://localhost:3030/");
  // An IPv6 host keeps its brackets, which separate its colons from the one before the port.
  EXPECT_EQ(Url::parse("http://[::1]:8080/x")->to_string(), "http://[::1]:8080/x");
  // These fail for different reasons, among them a missing "//", an empty host, a space in the
  // host, a port above 65535, a scheme that starts with a digit and a user name before the host.
  for (const char* bad : {"", "localhost:3030", "http://", "http://a b/", "http://host:99999/", "http://host:x/",
                          "1http://host/", "http://us@host/"})
    EXPECT_FALSE(Url::parse(bad)) << bad;
}

// The development URL's origin, written as a browser writes a message's origin, belongs to a build
// whose front end is served from there, and to no other.
TEST(RecordsTest, TheDevelopmentOriginIsKnownOnlyWhereTheFrontEndIsServedFromIt) {
  using app_config::FrontendSource;
  const app_config::Config config = app_config::build_config();
  // An origin ends after host and port, so it lacks the "/" that the same URL has in its text
  // form.
  EXPECT_EQ(app_config::frontend_dev_origin(config, FrontendSource::DevUrl), "http://localhost:3030");
  EXPECT_EQ(app_config::frontend_dev_origin(config, FrontendSource::Packed), std::nullopt);
  // Each row pairs a development URL with its expected origin. In the second row the host is
  // lower-cased, the http default port 80 disappears, and path, query and fragment are cut; 8443
  // in the third is no default and stays.
  const std::pair<std::optional<std::string>, std::optional<std::string>> urls[] = {
      {std::nullopt, std::nullopt},
      {"http://LOCALHOST:80/app/?x#y", "http://localhost"},
      {"https://dev.localhost:8443/", "https://dev.localhost:8443"},
      {"ambrel://localhost/", std::nullopt},  // an opaque origin names no page
  };
  for (const auto& [text, origin] : urls) {
    SCOPED_TRACE(text.value_or("no development URL"));
    app_config::Config other = config;
    // Clearing first leaves the row without a URL truly without one, as the copied configuration
    // brings its own. For the other rows, value() throws if the text does not parse.
    other.build.dev_url.reset();
    if (text) other.build.dev_url = Url::parse(*text).value();
    EXPECT_EQ(app_config::frontend_dev_origin(other, FrontendSource::DevUrl), origin);
  }
  // The macro is set for the test at build time and must agree with the way the library itself was
  // configured.
  EXPECT_EQ(app_config::frontend_source(),
            AMBREL_TEST_FRONTEND_FROM_DEV_URL ? FrontendSource::DevUrl : FrontendSource::Packed);
}

}  // namespace
