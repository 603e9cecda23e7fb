/*
 * Installs the pinned Vizari CLI into the app's data folder, reports its state, and hands out a
 * program whose SHA-256 matches the manifest. The manifest is parsed once and gives the version,
 * size and digest that decide the folder, the URL and the checks. ensure_installed downloads under
 * a process-wide lock, verifies the bytes before they get their final name, and writes a marker
 * last. current_status relies on that marker plus the file size, while resolve_cli hashes the
 * program and remembers the file's identity to skip the next hash. In a developer build an
 * environment variable can replace the installed program altogether.
 */
#include "agent_cli/vizari_cli_install.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "agent_cli/internal/vizari_cli_version.h"
#include "app_config/settings.h"
#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/hex.h"
#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/log.h"
#include "base/read_prefix.h"
#include "base/sha256.h"
#include "base/test_switch_file.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/json_index.h"
#include "framework/plugins/http_client.h"
#include "framework/plugins/minisign.h"

#ifndef AMBREL_DEVELOPER_BUILD
#error "AMBREL_DEVELOPER_BUILD must be defined (0 or 1) by the build"
#endif

namespace agent_cli {
namespace {

namespace fs = std::filesystem;
namespace net = framework::net;
using nlohmann::ordered_json;

constexpr bool kDeveloperBuild = AMBREL_DEVELOPER_BUILD != 0;

constexpr std::string_view kInstallFailed = "vizari_cli_install_failed";
constexpr std::string_view kNotInstalled = "vizari_cli_not_installed";
constexpr std::string_view kUnsupportedPlatform = "vizari_cli_unsupported_platform";
constexpr std::string_view kOverrideVariable = "ZORV_VIZARI_CLI_PATH";

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kStallLimit = std::chrono::seconds(1800);
constexpr std::size_t kDigestReadSize = 1024 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

#if defined(__x86_64__)
constexpr std::string_view kPlatform = "linux-x64";
constexpr std::string_view kArchText = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatform = "linux-arm64";
constexpr std::string_view kArchText = "aarch64";
#else
#error "no platform name for this architecture"
#endif
constexpr std::string_view kOsText = "linux";

// parse_pin refuses a manifest that names a platform outside this list. A new kPlatform value has
// to be added here too, or no manifest could carry an entry for it.
constexpr std::string_view kPlatformNames[] = {"linux-x64",   "win32-x64",    "darwin-x64",     "linux-arm64",
                                               "win32-arm64", "darwin-arm64", "linux-x64-musl", "linux-arm64-musl"};

std::string coded(std::string_view code, std::string_view text) { return fmt::format("{}: {}", code, text); }
std::string install_failed(std::string_view detail) {
  return fmt::format("{}: Die Vizari-CLI konnte nicht eingerichtet werden ({}).", kInstallFailed, detail);
}
std::string errno_text(int e) { return base::IoError::from_errno(e).text(); }
// Linux paths are arbitrary bytes, and nlohmann's dump throws on invalid UTF-8, so a path is made
// valid before it goes into a status.
std::string path_text(const fs::path& p) { return base::utf8_lossy(p.string()); }

// A variable set to the empty string counts as unset.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A developer build's variable, else nothing.
std::optional<std::string> developer_env(const char* name) {
  if constexpr (!kDeveloperBuild) return std::nullopt;
  return env_value(name);
}

// A file named by a developer variable: it must belong to this user and be writable by no one else.
// Certificate bundles and key files are far smaller than this.
constexpr std::size_t kDeveloperFileCap = 1u << 20;

// ---- the manifest ----------------------------------------------------------------------------

base::Result<PinnedBinary> read_binary(const nlohmann::json& v) {
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct PinnedBinary"));
  PinnedBinary b;
  // Both keys are looked for before at() is called, because at() throws on an absent key while
  // this code reports through Result.
  if (!v.contains("sha256")) return base::fail(base::missing_field("sha256"));
  if (!v.contains("size")) return base::fail(base::missing_field("size"));
  ASSIGN_OR_RETURN(b.sha256, base::to_string(v.at("sha256")));
  ASSIGN_OR_RETURN(b.size, base::to_u64(v.at("size")));
  return b;
}

base::Result<Pin> read_pin(std::string_view text) {
  framework::JsonScanOptions options;
  options.duplicate_keys = framework::DuplicateKeys::Refuse;
  // The scan runs first because nlohmann's parser keeps the last of two equal keys without
  // complaint; a manifest with two "size" entries in one object is refused here instead of using
  // the second.
  if (auto scan = framework::JsonIndex::scan(text, options); !scan) return base::fail(scan.error().reason);
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return base::fail("expected a JSON value");
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct Pin"));
  for (const char* key : {"version", "protocolCheckedWith", "platforms"})
    if (!v.contains(key)) return base::fail(base::missing_field(key));
  Pin pin;
  ASSIGN_OR_RETURN(pin.version, base::to_string(v.at("version")));
  ASSIGN_OR_RETURN(pin.protocol_checked_with, base::to_string(v.at("protocolCheckedWith")));
  const auto& platforms = v.at("platforms");
  if (!platforms.is_object()) return base::fail(base::invalid_type(platforms, "a map"));
  for (const auto& [name, entry] : platforms.items()) {
    ASSIGN_OR_RETURN(auto binary, read_binary(entry));
    pin.platforms.emplace(name, std::move(binary));
  }
  return pin;
}

// The version becomes a folder name and a URL segment, so only digit groups joined by single dots
// pass, which rules out slashes and "..". For "2.1" the loop checks "2", then "1", finds no
// further dot and accepts; "2." leaves an empty last group and is refused.
bool is_dotted_version(std::string_view v) {
  if (v.empty()) return false;
  for (;;) {
    const auto dot = v.find('.');
    const auto group = v.substr(0, dot);
    if (group.empty() || group.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (dot == std::string_view::npos) return true;
    v.remove_prefix(dot + 1);
  }
}

bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// In a developer build the variable holds the manifest JSON itself, not a path to it.
std::string pin_text() {
  if (auto text = developer_env("ZORV_VIZARI_CLI_PIN")) return *text;
  return std::string(app_config::settings::kVizariCliPin);
}

// Parsed once per process; a bad manifest gives every later operation the same text.
const base::Result<Pin>& the_pin() {
  // A function-local static is initialised by one thread while others wait, so no lock is needed.
  // A change to the developer variable after the first call has no effect.
  static const base::Result<Pin> pin = parse_pin(pin_text());
  return pin;
}

base::Result<Pin> pin_or_error() {
  const auto& pin = the_pin();
  if (!pin) return base::fail(coded(kInstallFailed, pin.error()));
  return *pin;
}

// parse_pin accepts a manifest without an entry for this platform, so that gap shows up here, with
// its own error code.
base::Result<PinnedBinary> pinned_binary(const Pin& pin) {
  auto it = pin.platforms.find(std::string(kPlatform));
  if (it == pin.platforms.end())
    return base::fail(fmt::format("{}: Für dieses System ({} {}) gibt es keine geprüfte Vizari-CLI.",
                                  kUnsupportedPlatform, kOsText, kArchText));
  return it->second;
}

// ---- the files on disk -----------------------------------------------------------------------

struct Layout {
  fs::path root, install_dir, program, marker;
};

base::Result<Layout> layout(const framework::App& app, const std::string& version, const PinnedBinary& binary) {
  const auto& data = app.paths().data_dir;
  if (data.empty()) return base::fail(fmt::format("{}: Der App-Datenordner ist nicht verfügbar.", kInstallFailed));
  Layout l;
  l.root = data / "vizari-code";
  // The digest is part of the path, so a new digest under an unchanged version gets its own
  // folder.
  l.install_dir = l.root / version / binary.short_hash();
  l.program = l.install_dir / "vizari";
  l.marker = l.install_dir / ".verified";
  return l;
}

// Holds digest and size, so a marker written for other pinned values does not match. is_installed
// compares it byte for byte; a change to this format makes existing installs count as missing.
std::string marker_text(const PinnedBinary& b) { return fmt::format("{}\n{}\n", b.sha256, b.size); }

// A cheap test without hashing: the marker must match exactly and the program must be a regular
// file of the pinned size. Changed contents of the same size pass here and are left to the digest
// in resolve_cli.
bool is_installed(const Layout& l, const PinnedBinary& b) {
  base::UniqueFd fd(::open(l.marker.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  const std::string want = marker_text(b);
  // One byte more than the marker shows a longer file.
  if (base::read_prefix(fd.get(), want.size() + 1) != want) return false;
  struct stat st {};
  return ::stat(l.program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == b.size;
}

// ---- the override ----------------------------------------------------------------------------

std::optional<fs::path> override_program() {
  if constexpr (kDeveloperBuild) {
    if (auto v = env_value(kOverrideVariable.data())) return fs::path(*v);
    return std::nullopt;
  } else {
    static std::once_flag logged;
    // call_once keeps repeated status queries from logging the same line each time.
    if (env_value(kOverrideVariable.data())) {
      std::call_once(logged, [] {
        base::log("vizari_cli_install",
                  fmt::format("{} gilt nur in Entwickler-Builds und wird ignoriert.", kOverrideVariable));
      });
    }
    return std::nullopt;
  }
}

CliInstallStatus error_status(std::string pinned_version, std::string error,
                              std::optional<std::string> path = std::nullopt) {
  return {InstallState::Error, std::nullopt, std::move(pinned_version), std::move(path), std::move(error)};
}

// ---- the download ----------------------------------------------------------------------------

struct Settings {
  std::string base_url;
  std::optional<std::string> ca_file;
  // The public-key file text; empty when no release signature is checked.
  std::string pubkey_file;
  std::optional<std::string> config_error;  // a developer file that cannot be used
};

// Developer variables replace the built-in values one by one. An unusable file sets config_error
// rather than falling back, and ensure_installed stops on it before sending a request. If both
// files are unusable, the key message replaces the CA one.
Settings download_settings() {
  Settings s;
  s.base_url = developer_env("ZORV_VIZARI_CLI_RELEASE_URL")
                   .value_or(std::string(app_config::settings::kVizariCliReleaseBaseUrl));
  s.pubkey_file = std::string(app_config::settings::kVizariCliReleasePubkeyFile);
  if (auto ca = developer_env("ZORV_VIZARI_CLI_CA_FILE")) {
    if (auto ok = base::read_test_switch_file(ca->c_str(), kDeveloperFileCap); !ok)
      s.config_error = "CA-Datei: " + ok.error();
    else
      s.ca_file = *ca;
  }
  if (auto key = developer_env("ZORV_VIZARI_CLI_PUBKEY_FILE")) {
    if (auto text = base::read_test_switch_file(key->c_str(), kDeveloperFileCap); !text)
      s.config_error = "Schlüssel: " + text.error();
    else
      s.pubkey_file = *text;
  }
  return s;
}

// Shared by the program and its signature, so both use HTTPS and the same CA file. No total time
// is set here; check_signature adds one for its own request.
net::Request download_request(const Settings& s, std::string url) {
  net::Request r;
  r.url = std::move(url);
  r.protocols = net::Protocols::HttpsOnly;
  r.connect_timeout = kConnectTimeout;
  r.stall_limit = kStallLimit;
  r.ca_file = s.ca_file;
  return r;
}

void emit_progress(framework::App& app, std::uint64_t received, std::uint64_t total) {
  ordered_json j;
  j["received"] = received;
  j["total"] = total;
  app.emit("vizari-cli-install-progress", j.dump());
}

// An empty string means the bytes match. The size comes first, so a short download is reported by
// its byte counts and not as a digest mismatch.
std::string verify_digest(std::uint64_t received, std::string_view digest_hex, const PinnedBinary& b) {
  if (received != b.size) return fmt::format("Größe {} statt {} Bytes", received, b.size);
  if (base::ascii_lower(digest_hex) != base::ascii_lower(b.sha256))
    return "Prüfsumme stimmt nicht mit der geprüften Version überein";
  return {};
}

struct Downloaded {
  base::AtomicFileStream part;                          // the verified bytes, flushed, not yet in place
  std::optional<std::array<std::uint8_t, 64>> prehash;  // when a release key is configured
};

// The program streamed into a temporary in `root_fd` named `part_prefix`<random>.part, so a
// leftover of a crash is found again by its suffix.
base::Result<Downloaded> download_to(framework::App& app, const Settings& s, const std::string& url,
                                     const PinnedBinary& binary, int root_fd, const std::string& part_prefix,
                                     bool want_prehash) {
  // Stays empty until accept has approved the response head, so an HTTP error or a wrong announced
  // length creates no file. The sink and the sync below dereference it and rely on accept having
  // run.
  std::optional<base::AtomicFileStream> file;
  auto accept = [&](const net::ResponseHead& head) -> base::Status {
    if (head.status < 200 || head.status > 299) return base::fail(fmt::format("HTTP {}", head.status));
    // A response without a length is let through; the running count in the sink and verify_digest
    // cover it.
    if (head.content_length && *head.content_length != binary.size)
      return base::fail(fmt::format("Größe {} statt {} Bytes", *head.content_length, binary.size));
    base::AtomicFileOptions options;
    options.mode = 0755;
    options.durability = base::Durability::Sync;
    options.temp_prefix = part_prefix;
    options.temp_suffix = ".part";
    auto opened = base::AtomicFileStream::open(root_fd, options);
    if (!opened) return base::fail("Datei: " + opened.error().error.text());
    file.emplace(*std::move(opened));
    return {};
  };

  base::Sha256 digest;
  std::optional<framework::minisign::Prehash> prehash;
  // Fed from the same pieces as the SHA-256, so a prehashed signature can be checked without
  // reading the file again.
  if (want_prehash) prehash.emplace();
  std::uint64_t received = 0;
  std::optional<std::chrono::steady_clock::time_point> last_event;
  auto sink = [&](std::span<const std::uint8_t> piece) -> base::Status {
    received += piece.size();
    // Checked before writing, so the file cannot grow past the pinned size: with 1000 bytes
    // pinned, pieces of 600 and 500 stop at 1100 with only 600 written.
    if (received > binary.size) return base::fail("mehr Daten als erwartet");
    digest.update(piece);
    if (prehash) prehash->update(piece);
    if (auto w = file->write({reinterpret_cast<const char*>(piece.data()), piece.size()}); !w)
      return base::fail("Schreiben: " + w.error().error.text());
    const auto now = base::clock().steady_now();
    // The first piece reports at once; later ones report only when 250 ms have passed since the
    // last event.
    if (!last_event || now - *last_event >= kProgressInterval) {
      emit_progress(app, received, binary.size);
      last_event = now;
    }
    return {};
  };
  if (auto got = net::fetch_into_steps(download_request(s, url), accept, sink); !got) {
    auto& failure = got.error();
    switch (failure.step) {
      case net::FetchStep::Start: return base::fail("HTTP-Client: " + failure.text);
      case net::FetchStep::Head: return base::fail("Download: " + failure.text);
      case net::FetchStep::Body: return base::fail("Download abgebrochen: " + failure.text);
      case net::FetchStep::Caller: return base::fail(std::move(failure.text));
    }
  }
  if (auto synced = file->sync(); !synced) return base::fail("Schreiben: " + synced.error().error.text());
  // The last pieces may have fallen inside the interval, so the final count is sent here.
  emit_progress(app, received, binary.size);
  if (auto bad = verify_digest(received, base::hex_lower(digest.finish()), binary); !bad.empty())
    return base::fail(bad);
  // The stream moves out with its descriptor open, because check_signature and fchmod still need
  // it. The failure returns above drop it uncommitted.
  Downloaded d{std::move(*file), std::nullopt};
  if (prehash) d.prehash = prehash->finish();
  return d;
}

// The detached release signature of the downloaded file.
base::Status check_signature(const Settings& s, const std::string& url, const Downloaded& d) {
  namespace ms = framework::minisign;
  ASSIGN_OR_RETURN(auto key, ms::parse_public_key(s.pubkey_file));
  auto request = download_request(s, url + ".minisig");
  request.timeout = std::chrono::seconds(60);
  auto response = net::fetch_blocking(std::move(request));
  if (!response) return base::fail(response.error());
  if (response->head.status < 200 || response->head.status > 299)
    return base::fail(fmt::format("HTTP {}", response->head.status));
  ASSIGN_OR_RETURN(auto signature,
                   ms::parse_signature({reinterpret_cast<const char*>(response->body.data()), response->body.size()}));
  // The prehash is set because download_and_place uses one flag, signed_release, both to request
  // it and to decide on this call. Another caller has to keep that pairing, or this dereferences
  // an empty optional.
  if (signature.prehashed) return ms::verify_prehashed(key, signature, *d.prehash);
  // A legacy signature covers the bytes themselves: mapped, never read into memory.
  const int fd = d.part.fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::IoError::last().text());
  // mmap rejects a length of zero, so an empty file is verified without a mapping.
  if (st.st_size == 0) return ms::verify(key, signature, {});
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return base::fail(base::IoError::last().text());
  auto status =
      ms::verify(key, signature, {static_cast<const std::uint8_t*>(map), static_cast<std::size_t>(st.st_size)});
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  return status;
}

// Called under the install lock, so no download of this process owns a part file at that time.
// Errors are ignored: a leftover that stays costs space but does not stop the install.
void remove_stale_parts(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (base::is_valid_utf8(name) && name.ends_with(".part") && fs::is_regular_file(it->path(), type_ec)) {
      std::error_code rm_ec;
      fs::remove(it->path(), rm_ec);
    }
  }
}

// Sweeps two levels: folders of other versions in root, and everything beside the current digest
// in this version's folder. Plain files directly in root stay. With 2.1.0/aaaa current, 2.0.9 and
// 2.1.0/bbbb go.
void remove_other_installs(const Layout& l) {
  const fs::path version_dir = l.install_dir.parent_path();
  // Paths are collected first and removed afterwards, so the iterators do not walk a directory
  // that is being changed.
  std::vector<fs::path> queued;
  std::error_code ec;
  for (fs::directory_iterator it(l.root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (fs::is_directory(it->path(), type_ec) && it->path() != version_dir) queued.push_back(it->path());
  }
  for (fs::directory_iterator it(version_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != l.install_dir) queued.push_back(it->path());
  }
  for (const auto& p : queued) {
    std::error_code rm_ec;
    fs::remove_all(p, rm_ec);
  }
}

// Downloads the program into a part file, checks its signature when the release is signed, and puts it
// in place with its marker beside it; a part file left by a failure is removed on the way out.
base::Status download_and_place(framework::App& app, const Settings& s, const Layout& l, const std::string& url,
                                const PinnedBinary& binary, const std::string& part_prefix) {
  // An empty key text turns off both the prehash and the signature check; the manifest's size and
  // digest are then the only test of the bytes.
  const bool signed_release = !s.pubkey_file.empty();
  base::UniqueFd root(::open(l.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return base::fail("Datei: " + base::IoError::last().text());
  ASSIGN_OR_RETURN(auto downloaded, download_to(app, s, url, binary, root.get(), part_prefix, signed_release));
  // A mode given when a file is created is reduced by the umask, while fchmod's is not. Setting it
  // on the part file means the program already has its execute bits when it gets its final name.
  if (::fchmod(downloaded.part.fd(), 0755) != 0) return base::fail("Rechte: " + base::IoError::last().text());
  if (signed_release) {
    if (auto st = check_signature(s, url, downloaded); !st)
      return base::fail("Signatur von Zirurudez nicht bestätigt: " + st.error());
  }
  std::error_code ec;
  // Comes after the signature check, so a failed download leaves an existing folder as it was. The
  // old marker goes with the folder and cannot vouch for a half-finished replacement.
  fs::remove_all(l.install_dir, ec);
  if (fs::create_directories(l.install_dir, ec); ec) return base::fail("Ordner: " + errno_text(ec.value()));
  base::UniqueFd install_dir(::open(l.install_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!install_dir) return base::fail("Ablage: " + base::IoError::last().text());
  if (auto placed = downloaded.part.commit(install_dir.get(), l.program.filename().native()); !placed)
    return base::fail("Ablage: " + placed.error().error.text());
  // The marker follows the program: a crash between the two leaves no marker, and is_installed
  // then reports the program as not installed.
  base::AtomicFileOptions marker;
  marker.mode = std::nullopt;
  marker.durability = base::Durability::Sync;
  if (auto written =
          base::write_file_atomically(install_dir.get(), l.marker.filename().native(), marker_text(binary), marker);
      !written)
    return base::fail("Marker: " + written.error().error.text());
  return {};
}

// Serialises installs; guards no data. Process-wide: two applications over one data folder
// install into the same place; over two it only makes them take turns.
std::mutex& install_lock() {
  static std::mutex lock;
  return lock;
}

// ---- verified binaries -----------------------------------------------------------------------

// What must be unchanged for a file whose digest matched to count as verified again. ctime and
// device catch a rewrite in place that put the modification time back.
struct FileIdentity {
  timespec mtime{}, ctime{};
  std::uint64_t size = 0;
  ino_t inode = 0;
  dev_t device = 0;

  static FileIdentity of(const struct stat& st) {
    // Aggregate initialisation goes by position, so this list has to follow the order in which the
    // fields are declared.
    return {st.st_mtim, st.st_ctim, static_cast<std::uint64_t>(st.st_size), st.st_ino, st.st_dev};
  }
  bool operator==(const FileIdentity& o) const {
    return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec && size == o.size && inode == o.inode && device == o.device;
  }
};

// Process-wide: facts about files on disk, each valid while the file's identity is unchanged.
base::Guarded<std::map<fs::path, FileIdentity>>& verified_binaries() {
  static base::Guarded<std::map<fs::path, FileIdentity>> verified;
  return verified;
}

// The SHA-256 of the whole file read through `fd` from its start; nothing on a read error.
std::optional<std::string> digest_of(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::uint8_t> buffer(kDigestReadSize);
  base::Sha256 digest;
  off_t at = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so the one resolve_cli hands out still
    // stands at the start of the file. A short read is fine, since the offset advances by what
    // arrived; after a signal the same offset is read again.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.update({buffer.data(), static_cast<std::size_t>(n)});
    at += n;
  }
  return base::hex_lower(digest.finish());
}

}  // namespace

std::string_view platform_name() { return kPlatform; }

// read_pin checks shape and types, this function the values. It covers every listed platform and
// not just the running one, so an unusable entry shows up on each machine that reads the manifest.
base::Result<Pin> parse_pin(std::string_view text) {
  auto pin = read_pin(text);
  if (!pin) return base::fail("Pin unlesbar: " + pin.error());
  if (!is_dotted_version(pin->version)) return base::fail("Pin-Version unbrauchbar: " + pin->version);
  for (const auto& [name, binary] : pin->platforms) {
    if (std::find(std::begin(kPlatformNames), std::end(kPlatformNames), name) == std::end(kPlatformNames))
      return base::fail("Pin nennt eine unbekannte Plattform: " + name);
    if (!is_lower_hex64(binary.sha256) || binary.size == 0)
      return base::fail(fmt::format("Pin für {} unbrauchbar", name));
  }
  return pin;
}

std::string to_json(const CliInstallStatus& s) {
  static constexpr std::string_view kStates[] = {"ready", "missing", "override", "error"};
  ordered_json j;
  // Indexed by the enum's value, so the order of kStates has to follow InstallState; a new state
  // without an entry here would read past the array.
  j["state"] = kStates[static_cast<int>(s.state)];
  j["version"] = s.version ? ordered_json(*s.version) : ordered_json(nullptr);
  j["pinnedVersion"] = s.pinned_version;
  if (s.path) j["path"] = *s.path;
  if (s.error) j["error"] = *s.error;
  return j.dump();
}

// The outer version is null unless the state is Ready or Override, and the whole status is
// embedded as an object, not as a string.
std::string probe_json(const CliInstallStatus& s) {
  const bool has_version = s.state == InstallState::Ready || s.state == InstallState::Override;
  return fmt::format("{{\"version\":{},\"install\":{}}}",
                     has_version && s.version ? ordered_json(*s.version).dump() : "null", to_json(s));
}

// Problems come back as a status with state Error, not as a failed Result. The override is looked
// at before platform and folder, so it works even where the manifest has no entry for this system;
// a readable manifest is still required, since pinned_version is filled from it.
CliInstallStatus current_status(const framework::App& app) {
  const auto& pin = the_pin();
  if (!pin) return error_status("", coded(kInstallFailed, pin.error()));
  if (auto program = override_program()) {
    auto checked = agent_cli::check_cli_at(*program);
    if (!checked) return error_status(pin->version, checked.error(), path_text(*program));
    return {InstallState::Override, checked->version.text(), pin->version, path_text(*program), std::nullopt};
  }
  auto binary = pinned_binary(*pin);
  if (!binary) return error_status(pin->version, binary.error());
  auto l = layout(app, pin->version, *binary);
  if (!l) return error_status(pin->version, l.error());
  if (is_installed(*l, *binary))
    return {InstallState::Ready, pin->version, pin->version, path_text(l->program), std::nullopt};
  return {InstallState::Missing, std::nullopt, pin->version, std::nullopt, std::nullopt};
}

base::Result<CliInstallStatus> ensure_installed(framework::App& app) {
  // Error and Override return here too, as a successful Result, so a caller has to look at the
  // state and not only for a failure. This first check takes no install lock, so a finished
  // install does not wait behind a download.
  if (auto status = current_status(app); status.state != InstallState::Missing) return status;
  std::lock_guard lock(install_lock());
  // Asked again under the lock: a caller that waited out another's download finds Ready and
  // returns instead of downloading once more.
  if (auto status = current_status(app); status.state != InstallState::Missing) return status;

  ASSIGN_OR_RETURN(auto pin, pin_or_error());
  ASSIGN_OR_RETURN(auto binary, pinned_binary(pin));
  ASSIGN_OR_RETURN(auto l, layout(app, pin.version, binary));
  std::error_code ec;
  if (fs::create_directories(l.root, ec); ec) return base::fail(install_failed("Ordner: " + errno_text(ec.value())));
  remove_stale_parts(l.root);

  const Settings s = download_settings();
  if (s.config_error) return base::fail(install_failed(*s.config_error));
  const std::string part_prefix = fmt::format("{}-{}-", pin.version, binary.short_hash());
  // The base URL has to come without a trailing slash. Version 2.1.0 on x86_64 gives the base
  // followed by /2.1.0/linux-x64/vizari.
  const std::string url = fmt::format("{}/{}/{}/vizari", s.base_url, pin.version, kPlatform);
  if (auto st = download_and_place(app, s, l, url, binary, part_prefix); !st)
    return base::fail(install_failed(st.error()));
  // Other versions go only once the new one is in place, so a failed download leaves them on disk.
  remove_other_installs(l);
  // Read from disk again, so success rests on the same test that later calls apply.
  auto status = current_status(app);
  if (status.state == InstallState::Ready) return status;
  return base::fail(install_failed("Die Installation ist danach nicht auffindbar."));
}

// Does not install: without a finished install it fails, and the caller has to run
// ensure_installed. An override goes through check_cli_at instead of the digest, and its result
// carries no descriptor.
base::Result<ResolvedCli> resolve_cli(const framework::App& app) {
  if (auto program = override_program()) {
    ASSIGN_OR_RETURN(auto checked, agent_cli::check_cli_at(*program));
    return ResolvedCli{checked.path, checked.version.text(), {}};
  }
  ASSIGN_OR_RETURN(auto pin, pin_or_error());
  ASSIGN_OR_RETURN(auto binary, pinned_binary(pin));
  ASSIGN_OR_RETURN(auto l, layout(app, pin.version, binary));
  if (!is_installed(l, binary))
    return base::fail(
        fmt::format("{}: Die Vizari-CLI {} ist auf diesem Gerät noch nicht eingerichtet.", kNotInstalled, pin.version));

  // The lock is held through the hash, so callers arriving together wait and then find the
  // identity stored instead of each hashing the file.
  return verified_binaries().with_lock([&](std::map<fs::path, FileIdentity>& verified) -> base::Result<ResolvedCli> {
    // The digest is taken from the descriptor that is handed out and started.
    base::UniqueFd fd(::open(l.program.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    const bool have_identity = fd && ::fstat(fd.get(), &st) == 0;
    if (have_identity) {
      auto it = verified.find(l.program);
      // Same identity as at the last match, so the hash is skipped. It is taken from the open
      // descriptor and not the path, and so describes the very file that is handed out.
      if (it != verified.end() && it->second == FileIdentity::of(st))
        return ResolvedCli{l.program, pin.version, std::move(fd)};
    }
    std::optional<std::string> digest;
    if (fd) digest = digest_of(fd.get());
    if (digest && base::ascii_lower(*digest) == base::ascii_lower(binary.sha256)) {
      // The identity was taken before hashing, so a write during the read changes the ctime, the
      // stored value no longer fits, and the next call hashes again.
      if (have_identity) verified.insert_or_assign(l.program, FileIdentity::of(st));
      return ResolvedCli{l.program, pin.version, std::move(fd)};
    }
    // Also reached when the program could not be opened or read, as the digest is then empty. With
    // the marker gone, current_status reports Missing and the next ensure_installed downloads
    // again.
    verified.erase(l.program);
    std::error_code ec;
    fs::remove(l.marker, ec);
    base::log("vizari_cli_install",
              fmt::format("Prüfsumme von {} stimmt nicht mit dem Pin überein, Marker entfernt", path_text(l.program)));
    return base::fail(
        fmt::format("{}: Die eingerichtete Vizari-CLI stimmt nicht mehr mit der geprüften Version überein und muss neu "
                    "eingerichtet werden.",
                    kNotInstalled));
  });
}

}  // namespace agent_cli
