#pragma once
// A component's manifest as the installer handles it: fetched with its signature from the
// release store, verified, checked against this program and against the version installed from
// the same channel before, its file list validated, and stored in the runtime root after a
// successful install; and the source page of an installed version, from that stored manifest.
//
// Thread-safety: blocking calls on the install's thread; the cancel flag is only read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc_runtime/internal/error.h"
#include "doc_runtime/install/internal/download.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/protocol/internal/manifest.h"

namespace doc_runtime::install {

enum class Channel : std::uint8_t { Stable, Staging };
// "stable" / "staging"
[[nodiscard]] std::string_view channel_word(Channel channel);

// The build this program asks a manifest for.
inline constexpr std::string_view kPlatformKey = "linux-x64";

}  // namespace doc_runtime::install

namespace doc_runtime::install::manifest {

using doc_runtime::protocol::manifest::Manifest;
using doc_runtime::protocol::manifest::ManifestError;
using doc_runtime::protocol::manifest::PlatformEntry;

inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxSignatureBytes = 4096;

struct Fetched {
  Manifest manifest;
  std::vector<std::uint8_t> body;  // as downloaded, stored as is
  std::string signature;
};

// "{base}{channel}/{component}.json" and its ".minisig", verified with the client's key, for
// the right component, compatible with `app_version` (default: this program's) and protocol 1,
// with a usable version text.
[[nodiscard]] std::expected<Fetched, DocRuntimeError> fetch(const download::Client& client, Component component,
                                                            Channel channel, const download::CancelFlag& cancel);
[[nodiscard]] std::expected<Fetched, DocRuntimeError> fetch_for_version(const download::Client& client,
                                                                        Component component, Channel channel,
                                                                        const download::CancelFlag& cancel,
                                                                        std::string_view app_version);

// signature_invalid / manifest_incompatible / unsupported with the English text inside.
[[nodiscard]] DocRuntimeError map_err(const ManifestError& error);

// Refuses a version below the one stored in "{component}.{channel}.version" in `root`.
[[nodiscard]] std::expected<void, DocRuntimeError> check_not_older(const std::filesystem::path& root,
                                                                   Component component, Channel channel,
                                                                   std::string_view version);

// The file list (names by the version rule of install.h's is_valid_version_name) and the component's own needs (vm:
// kernel command line, rootfs.img, kernel, initrd; local: a safe entry).
[[nodiscard]] std::expected<void, DocRuntimeError> validate_platform(Component component,
                                                                     const PlatformEntry& platform);

// Not empty; none of "#%:?\"; every "/"-separated component a plain name: no leading "/", no
// "..", not starting with a "." component (empty and later "." components are skipped).
[[nodiscard]] bool is_safe_relative_path(std::string_view text);

// Body, signature and version text into `root`, each written atomically; failures ignored.
void store(const std::filesystem::path& root, Component component, Channel channel, const Fetched& fetched);

// The source page of exactly this installed version, from the stored manifest that still
// verifies with the release store's key.
[[nodiscard]] std::optional<std::string> stored_sources_url(const std::filesystem::path& root, Component component,
                                                            std::string_view version);

}  // namespace doc_runtime::install::manifest
