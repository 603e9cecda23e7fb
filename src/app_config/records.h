// The configuration record and the package information of the application, built once by the context routine
// (context.h) and read-only afterwards. Fields the framework would leave at its default carry that default as their
// initial value; "absent" is an empty optional, never an empty text or list.
//
// Settings that only macOS uses (private window interface, hidden title, title-bar style, traffic
// lights, accept-first-mouse, the macOS minimum system version) are kept as data; on Linux they
// have no effect (see src/app_config/README.md).
//
// Thread-safety: plain values; the parse functions are pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace app_config {

// A semantic version (semver.org 2.0.0).
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release, without the "-"; empty when none
  std::string build;  // build metadata, without the "+"; empty when none

  // Fails on anything but MAJOR.MINOR.PATCH[-PRE][+BUILD] with numbers without leading zeros.
  static base::Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// An absolute URL with an authority ("scheme://host[:port]/path?query#fragment"). Parsing lower-
// cases scheme and host, drops a default port (http 80, https 443, ws 80, wss 443) and gives an
// empty path "/".
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path = "/";
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static base::Result<Url> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Url&, const Url&) = default;
};

// ---- window definitions ----

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class Theme { Light, Dark };

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct LogicalPosition {
  double x = 0, y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// One declared window; sizes and positions in logical points. Initial values are the framework
// defaults of the Part's last column and of the settings all three windows leave alone.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";    // a page of the application's own assets
  std::optional<std::string> title;  // absent: the framework's default title
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;  // absent: none
  std::optional<double> max_width, max_height;  // absent: none
  std::optional<double> x, y;                   // absent: no position
  bool center = false;
  bool resizable = true;
  bool focus = true;
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool hidden_title = false;                               // macOS only
  bool accept_first_mouse = false;                         // macOS only
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;  // macOS only
  std::optional<LogicalPosition> traffic_light_position;   // macOS only
  std::optional<Color> background_color;
  std::optional<bool> devtools;                               // absent: the build's default
  std::optional<BackgroundThrottling> background_throttling;  // absent: the web view's default
  bool create = true;
  bool drag_drop_enabled = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool allow_link_preview = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool prevent_overflow = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> window_effects;
  std::optional<Theme> theme;  // absent: the system's appearance
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
};

// ---- security section ----

enum class IpcPattern { Brownfield, Isolation };

struct AssetProtocolConfig {
  bool enable = false;
  std::vector<std::string> scope;
};

struct SecurityConfig {
  std::optional<std::string> csp;      // the content security policy
  std::optional<std::string> dev_csp;  // absent: development uses `csp`
  bool freeze_prototype = false;
  // Off for every directive: the asset service may add nonces and hashes.
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocolConfig asset_protocol;
  IpcPattern pattern = IpcPattern::Brownfield;
  std::vector<std::string> capabilities;                                    // empty: capabilities come resolved
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;  // absent: none
};

// ---- application, build and packaging sections ----

struct TrayIconConfig {
  std::string icon_path;
  std::optional<std::string> id;
};

struct AppSection {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::optional<TrayIconConfig> tray_icon;  // absent: the tray is built by code
  bool macos_private_api = false;
  bool with_global_api = false;  // publish the script interface as a page global
  bool enable_gtk_app_id = false;
};

struct RunnerConfig {
  std::string cmd;
  std::optional<std::string> cwd;
  std::vector<std::string> args;
};

struct BuildSection {
  std::optional<Url> dev_url;
  std::optional<std::string> frontend_dist;
  std::optional<std::variant<std::string, RunnerConfig>> runner;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::vector<std::string>> features;
  bool remove_unused_commands = false;
  std::vector<std::string> additional_watch_folders;
};

struct AndroidConfig {
  std::uint32_t min_sdk_version = 24;
  std::optional<std::uint32_t> version_code;
  bool auto_increment_version_code = false;
};

// The platform sections the embedded copy leaves at the framework default.
struct WindowsBundleConfig {};
struct LinuxBundleConfig {};  // Debian, RPM, AppImage
struct MacOsBundleConfig {
  std::optional<std::string> minimum_system_version;  // absent: the framework default
};
struct IosBundleConfig {};

struct BundleSection {
  bool active = false;
  std::optional<std::string> targets;  // "all"
  std::vector<std::string> icons;
  std::optional<std::vector<std::string>> resources;
  std::optional<std::vector<std::string>> file_associations;
  std::optional<std::vector<std::string>> external_bin;
  std::optional<std::string> publisher, homepage, category, copyright, license, license_file, short_description,
      long_description;
  WindowsBundleConfig windows;
  LinuxBundleConfig linux_bundle;
  MacOsBundleConfig macos;
  IosBundleConfig ios;
  AndroidConfig android;
};

// ---- plugin settings ----

// Plugin name to JSON value, in insertion order ("deep-link", then "updater").
struct PluginSettings {
  std::vector<std::pair<std::string, nlohmann::json>> entries;
  // The entry of `plugin`, or nullptr for a plugin without one.
  const nlohmann::json* find(std::string_view plugin) const;
};

// ---- the records ----

struct Config {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;  // the bundle identifier
  std::optional<std::string> schema;
  std::optional<std::string> main_binary_name;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  PluginSettings plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

}  // namespace app_config
