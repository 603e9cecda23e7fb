#pragma once
// The signed release manifest of a runtime component: its records, the minisign check of the
// exact downloaded bytes (pre-hashed signatures only), the version comparison, the compatibility
// check and the lookup of one platform's build. The body is parsed only after its signature
// verified, by a strict reader: a key twice in a record or an inexact integer is refused, unknown
// keys are ignored, and of a platform key given twice the later entry counts.
//
// Thread-safety: pure functions and values.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace doc_runtime::protocol::manifest {

enum class Component : std::uint8_t { Local, Vm };
// "local" / "vm": in JSON, file names and messages alike.
[[nodiscard]] std::string_view component_word(Component component);

enum class FileKind : std::uint8_t { Raw, Tar };
[[nodiscard]] std::string_view kind_word(FileKind kind);

struct FileEntry {
  std::string name;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string raw_sha256;
  std::uint64_t raw_size = 0;
  FileKind kind = FileKind::Raw;

  // `name` without one trailing ".zst" (exactly lower case); anything else unchanged.
  [[nodiscard]] std::string output_name() const;
};

struct PlatformEntry {
  std::uint64_t installed_size = 0;
  std::optional<std::string> entry;
  std::optional<std::string> kernel_cmdline;
  std::vector<FileEntry> files;
};

struct ManifestError {
  enum class Kind : std::uint8_t { Signature, Incompatible, Unsupported };
  Kind kind = Kind::Signature;
  std::string text;  // English
  bool operator==(const ManifestError&) const = default;
};

struct Manifest {
  std::uint32_t schema = 0;
  Component component = Component::Local;
  std::string version;
  std::string published_at;
  std::string min_app_version;
  std::uint32_t protocol_version = 0;
  std::map<std::string, PlatformEntry> platforms;
  std::optional<std::string> sources;

  // minAppVersion against `app_version`, then protocolVersion against `protocols`.
  [[nodiscard]] std::expected<void, ManifestError> check_compatible(std::string_view app_version,
                                                                    std::span<const std::uint32_t> protocols) const;
  // Exact, case-sensitive key match; none is Unsupported "no {component} build for {key}".
  [[nodiscard]] std::expected<PlatformEntry, ManifestError> platform(std::string_view key) const;
};

using Verified = std::expected<Manifest, ManifestError>;

// Public key (the one-line Base64 form or a whole key file), then the signature file, then the
// body's signature, then the JSON, then the schema.
[[nodiscard]] Verified verify_manifest_with_key(std::span<const std::uint8_t> body, std::string_view signature,
                                                std::string_view public_key);
// Parsing alone, for a body whose bytes were already verified (and for tests of the reader).
[[nodiscard]] Verified parse_manifest(std::string_view body);

// (major, minor, patch): trimmed, leading lower-case "v"s dropped, cut at "-" or "+", split at
// "."; a piece that is not all digits (or overflows) is 0, a missing one 0, a fourth ignored.
struct VersionParts {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionParts&) const = default;
};
[[nodiscard]] VersionParts version_parts(std::string_view version);
[[nodiscard]] bool version_at_least(std::string_view version, std::string_view minimum);

}  // namespace doc_runtime::protocol::manifest
