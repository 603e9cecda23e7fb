#pragma once
// The updater: checks the update endpoint of the configuration, downloads an offered package over
// HTTPS only and verifies its minisign signature against the configured key before anyone gets the
// bytes, and hands verified bytes to the installer the update subsystem registers.
//
// Plugin commands ("plugin:updater|…"):
//   check {headers?, timeout?} → null (204, or nothing newer than the running version) or
//     {rid, version, url, signature, headers, notes}; headers {name: value} are sent with the check
//     and again with the download; timeout in ms for each request.
//   download {rid, onEvent?} → null once the package is in and its signature verified; onEvent gets
//     {"event":"Started","data":{"contentLength":n|null}}, {"event":"Progress","data":{"chunkLength":n}}
//     and {"event":"Finished"}. The verified bytes stay with the rid.
//   install {rid} → null: hands the verified bytes of that rid to the installer.
//
// Thread-safety: an Updater is immutable; check and download block the calling thread (run them on
// the blocking pool). configure and set_installer may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "framework/plugins/http_client.h"
#include "framework/plugins/minisign.h"

namespace framework::updater {

// The "updater" entry of the configuration's plugin settings.
struct Settings {
  std::vector<std::string> endpoints;  // URL templates
  std::string pubkey;                  // Base64 of a minisign public-key file
};
[[nodiscard]] base::Result<Settings> settings_from_json(const nlohmann::json& entry);

struct Options {
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  net::Headers headers;
  std::optional<std::string> ca_file;  // CA certificates to trust instead of the system's
  // Every connection goes to 127.0.0.1 at this port (URL, Host and TLS name unchanged).
  std::optional<std::uint16_t> connect_to_loopback;
};

// The most a package download may bring, whatever the server announces; a manifest's "size" can
// only lower it.
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

struct Update {
  std::string current_version;
  std::string version;
  std::string url;
  std::string signature;              // Base64 of a minisign signature file
  std::optional<std::uint64_t> size;  // the package's length as the manifest gives it
  net::Headers headers;               // for the download
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::optional<std::chrono::milliseconds> download_timeout;
};

struct Progress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
};

class Updater {
 public:
  // Fails when no endpoint is an HTTPS URL or the key is not a minisign public key.
  [[nodiscard]] static base::Result<Updater> make(Settings settings, Options options);

  // The endpoint with {{target}}, {{arch}} and {{current_version}} filled in.
  const std::string& check_url() const { return check_url_; }
  // nullopt when the server offers nothing newer.
  [[nodiscard]] base::Result<std::optional<Update>> check() const;
  // The package's bytes, only once its signature verified.
  [[nodiscard]] base::Result<std::vector<std::uint8_t>> download(const Update& update,
                                                                 const Progress* progress = nullptr) const;
  // The package written to `fd` (a new, empty file) as it arrives and hashed on the way, so it is
  // never held whole; its length once the signature verified. On failure the file holds junk.
  [[nodiscard]] base::Result<std::uint64_t> download_to(const Update& update, int fd,
                                                        const Progress* progress = nullptr) const;
  [[nodiscard]] base::Status verify(std::span<const std::uint8_t> bytes, std::string_view signature_base64) const;

 private:
  Updater() = default;
  net::Request request(std::string url, net::Headers headers, std::optional<std::chrono::milliseconds> timeout) const;
  // The package's body into `sink`, after a 2xx head; its content length.
  base::Status fetch_package(const Update& update, const Progress* progress, net::Sink sink,
                             std::optional<std::uint64_t>* length) const;
  Options options_;
  std::string check_url_;
  minisign::PublicKey key_;
};

// Semantic versions (a leading "v" allowed): true when `offered` is newer than `current`.
[[nodiscard]] base::Result<bool> is_newer(std::string_view offered, std::string_view current);

// What replaces the installed application with verified bytes; until one is set, installing fails.
using Installer = std::function<base::Status(const Update&, std::span<const std::uint8_t>)>;
void set_installer(Installer installer);
[[nodiscard]] base::Status install(const Update& update, std::span<const std::uint8_t> verified_bytes);

// The plugin's settings (the configuration's "updater" entry, or none), the running version and
// the CA certificates its requests trust instead of the system's.
void configure(const nlohmann::json* entry, std::string current_version,
               std::optional<std::string> ca_file = std::nullopt);
void configure(Settings settings, std::string current_version, std::optional<std::string> ca_file);

}  // namespace framework::updater
