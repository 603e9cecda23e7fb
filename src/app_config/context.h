// The application context and its routine: everything the application builder needs,
// built once at start-up from literals — the configuration record, the package information, the
// default window icon, the access-control data and the asset source.
//
// `app_config::inner()` is the body of the start-up context thread: it builds the
// context over the embedded asset table and returns it. A parse failure (the version, the
// development URL) throws std::runtime_error; with the fixed texts none can fail, and the start-up
// code ends the process with status 101 if one ever does.
//
// Thread-safety: the routine has no side effect and may run on any thread; the context is a value
// that the builder takes over whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_config/internal/assets.h"
#include "app_config/records.h"
#include "framework/acl/acl.h"

namespace app_config {

// An image of uncompressed RGBA pixels (8 bits per channel, rows from the top), borrowed from
// the program image.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The resolved access-control data with the permission manifests: the authority the framework checks
// plugin commands against (framework::acl::install hands it over).
using AccessControl = std::shared_ptr<framework::acl::RuntimeAuthority>;

struct Context {
  Config config;
  PackageInfo package_info;
  std::optional<Icon> app_icon;   // absent
  Icon default_window_icon;       // 32 x 32, 4096 bytes
  std::optional<Icon> tray_icon;  // absent
  AccessControl access_control;
  AssetSource assets;
  // No global plugin scripts.
};

// Where this build's front end comes from: packed into the program, or served from the
// configuration's development URL while it is being developed (the CMake option
// AMBREL_FRONTEND_FROM_DEV_URL).
enum class FrontendSource { Packed, DevUrl };
[[nodiscard]] FrontendSource frontend_source();
// The origin the front end is served from ("http://localhost:3030") when `source` is the
// development URL and `config` has one; none otherwise.
[[nodiscard]] std::optional<std::string> frontend_dev_origin(const Config& config, FrontendSource source);

// The configuration record (the first step of the routine).
Config build_config();
// The package information.
PackageInfo build_package_info();
// The context routine over the given asset source.
Context build_context(AssetSource assets);

}  // namespace app_config

namespace app_config {

// The context thread's entry: the context over the embedded asset table.
app_config::Context inner();

}  // namespace app_config
