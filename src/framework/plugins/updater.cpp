/*
 * Finds, fetches and verifies application updates and exposes this as three plugin commands.
 * Updater::make turns settings into a check URL and a parsed key; check reads the manifest and
 * offers an Update when its version is newer. download and download_to share fetch_package, which
 * applies the HTTPS, status and size rules, and differ in keeping the bytes in memory or writing
 * them to a descriptor. One locked Config holds what configure and set_installer supply. The
 * commands build on each other: check creates the resource behind a rid, download stores verified
 * bytes in it, and install needs those bytes.
 */
#include "framework/plugins/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/url.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/internal/net_group.h"
#include "framework/plugins/internal/resources.h"

namespace framework::updater {
namespace {

// `from` must not be empty, or the loop would never end. The search resumes after the inserted
// text, so a value that itself contains `from` is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

// The placeholder in its plain and in its percent-encoded form (as the parsed template keeps it).
void fill(std::string& url, std::string_view name, std::string_view value) {
  replace_all(url, "{{" + std::string(name) + "}}", value);
  replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
}

// `name` must be given in lower case, since just the header's side is lowered before comparing.
bool has_header(const net::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::ascii_lower(h.first) == name) return true;
  }
  return false;
}

// Gives "404 Not Found", or plain "404" when the server sent no reason text.
std::string status_text(const net::ResponseHead& head) {
  return std::to_string(head.status) + (head.status_text.empty() ? "" : " " + head.status_text);
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // The dot-separated pre-release identifiers, "rc" and "1" for "1.2.0-rc.1"; empty means a full
  // release, which compare ranks higher.
  std::vector<std::string> pre;
};

// Takes exactly three numeric parts, with an optional "v", pre-release and build suffix. Anything
// malformed gives nullopt, so is_newer can report it instead of comparing a half-read version.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata does not affect precedence. It has to go before the search for '-', because
  // "1.0.0+a-b" would otherwise seem to have the pre-release "b".
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    auto piece = text.substr(0, dot);
    // "0" is a valid part, "01" and an empty one are not.
    if (piece.empty() || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    // Overflow of 64 bits shows in `ec`; stray characters, as in "3x", leave `end` short of the
    // piece's end.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    auto id = pre.substr(0, dot);
    // Refuses a leading dot or two dots in a row, as in "1.0.0-a..b".
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
  }
  return v;
}

bool numeric(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Semantic-version precedence: -1, 0, 1.
int compare(const Version& a, const Version& b) {
  // The first differing number decides, so 1.10.0 is above 1.9.5 without looking at the patch.
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers a release outranks its pre-releases: 1.2.0 is above 1.2.0-rc.1. Two
  // releases are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    bool nx = numeric(x), ny = numeric(y);
    // Numeric identifiers stay strings, so their length cannot overflow anything. Without leading
    // zeros the longer one is larger: "9" is below "10", which plain text order would reverse.
    if (nx && ny) return x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : (x < y ? -1 : 1);
    // A numeric identifier ranks below one with other characters: "1" is below "alpha".
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // When the shared identifiers are all equal, the longer list wins: "rc.1" is above "rc".
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

// Used directly on a package URL and also given to requests as their check_url. A URL that does
// not parse gets the same error as one with another scheme.
base::Status https_only(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed || parsed->scheme != "https") return base::fail("the updater only uses HTTPS: " + std::string(url));
  return {};
}

// A member of another type counts as absent, so "notes": 5 simply gives no notes, while a required
// member fails in the caller.
std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads two layouts: url and signature at the top level, or in an entry of "platforms". It checks
// the form only; check compares the version and tests the URL's scheme.
base::Result<Update> parse_manifest(std::string_view text, const Options& options) {
  // With exceptions turned off, broken JSON yields a discarded value that is no object, so the
  // next test covers both cases.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return base::fail("the update manifest is not a JSON object");
  auto version = string_member(doc, "version");
  if (!version) return base::fail("the update manifest has no version");
  Update u;
  u.current_version = options.current_version;
  u.version = version->starts_with('v') ? version->substr(1) : *version;
  u.notes = string_member(doc, "notes");
  u.date = string_member(doc, "pub_date");
  const nlohmann::json* package = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    // The defaults of Options give "linux-x86_64". Once "platforms" is present, a missing key is
    // an error and a top-level url is no fallback.
    const std::string key = options.target + "-" + options.arch;
    if (!platforms->is_object() || !platforms->contains(key))
      return base::fail("the update manifest offers no package for " + key);
    package = &(*platforms)[key];
    if (!package->is_object()) return base::fail("the update manifest offers no package for " + key);
  }
  auto url = string_member(*package, "url");
  auto signature = string_member(*package, "signature");
  if (!url || !signature) return base::fail("the update manifest names no package URL and signature");
  u.url = *url;
  u.signature = *signature;
  if (auto size = package->find("size"); size != package->end()) {
    // A negative number, a fraction, a string or null is refused rather than ignored, because
    // fetch_package uses this value as a limit.
    if (!size->is_number_unsigned()) return base::fail("the update manifest gives no byte count as the package size");
    u.size = size->get<std::uint64_t>();
  }
  // The headers of the check travel with the Update, so fetch_package sends them again.
  u.headers = options.headers;
  return u;
}

struct Config {
  // Has three states: empty before any configure call, an error when the entry was absent or bad,
  // or usable settings. plugin_updater tells them apart.
  std::optional<base::Result<Settings>> settings;
  std::string current_version;
  std::optional<std::string> ca_file;
  Installer installer;
};
// What configure and set_installer set.
base::Guarded<Config>& config() {
  // Built on first use, so configure and set_installer can come in either order.
  static base::Guarded<Config> c;
  return c;
}

}  // namespace

// Checks presence and types only. Whether the endpoint uses HTTPS and the key can be decoded is
// settled in Updater::make.
base::Result<Settings> settings_from_json(const nlohmann::json& entry) {
  if (!entry.is_object()) return base::fail("the updater settings are not an object");
  Settings s;
  auto endpoints = entry.find("endpoints");
  if (endpoints == entry.end() || !endpoints->is_array() || endpoints->empty())
    return base::fail("the updater settings name no endpoint");
  // Each entry must be a string, even though Updater::make uses just the first.
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return base::fail("an updater endpoint is not a string");
    s.endpoints.push_back(e.get<std::string>());
  }
  auto key = string_member(entry, "pubkey");
  if (!key || key->empty()) return base::fail("no updater public key configured");
  s.pubkey = *key;
  return s;
}

// An unreadable version on either side is an error, not "false", so a bad manifest is not mistaken
// for being up to date. Equal versions give false.
base::Result<bool> is_newer(std::string_view offered, std::string_view current) {
  auto a = parse_version(offered);
  if (!a) return base::fail("invalid version in the update manifest: " + std::string(offered));
  auto b = parse_version(current);
  if (!b) return base::fail("invalid running version: " + std::string(current));
  return compare(*a, *b) > 0;
}

// Does all checks of the settings here, without network traffic, so a bad endpoint or key fails
// before the first request.
base::Result<Updater> Updater::make(Settings settings, Options options) {
  if (settings.endpoints.empty()) return base::fail("the updater settings name no endpoint");
  // One endpoint is configured; more would be tried in turn, which nothing needs yet.
  ASSIGN_OR_RETURN(auto parsed, base::Url::parse(settings.endpoints.front()));
  if (parsed.scheme != "https") return base::fail("the update endpoint must use HTTPS: " + settings.endpoints.front());
  ASSIGN_OR_RETURN(auto key_file, minisign::decode_base64_file(settings.pubkey));
  ASSIGN_OR_RETURN(auto key, minisign::parse_public_key(key_file));
  Updater u;
  // Parsing may percent-encode the braces of the placeholders, which is why fill looks for both
  // spellings.
  u.check_url_ = parsed.href();
  fill(u.check_url_, "target", options.target);
  fill(u.check_url_, "arch", options.arch);
  fill(u.check_url_, "current_version", options.current_version);
  // Moved only now, since the fill calls above still read these options.
  u.options_ = std::move(options);
  u.key_ = key;
  return u;
}

// Common to the check and the download, so both get the same proxy, CA file and loopback setting,
// and both are held to HTTPS by the protocol choice and the URL check.
net::Request Updater::request(std::string url, net::Headers headers,
                              std::optional<std::chrono::milliseconds> timeout) const {
  net::Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.timeout = timeout;
  r.proxy = options_.proxy;
  r.ca_file = options_.ca_file;
  r.connect_to_loopback = options_.connect_to_loopback;
  r.protocols = net::Protocols::HttpsOnly;
  r.check_url = https_only;
  return r;
}

// An empty optional means there is nothing to install; failures of the request, the manifest or a
// version come back as errors.
base::Result<std::optional<Update>> Updater::check() const {
  auto headers = options_.headers;
  // Added only when the caller chose no Accept header, in any letter case.
  if (!has_header(headers, "accept")) headers.emplace_back("Accept", "application/json");
  ASSIGN_OR_RETURN(auto response, net::fetch_blocking(request(check_url_, std::move(headers), options_.timeout)));
  // Must come before the manifest is parsed: 204 is also a 2xx status but has no body to read.
  if (response.head.status == 204) return std::optional<Update>();
  if (response.head.status < 200 || response.head.status > 299)
    return base::fail("Update check failed with status: " + status_text(response.head));
  ASSIGN_OR_RETURN(auto update, parse_manifest(std::string_view(reinterpret_cast<const char*>(response.body.data()),
                                                                response.body.size()),
                                               options_));
  ASSIGN_OR_RETURN(bool newer, is_newer(update.version, options_.current_version));
  if (!newer) return std::optional<Update>();
  // Reports a non-HTTPS package at check time, before it is offered. fetch_package tests again, as
  // its Update may come from elsewhere.
  TRY(https_only(update.url));
  return std::optional<Update>(std::move(update));
}

// Streams the body into `sink` without keeping it and without checking the signature; that is left
// to the callers. `length` must not be null, and is set before the body arrives so that a sink can
// use it.
base::Status Updater::fetch_package(const Update& update, const Progress* progress, net::Sink sink,
                                    std::optional<std::uint64_t>* length) const {
  TRY(https_only(update.url));
  auto headers = update.headers;
  if (!has_header(headers, "accept")) headers.emplace_back("Accept", "application/octet-stream");
  // A server that sends more than it may is cut off there, not when the signature fails at the end.
  const std::uint64_t limit = std::min(update.size.value_or(kMaxPackageBytes), kMaxPackageBytes);
  // The limit is the smaller of the manifest's size and kMaxPackageBytes: a size of 5000 gives
  // 5000, one of 2 GiB gives 1 GiB. The message names the manifest only when its size is the
  // limit.
  auto too_large = [&] {
    return base::fail("the update package is larger than " + std::to_string(limit) + " bytes" +
                      (update.size && *update.size == limit ? ", the size the update manifest gives" : ""));
  };
  std::uint64_t received = 0;
  auto accept = [&](const net::ResponseHead& head) -> base::Status {
    if (head.status < 200 || head.status > 299)
      return base::fail("Download request failed with status: " + status_text(head));
    // An announced length over the limit ends the download before any body bytes are taken.
    if (head.content_length && *head.content_length > limit) return too_large();
    *length = head.content_length;
    if (progress && progress->started) progress->started(head.content_length);
    return {};
  };
  auto counted = [&](std::span<const std::uint8_t> bytes) -> base::Status {
    received += bytes.size();
    // The running total is needed because the announced length may be absent or too low. The chunk
    // that crosses the limit is refused before it reaches the sink.
    if (received > limit) return too_large();
    if (progress && progress->chunk) progress->chunk(bytes.size());
    return sink(bytes);
  };
  // A timeout set on the Update itself wins over the general one.
  auto timeout = update.download_timeout ? update.download_timeout : options_.timeout;
  TRY(net::fetch_into(request(update.url, std::move(headers), timeout), accept, counted));
  return {};
}

// Holds the whole package in memory and returns it only after verify succeeds; on failure the
// bytes are dropped.
base::Result<std::vector<std::uint8_t>> Updater::download(const Update& update, const Progress* progress) const {
  // Reserved up to this much by the announced length, which the server could overstate.
  constexpr std::uint64_t kReserveCap = 256u << 20;
  std::vector<std::uint8_t> body;
  std::optional<std::uint64_t> length;
  TRY(fetch_package(
      update, progress,
      [&](std::span<const std::uint8_t> bytes) -> base::Status {
        // True for the first chunk when a length was announced. An announced 900 MiB reserves 256
        // MiB, and the vector grows past that only as bytes really arrive.
        if (body.empty() && length) body.reserve(static_cast<std::size_t>(std::min(*length, kReserveCap)));
        body.insert(body.end(), bytes.begin(), bytes.end());
        return {};
      },
      &length));
  TRY(verify(body, update.signature));
  return body;
}

// `fd` must be readable as well as writable, since a legacy signature maps the file, and
// positioned at the start of an empty file. The caller keeps ownership: it is neither closed nor
// flushed here, and the contents must not be used after an error.
base::Result<std::uint64_t> Updater::download_to(const Update& update, int fd, const Progress* progress) const {
  // Parsed first: a malformed signature costs no download. Errors match verify's.
  auto text = minisign::decode_base64_file(update.signature);
  if (!text) return base::fail("signature verification failed: the signature is " + text.error());
  auto sig = minisign::parse_signature(*text);
  if (!sig) return base::fail("signature verification failed: " + sig.error());
  // Written pages are handed to the disk every few MB, so the caller's final flush finds little left.
  constexpr std::uint64_t kWriteBack = 8u << 20;
  minisign::Prehash hash;
  // `written` counts the bytes in the file, `handed` those already passed on for write-back; the
  // range between them is still pending.
  std::uint64_t written = 0, handed = 0;
  std::optional<std::uint64_t> length;
  TRY(fetch_package(
      update, progress,
      [&](std::span<const std::uint8_t> bytes) -> base::Status {
        // write may take only part of the chunk, so the rest is offered again from `done`.
        for (std::size_t done = 0; done < bytes.size();) {
          ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
          // A signal interrupted the call before anything was written; this is retried and must be
          // tested before the general error below.
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return base::fail("could not write the update: " + base::IoError::last().text());
          done += static_cast<std::size_t>(n);
        }
        if (sig->prehashed) hash.update(bytes);
        written += bytes.size();
        // With chunks of 16 KiB this is reached after 512 of them, and the call covers bytes 0 to
        // 8388608. It only starts the write-out, so its result can be ignored and durability still
        // depends on the caller's flush.
        if (written - handed >= kWriteBack) {
          (void)::sync_file_range(fd, static_cast<off_t>(handed), static_cast<off_t>(written - handed),
                                  SYNC_FILE_RANGE_WRITE);
          handed = written;
        }
        return {};
      },
      &length));
  if (sig->prehashed) {
    // The digest was built from the same chunks in the order they were written, so the file need
    // not be read again.
    const auto digest = hash.finish();
    if (auto st = minisign::verify_prehashed(key_, *sig, digest); !st)
      return base::fail("signature verification failed: " + st.error());
    return written;
  }
  // The legacy form signs the bytes themselves: they are read back from the file.
  if (written == 0) {
    // mmap refuses a length of zero, so an empty package is verified as an empty span instead.
    TRY(verify({}, update.signature));
    return written;
  }
  void* map = ::mmap(nullptr, written, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return base::fail("could not read the update back: " + base::IoError::last().text());
  // The result is kept until after munmap, so the mapping is released on failure too.
  auto st = verify({static_cast<const std::uint8_t*>(map), written}, update.signature);
  ::munmap(map, written);
  TRY(st);
  return written;
}

// Decodes, parses and checks in turn, with one common prefix on the errors, so callers see the
// same wording whichever step fails.
base::Status Updater::verify(std::span<const std::uint8_t> bytes, std::string_view signature_base64) const {
  auto text = minisign::decode_base64_file(signature_base64);
  if (!text) return base::fail("signature verification failed: the signature is " + text.error());
  auto sig = minisign::parse_signature(*text);
  if (!sig) return base::fail("signature verification failed: " + sig.error());
  if (auto st = minisign::verify(key_, *sig, bytes); !st)
    return base::fail("signature verification failed: " + st.error());
  return {};
}

// Replaces any earlier installer. An empty function puts install back to failing.
void set_installer(Installer installer) {
  config().with_lock([&](Config& c) { c.installer = std::move(installer); });
}

// Does not verify anything itself: the caller must pass bytes that passed the signature check for
// this same update.
base::Status install(const Update& update, std::span<const std::uint8_t> verified_bytes) {
  // Copied out so that the installer runs without the lock; a long installation does not block
  // configure, and an installer may call back into this module.
  auto installer = config().with_lock([](const Config& c) { return c.installer; });
  if (!installer)
    return base::fail("installing updates is not available on Linux yet: no package installer is registered");
  return installer(update, verified_bytes);
}

// A null `entry` or a bad one does not fail here. The error is stored and surfaces when the check
// command runs. A registered installer is left in place.
void configure(const nlohmann::json* entry, std::string current_version, std::optional<std::string> ca_file) {
  config().with_lock([&](Config& c) {
    if (entry)
      c.settings = settings_from_json(*entry);
    else
      c.settings = base::fail("the updater is not configured");
    c.current_version = std::move(current_version);
    c.ca_file = std::move(ca_file);
  });
}

// Takes the settings without the checks of settings_from_json; Updater::make still refuses an
// empty endpoint list or an unusable key.
void configure(Settings settings, std::string current_version, std::optional<std::string> ca_file) {
  config().with_lock([&](Config& c) {
    c.settings = std::move(settings);
    c.current_version = std::move(current_version);
    c.ca_file = std::move(ca_file);
  });
}

}  // namespace framework::updater

namespace framework::plugins::internal {
namespace {

// update and updater are set before the resource is shared and never change.
struct UpdateResource : Resource {
  updater::Update update;
  // Optional because an Updater cannot be default-constructed outside its class, while the
  // resource is created first and filled afterwards.
  std::optional<updater::Updater> updater;
  // Null until then. The bytes are shared and const, so install can keep using them while another
  // download replaces the pointer.
  base::Guarded<std::shared_ptr<const std::vector<std::uint8_t>>> verified;  // set by a finished download
};

// Builds a fresh updater for each check from the current configuration, so a later configure
// affects the next check but not updates already offered. `headers` receives the validated request
// headers.
base::Result<updater::Updater> plugin_updater(const ArgReader& args, net::Headers& headers) {
  ASSIGN_OR_RETURN(auto headers_json, args.opt_json("headers"));
  ASSIGN_OR_RETURN(auto timeout, args.opt_u64("timeout"));
  if (headers_json) {
    if (!headers_json->is_object()) return base::fail(args.wrap("headers", "expected an object of strings"));
    for (const auto& [name, value] : headers_json->items()) {
      if (!value.is_string()) return base::fail(args.wrap("headers", "expected an object of strings"));
      // Each name and value is checked here, so a bad header fails the command before any request
      // is made.
      TRY(net::check_header(name, value.get<std::string>()));
      headers.emplace_back(name, value.get<std::string>());
    }
  }
  updater::Settings settings;
  updater::Options options;
  // Settings are copied under the lock and used after it is released. The outer test catches a
  // configure that has not run, the inner one passes on its stored error.
  TRY(updater::config().with_lock([&](const updater::Config& c) -> base::Status {
    if (!c.settings) return base::fail("the updater is not configured");
    if (!*c.settings) return std::unexpected(c.settings->error());
    settings = **c.settings;
    options.current_version = c.current_version;
    options.ca_file = c.ca_file;
    return {};
  }));
  options.headers = headers;
  if (timeout) options.timeout = std::chrono::milliseconds(*timeout);
  return updater::Updater::make(std::move(settings), std::move(options));
}

base::Result<std::shared_ptr<UpdateResource>> update_of(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto rid, args.u64("rid"));
  return resource_as<UpdateResource>(rid);
}

}  // namespace

void register_updater_plugin(CommandTable& table) {
  add_blocking(table, "updater", "check", [](const IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    net::Headers headers;
    ASSIGN_OR_RETURN(auto u, plugin_updater(args, headers));
    ASSIGN_OR_RETURN(auto offered, u.check());
    // Becomes JSON null, the reply for "no update"; no resource is created in that case.
    if (!offered) return nullptr;
    auto res = std::make_shared<UpdateResource>();
    res->update = *offered;
    // Kept with the update, so the download uses the key, proxy and CA file this check was made
    // with.
    res->updater = std::move(u);
    Json header_json = Json::object();
    for (const auto& [name, value] : offered->headers) header_json[name] = value;
    Json out = Json::object();
    out["rid"] = add_resource(res);
    out["version"] = offered->version;
    out["url"] = offered->url;
    out["signature"] = offered->signature;
    out["headers"] = std::move(header_json);
    out["notes"] = offered->notes ? Json(*offered->notes) : Json(nullptr);
    return out;
  });
  add_blocking(table, "updater", "download", [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto res, update_of(args));
    std::optional<Channel> events;
    // A missing or null onEvent means no events are wanted; an error while reading it ends the
    // command.
    if (auto raw = args.raw("onEvent", true); raw && *raw) {
      ASSIGN_OR_RETURN(auto ch, args.channel("onEvent"));
      events = ch;
    } else if (!raw) {
      return std::unexpected(raw.error());
    }
    updater::Progress progress;
    if (events) {
      // The channel is captured by value, so the callback does not depend on this local variable.
      // An unknown length is sent as null.
      progress.started = [events](std::optional<std::uint64_t> length) {
        Json msg = {{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}};
        events->send_json(msg.dump());
      };
      progress.chunk = [events](std::size_t n) {
        Json msg = {{"event", "Progress"}, {"data", {{"chunkLength", n}}}};
        events->send_json(msg.dump());
      };
    }
    // Without a channel both callbacks stay empty, and fetch_package skips them.
    ASSIGN_OR_RETURN(auto bytes, res->updater->download(res->update, &progress));
    auto verified = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // Reached only after the signature verified. A failed repeat download therefore leaves earlier
    // verified bytes in place.
    res->verified.with_lock([&](auto& current) { current = std::move(verified); });
    // Sent after the bytes are stored, so a listener may call install as soon as it sees this
    // event.
    if (events) events->send_json(R"({"event":"Finished"})");
    return nullptr;
  });
  add_blocking(table, "updater", "install", [](const IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto res, update_of(args));
    // Copies the pointer, not the bytes. The lock is free again during the installation, and this
    // reference keeps the bytes alive even if a new download replaces them.
    auto bytes = res->verified.with_lock([](const auto& current) { return current; });
    // Null when no download for this rid has finished, so install cannot run ahead of the
    // signature check.
    if (!bytes) return base::fail("the update has not been downloaded and verified yet");
    TRY(updater::install(res->update, *bytes));
    return nullptr;
  });
}

}  // namespace framework::plugins::internal
