#include "app_config/context.h"

#include <stdexcept>

#include "app_config/internal/csp.h"
#include "app_config/settings.h"
#include "app_config/window_icon_data.h"
#include "base/url.h"
#include "framework/acl/embedded.h"

namespace app_config {
namespace {

constexpr std::string_view kProductName = "Ambrel";
constexpr std::string_view kVersion = "0.16.5";
constexpr std::string_view kDevUrl = "http://localhost:3030/";

template <class T>
T or_fatal(base::Result<T> r, std::string_view what) {
  if (!r) throw std::runtime_error("cannot build the application context: " + std::string(what) + ": " + r.error());
  return *std::move(r);
}

// The HTTP origin list of the settings, each object with its comment when it has one.
std::vector<framework::acl::ScopeObject> http_origin_list() {
  std::vector<framework::acl::ScopeObject> list;
  for (const auto& entry : settings::kHttpOriginList) {
    std::optional<std::string> comment;
    if (!entry.comment.empty()) comment = std::string(entry.comment);
    list.push_back(
        or_fatal(framework::acl::ScopeObject::make(std::string(entry.url), std::move(comment)), "HTTP origin list"));
  }
  return list;
}

std::vector<WindowConfig> windows() {
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 1200;
  main.height = 800;
  main.min_width = 900;
  main.min_height = 600;
  main.visible = false;
  main.hidden_title = true;
  main.accept_first_mouse = true;
  main.title_bar_style = TitleBarStyle::Overlay;
  main.traffic_light_position = LogicalPosition{20, 22};
  main.background_color = Color{255, 255, 255, 255};
  main.devtools = false;
  main.background_throttling = BackgroundThrottling::Disabled;

  WindowConfig quick;
  quick.label = "quick-input";
  quick.url = "/quick-input";
  quick.title = "Schnelleingabe";
  quick.width = 600;
  quick.height = 132;
  quick.center = true;
  quick.resizable = false;
  quick.transparent = true;
  quick.visible = false;
  quick.decorations = false;
  quick.always_on_top = true;
  quick.skip_taskbar = true;
  quick.shadow = false;
  quick.devtools = false;

  WindowConfig dictation;
  dictation.label = "dictation";
  dictation.url = "/dictation";
  dictation.title = "Diktat";
  dictation.width = 320;
  dictation.height = 96;
  dictation.center = true;
  dictation.resizable = false;
  dictation.focus = false;
  dictation.transparent = true;
  dictation.visible = false;
  dictation.decorations = false;
  dictation.always_on_top = true;
  dictation.skip_taskbar = true;
  dictation.shadow = false;
  dictation.accept_first_mouse = true;
  dictation.devtools = false;

  return {std::move(main), std::move(quick), std::move(dictation)};
}

PluginSettings plugins() {
  PluginSettings p;
  p.entries.emplace_back("deep-link",
                         nlohmann::json{{"desktop", {{"schemes", nlohmann::json::array({settings::kBundleId})}}}});
  p.entries.emplace_back("updater", nlohmann::json{{"endpoints", nlohmann::json::array({settings::kUpdateEndpoint})},
                                                   {"pubkey", settings::kUpdatePubkey}});
  return p;
}

}  // namespace

FrontendSource frontend_source() {
  return AMBREL_FRONTEND_FROM_DEV_URL ? FrontendSource::DevUrl : FrontendSource::Packed;
}

std::optional<std::string> frontend_dev_origin(const Config& config, FrontendSource source) {
  if (source != FrontendSource::DevUrl || !config.build.dev_url) return std::nullopt;
  // As a browser writes it into a message's origin; an opaque one ("null") names no page.
  auto url = base::Url::parse(config.build.dev_url->to_string());
  if (!url) return std::nullopt;
  std::string origin = url->origin();
  if (origin == "null") return std::nullopt;
  return origin;
}

Config build_config() {
  Config c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(settings::kBundleId);

  c.app.windows = windows();
  c.app.security.csp = std::string(kContentSecurityPolicy);
  c.app.security.pattern = IpcPattern::Brownfield;
  c.app.macos_private_api = true;
  c.app.with_global_api = false;
  c.app.enable_gtk_app_id = false;

  c.build.dev_url = or_fatal(Url::parse(kDevUrl), "development URL");
  c.build.frontend_dist = "../out";
  c.build.runner = std::string("../scripts/dev-runner.sh");

  c.bundle.active = true;
  c.bundle.targets = "all";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

  c.plugins = plugins();
  return c;
}

PackageInfo build_package_info() {
  return PackageInfo{std::string(kProductName), or_fatal(SemVer::parse(kVersion), "version"), "Halvenor",
                     "Ambrel Desktop", "ambrel-desktop"};
}

Context build_context(AssetSource assets) {
  // In this order: the configuration and package information, then the access-control
  // data, then the record.
  Config config = build_config();
  PackageInfo package_info = build_package_info();
  AccessControl access_control = framework::acl::embedded_authority(http_origin_list());
  return Context{
      std::move(config), std::move(package_info), std::nullopt,     Icon{generated::kDefaultWindowIcon, 32, 32},
      std::nullopt,      access_control,          std::move(assets)};
}

}  // namespace app_config

namespace app_config {

app_config::Context inner() { return app_config::build_context(app_config::embedded_assets()); }

}  // namespace app_config
