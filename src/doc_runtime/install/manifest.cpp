/*
 * Obtains a component's manifest over the network, lets it out only once its signature and
 * contents have been checked, and later keeps it on disk. fetch leads into fetch_for_version,
 * which downloads body and signature, verifies them and returns both beside the parsed manifest,
 * so that store can write the same bytes. check_not_older and validate_platform are not run by
 * fetch; a caller has to call them before it relies on the version or the file list. The state
 * shared between installs is the files in the runtime root: store writes them, check_not_older and
 * stored_sources_url read them back.
 */
#include "doc_runtime/install/internal/manifest.h"

#include <algorithm>
#include <set>

#include "app_config/context.h"
#include "base/io_error.h"
#include "base/trim.h"
#include "base/utf8.h"
#include "base/atomic_file.h"

namespace doc_runtime::install {

// The word is part of both the download address and the name of the stored version file, so
// changing it would leave earlier version records unread.
std::string_view channel_word(Channel channel) { return channel == Channel::Stable ? "stable" : "staging"; }

}  // namespace doc_runtime::install

namespace doc_runtime::install::manifest {

namespace {

namespace fs = std::filesystem;
namespace proto = doc_runtime::protocol::manifest;

// The protocol versions check_compatible may accept. The installed marker records protocolVersion
// 1 regardless of this list, so a further entry here needs a change there too.
constexpr std::uint32_t kProtocols[] = {1};

DocRuntimeError incompatible(std::string message) {
  return DocRuntimeError{DocErrorCode::ManifestIncompatible, std::move(message)};
}

// 64 hex digits are the 32 bytes of a SHA-256. Both letter cases pass, as the later comparison of
// the unpacked content ignores case.
bool is_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string word(Component component) { return std::string(proto::component_word(component)); }

// One record per channel: a higher version installed from staging does not block a lower one from
// stable.
std::string version_file(Component component, Channel channel) {
  return word(component) + "." + std::string(channel_word(channel)) + ".version";
}

}  // namespace

DocRuntimeError map_err(const ManifestError& error) {
  switch (error.kind) {
    case ManifestError::Kind::Signature:
      return DocRuntimeError{DocErrorCode::SignatureInvalid,
                             "Die Signatur des Laufzeit-Manifests ist ungültig (" + error.text + ")."};
    case ManifestError::Kind::Incompatible:
      return incompatible("Das Laufzeit-Manifest passt nicht zu dieser App-Version (" + error.text + ").");
    // Leaves the switch for the return below it, which also gives the function a result on every
    // path.
    case ManifestError::Kind::Unsupported: break;
  }
  return DocRuntimeError{DocErrorCode::Unsupported, "Für dieses System gibt es keine Laufzeit (" + error.text + ")."};
}

std::expected<Fetched, DocRuntimeError> fetch(const download::Client& client, Component component, Channel channel,
                                              const download::CancelFlag& cancel) {
  return fetch_for_version(client, component, channel, cancel, app_config::build_package_info().version.to_string());
}

std::expected<Fetched, DocRuntimeError> fetch_for_version(const download::Client& client, Component component,
                                                          Channel channel, const download::CancelFlag& cancel,
                                                          std::string_view app_version) {
  const std::string address = client.base_url + std::string(channel_word(channel)) + "/" + word(component) + ".json";
  auto body = download::fetch_small(client, address, kMaxManifestBytes, cancel);
  if (!body) return std::unexpected(body.error());
  auto signature = download::fetch_small(client, address + ".minisig", kMaxSignatureBytes, cancel);
  if (!signature) return std::unexpected(signature.error());
  std::string text(signature->begin(), signature->end());
  if (!base::is_valid_utf8(text))
    return std::unexpected(DocRuntimeError{DocErrorCode::SignatureInvalid, "Die Manifest-Signatur ist kein Text."});
  // The signature covers the raw bytes, so it is checked on the body as downloaded, and no
  // manifest field is used before it holds.
  auto verified = proto::verify_manifest_with_key(*body, text, client.manifest_key);
  if (!verified) return std::unexpected(map_err(verified.error()));
  // A genuine signature does not say which component was asked for; a correctly signed manifest of
  // the other component would get this far.
  if (verified->component != component)
    return std::unexpected(
        incompatible("Das Manifest beschreibt " + word(verified->component) + " statt " + word(component) + "."));
  if (auto compatible = verified->check_compatible(app_version, kProtocols); !compatible)
    return std::unexpected(map_err(compatible.error()));
  // The version later becomes a folder name below the component folder, so it must be a plain name
  // before anyone builds a path from it.
  if (!is_valid_version_name(verified->version))
    return std::unexpected(incompatible("Die Versionsangabe im Manifest ist ungültig."));
  return Fetched{std::move(*verified), std::move(*body), std::move(text)};
}

std::expected<void, DocRuntimeError> check_not_older(const fs::path& root, Component component, Channel channel,
                                                     std::string_view version) {
  auto stored = base::read_file(root / version_file(component, channel), 4096);
  if (!stored) return {};
  const std::string_view before = base::trim_ascii_space(*stored);
  // An equal version passes, so the installed one can be installed again. With 1.4.0 stored, 1.4.0
  // and 1.5.0 pass and 1.3.9 is refused.
  if (before.empty() || proto::version_at_least(version, before)) return {};
  return std::unexpected(incompatible("Das Manifest nennt Version " + std::string(version) +
                                      ", installiert war schon " + std::string(before) +
                                      ". Eine ältere Version wird nicht installiert."));
}

std::expected<void, DocRuntimeError> validate_platform(Component component, const PlatformEntry& platform) {
  if (platform.files.empty()) return std::unexpected(incompatible("Das Manifest enthält keine Dateien."));
  const proto::FileKind wanted = component == Component::Vm ? proto::FileKind::Raw : proto::FileKind::Tar;
  std::set<std::string> outputs;
  for (const auto& f : platform.files) {
    const std::string output = f.output_name();
    // The insert stands last, so only entries that passed the other tests enter the set. It fails
    // when two entries share an output name, where one unpacked file would overwrite the other.
    if (!is_valid_version_name(f.name) || !is_safe_relative_path(f.url) || !is_digest(f.sha256) ||
        !is_digest(f.raw_sha256) || !outputs.insert(output).second)
      return std::unexpected(incompatible("Ungültiger Dateieintrag " + f.name + " im Manifest."));
    if (f.kind != wanted) return std::unexpected(incompatible("Unerwartete Dateiart für " + f.name + " im Manifest."));
  }
  if (component == Component::Vm) {
    if (!platform.kernel_cmdline || base::trim_ascii_space(*platform.kernel_cmdline).empty())
      return std::unexpected(incompatible("Das Manifest nennt keine Kernel-Befehlszeile."));
    // Looked up by output name, the name after unpacking, not by the name of the download.
    for (const char* needed : {"rootfs.img", "kernel", "initrd"})
      if (!outputs.contains(needed))
        return std::unexpected(incompatible("Im Manifest fehlt " + std::string(needed) + "."));
  } else if (!platform.entry || !is_safe_relative_path(*platform.entry)) {
    return std::unexpected(incompatible("Das Manifest nennt keinen Python-Einstiegspunkt."));
  }
  return {};
}

bool is_safe_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  // These characters change how a URL is read: "%2e%2e" would pass the component test below yet
  // decode to "..", and "?" or "#" would end the path early.
  if (text.find_first_of("#%:?\\") != std::string_view::npos) return false;
  bool first = true;
  std::size_t at = 0;
  // Whole components are compared: "a/../b" fails at its second part, while "a/..b" passes. With
  // "a/" the loop runs once more at the end of the text, sees an empty part and stops.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
    at = end + 1;
  }
  return true;
}

// The manifest and signature names carry no channel, so an install from either channel replaces
// them; just the version record is kept per channel. The body is written as received, since a
// re-serialized one would no longer match its signature.
void store(const fs::path& root, Component component, Channel channel, const Fetched& fetched) {
  // Each write on its own: a failed one does not keep the next from being made.
  const std::string base = word(component) + ".manifest.json";
  (void)base::write_file_atomically(
      root / base, std::string_view(reinterpret_cast<const char*>(fetched.body.data()), fetched.body.size()));
  (void)base::write_file_atomically(root / (base + ".minisig"), fetched.signature);
  (void)base::write_file_atomically(root / version_file(component, channel), fetched.manifest.version);
}

std::optional<std::string> stored_sources_url(const fs::path& root, Component component, std::string_view version) {
  const std::string base = word(component) + ".manifest.json";
  auto body = base::read_file(root / base, kMaxManifestBytes);
  auto signature = base::read_file(root / (base + ".minisig"), kMaxSignatureBytes);
  if (!body || !signature) return std::nullopt;
  auto store = download::client();
  if (!store) return std::nullopt;
  // Verified anew with the current key, because the files may have changed on disk since the
  // install. A body and signature from different installs fail here too, and give no page.
  auto verified = proto::verify_manifest_with_key(
      std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()), *signature, store->manifest_key);
  if (!verified || verified->component != component || verified->version != version || !verified->sources)
    return std::nullopt;
  const std::string& sources = *verified->sources;
  const std::string prefix = word(component) + "/" + std::string(version) + "/";
  // The prefix ties the page to this component and version, but does not suffice alone:
  // "{component}/1.2.0/../x.html" begins correctly and is stopped by the path check.
  if (!sources.starts_with(prefix) || sources.size() < 5 || !is_safe_relative_path(sources) ||
      !sources.ends_with(".html"))
    return std::nullopt;
  return store->base_url + sources;
}

}  // namespace doc_runtime::install::manifest
