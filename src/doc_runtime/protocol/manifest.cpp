/*
 * Turns downloaded manifest bytes into a Manifest and answers questions about versions and
 * platforms. verify_manifest_with_key checks the signature over the body and then hands the same
 * bytes to parse_manifest. Parsing runs in stages: a scan for syntax errors, a DOM parse that
 * watches for repeated keys, the record readers, and last the schema number. The readers pass
 * plain error texts upwards, and parse_manifest wraps the first one as an Incompatible error,
 * while failures before parsing carry the Signature kind.
 */
#include "doc_runtime/protocol/internal/manifest.h"

#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_arguments.h"
#include "base/trim.h"
#include "framework/json_index.h"
#include "framework/plugins/minisign.h"

namespace doc_runtime::protocol::manifest {

namespace {

using nlohmann::json;

// The order must follow the enumerators of Component and FileKind, because component_word and
// kind_word use the enum value as the index. The readers also accept their input against these
// arrays.
constexpr std::string_view kComponentWords[] = {"local", "vm"};
constexpr std::string_view kKindWords[] = {"raw", "tar"};

std::unexpected<ManifestError> incompatible(std::string text) {
  return std::unexpected(ManifestError{ManifestError::Kind::Incompatible, std::move(text)});
}

// The member `key` of `object`, null counting as absent where `optional`.
const json* member(const json& object, const char* key) {
  // The pointer refers into `object` and is valid only while that lives. A member that is null
  // still gives a pointer to the null value; optional_text does the null test itself.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Absence is reported here, but a null member is passed on to `read`, which decides whether the
// type fits.
template <class T, class Read>
base::Result<T> required(const json& object, const char* key, Read read) {
  const json* v = member(object, key);
  if (!v) return base::fail(base::missing_field(key));
  return read(*v);
}

base::Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  ASSIGN_OR_RETURN(auto text, base::to_string(*v));
  return std::optional<std::string>(std::move(text));
}

// Returns a copy, so each reader works on its own `o`, and the pointers that member gives into it
// hold until that reader returns.
base::Result<json> object_of(const json& v) {
  if (!v.is_object()) return base::fail(base::invalid_type(v, "a map"));
  return v;
}

base::Result<FileEntry> read_file(const json& v) {
  ASSIGN_OR_RETURN(auto o, object_of(v));
  FileEntry f;
  ASSIGN_OR_RETURN(f.name, required<std::string>(o, "name", base::to_string));
  ASSIGN_OR_RETURN(f.url, required<std::string>(o, "url", base::to_string));
  ASSIGN_OR_RETURN(f.sha256, required<std::string>(o, "sha256", base::to_string));
  ASSIGN_OR_RETURN(f.size, required<std::uint64_t>(o, "size", base::to_u64));
  ASSIGN_OR_RETURN(f.raw_sha256, required<std::string>(o, "rawSha256", base::to_string));
  ASSIGN_OR_RETURN(f.raw_size, required<std::uint64_t>(o, "rawSize", base::to_u64));
  ASSIGN_OR_RETURN(auto kind,
                   required<std::string>(o, "kind", [](const json& k) { return base::to_variant(k, kKindWords); }));
  // Relies on to_variant letting through just the words of kKindWords, since everything other than
  // "raw" becomes Tar here. A third kind needs a change in this line as well as in the array.
  f.kind = kind == "raw" ? FileKind::Raw : FileKind::Tar;
  return f;
}

base::Result<PlatformEntry> read_platform(const json& v) {
  ASSIGN_OR_RETURN(auto o, object_of(v));
  PlatformEntry p;
  ASSIGN_OR_RETURN(p.installed_size, required<std::uint64_t>(o, "installedSize", base::to_u64));
  ASSIGN_OR_RETURN(p.entry, optional_text(o, "entry"));
  ASSIGN_OR_RETURN(p.kernel_cmdline, optional_text(o, "kernelCmdline"));
  const json* files = member(o, "files");
  if (!files) return base::fail(base::missing_field("files"));
  if (!files->is_array()) return base::fail(base::invalid_type(*files, "a sequence"));
  // An empty array is accepted and leaves `files` empty; the first entry that does not read fails
  // the whole platform, and with it the manifest.
  for (const auto& f : *files) {
    ASSIGN_OR_RETURN(auto entry, read_file(f));
    p.files.push_back(std::move(entry));
  }
  return p;
}

// The schema number is merely read here. parse_manifest compares it after the whole record has
// been read, so a missing field is reported ahead of an unsupported schema.
base::Result<Manifest> read_manifest(const json& v) {
  ASSIGN_OR_RETURN(auto o, object_of(v));
  Manifest m;
  ASSIGN_OR_RETURN(m.schema, required<std::uint32_t>(o, "schema", base::to_u32));
  ASSIGN_OR_RETURN(auto component, required<std::string>(o, "component", [](const json& c) {
                     return base::to_variant(c, kComponentWords);
                   }));
  m.component = component == "local" ? Component::Local : Component::Vm;
  ASSIGN_OR_RETURN(m.version, required<std::string>(o, "version", base::to_string));
  ASSIGN_OR_RETURN(m.published_at, required<std::string>(o, "publishedAt", base::to_string));
  ASSIGN_OR_RETURN(m.min_app_version, required<std::string>(o, "minAppVersion", base::to_string));
  ASSIGN_OR_RETURN(m.protocol_version, required<std::uint32_t>(o, "protocolVersion", base::to_u32));
  const json* platforms = member(o, "platforms");
  if (!platforms) return base::fail(base::missing_field("platforms"));
  if (!platforms->is_object()) return base::fail(base::invalid_type(*platforms, "a map"));
  // Every platform's entry is read, not just the one the caller will ask for, so an error in one
  // entry refuses the manifest for all of them.
  for (const auto& [key, entry] : platforms->items()) {
    ASSIGN_OR_RETURN(auto p, read_platform(entry));
    m.platforms[key] = std::move(p);
  }
  ASSIGN_OR_RETURN(m.sources, optional_text(o, "sources"));
  return m;
}

// A key twice in one record is refused; in the platform map the later entry counts.
json parse_watching_keys(std::string_view body, std::optional<std::string>& repeated) {
  // One Frame stands for each container still open during the parse. Arrays get one too, so that
  // the stack depth matches the nesting and each end event pops its own start.
  struct Frame {
    bool object = false;
    bool platform_map = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> stack;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      Frame f;
      f.object = event == E::object_start;
      // True only for an object opened directly under the root's "platforms" key: with one frame
      // on the stack, that frame is the root. A "platforms" object nested deeper is checked for
      // repeats like other records.
      f.platform_map = f.object && stack.size() == 1 && stack[0].object && stack[0].last_key == "platforms";
      stack.push_back(std::move(f));
    } else if ((event == E::object_end || event == E::array_end) && !stack.empty()) {
      stack.pop_back();
    } else if (event == E::key && !stack.empty()) {
      Frame& f = stack.back();
      std::string key = parsed.get<std::string>();
      // Keeps the first repeat found and ignores later ones. The key is copied into the set before
      // the next line moves it into last_key, which the check at the next container start needs.
      if (!f.platform_map && !f.keys.insert(key).second && !repeated) repeated = key;
      f.last_key = std::move(key);
    }
    return true;
  };
  // Without exceptions a syntax error comes back as a discarded value, which parse_manifest tests
  // for before reading.
  return json::parse(body, watch, /*allow_exceptions=*/false);
}

// The whole piece must be digits: "12" gives 12, while "12a", "+1", an empty piece and
// 18446744073709551616 (one above the 64-bit maximum) give 0.
std::uint64_t number_or_zero(std::string_view piece) {
  std::uint64_t value = 0;
  if (piece.empty()) return 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

std::string_view component_word(Component component) { return kComponentWords[static_cast<std::size_t>(component)]; }

std::string_view kind_word(FileKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

// One suffix goes at most: "a.zst.zst" becomes "a.zst", and "a.ZST" stays as it is.
std::string FileEntry::output_name() const {
  if (name.size() >= 4 && name.ends_with(".zst")) return name.substr(0, name.size() - 4);
  return name;
}

std::expected<void, ManifestError> Manifest::check_compatible(std::string_view app_version,
                                                              std::span<const std::uint32_t> protocols) const {
  if (!version_at_least(app_version, min_app_version))
    return incompatible("requires app " + min_app_version + " (have " + std::string(app_version) + ")");
  // With an empty `protocols` list the loop finds nothing, and the manifest counts as
  // incompatible.
  for (auto p : protocols)
    if (p == protocol_version) return {};
  return incompatible("protocol version " + std::to_string(protocol_version) + " not supported");
}

// The entry is returned as a copy, so it stays valid after the Manifest is gone.
std::expected<PlatformEntry, ManifestError> Manifest::platform(std::string_view key) const {
  auto it = platforms.find(std::string(key));
  if (it == platforms.end())
    return std::unexpected(
        ManifestError{ManifestError::Kind::Unsupported,
                      "no " + std::string(component_word(component)) + " build for " + std::string(key)});
  return it->second;
}

Verified parse_manifest(std::string_view body) {
  // Scans first because the scanner's reason and the body give a precise error text, whereas the
  // later parse reports failure only as a discarded value.
  if (auto scanned = framework::JsonIndex::scan(body); !scanned)
    return incompatible("manifest json: " + base::scan_error_text(body, scanned.error().reason));
  std::optional<std::string> repeated;
  auto doc = parse_watching_keys(body, repeated);
  if (repeated) return incompatible("manifest json: " + base::duplicate_field(*repeated));
  if (doc.is_discarded()) return incompatible("manifest json: not a JSON value");
  auto m = read_manifest(doc);
  if (!m) return incompatible("manifest json: " + m.error());
  if (m->schema != 1) return incompatible("schema " + std::to_string(m->schema) + " not supported");
  return std::move(*m);
}

Verified verify_manifest_with_key(std::span<const std::uint8_t> body, std::string_view signature,
                                  std::string_view public_key) {
  auto signature_error = [](std::string text) {
    return std::unexpected(ManifestError{ManifestError::Kind::Signature, std::move(text)});
  };
  // The decoder's reasons mostly start with what they are about already; it is said once.
  auto named = [](std::string_view part, std::string reason) {
    return reason.starts_with(part) ? reason : std::string(part) + reason;
  };
  // White space around the key is trimmed, so a trailing newline does no harm; the signature text
  // is passed on unchanged.
  auto key = framework::minisign::parse_public_key(base::trim_ascii_space(public_key));
  if (!key) return signature_error(named("public key: ", key.error()));
  auto sig = framework::minisign::parse_signature(signature);
  if (!sig) return signature_error(named("signature: ", sig.error()));
  // Only the pre-hashed form: the legacy one would sign the raw bytes of any size.
  if (!sig->prehashed) return signature_error("legacy signature refused");
  framework::minisign::Prehash prehash;
  // The digest covers the raw body exactly as received. Trimming or re-encoding the bytes before
  // this point would make a valid signature fail.
  prehash.update(body);
  const auto digest = prehash.finish();
  if (auto ok = framework::minisign::verify_prehashed(*key, *sig, digest); !ok) return signature_error(ok.error());
  return parse_manifest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// Traced example: " v1.2.3-beta" is trimmed to "v1.2.3-beta", then "1.2.3-beta", then "1.2.3",
// giving (1, 2, 3). "2" gives (2, 0, 0) and "1..3" gives (1, 0, 3).
VersionParts version_parts(std::string_view version) {
  std::string_view v = base::trim_ascii_space(version);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // Without "-" or "+" the search returns npos, and substr then keeps the whole text.
  v = v.substr(0, v.find_first_of("-+"));
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !v.empty(); ++i) {
    const auto dot = v.find('.');
    parts[i] = number_or_zero(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

// Compares numbers from major to patch, so 1.10.0 is above 1.9.0. Suffixes are cut before the
// comparison, so "2.0.0-beta" satisfies a minimum of "2.0.0".
bool version_at_least(std::string_view version, std::string_view minimum) {
  return version_parts(version) >= version_parts(minimum);
}

}  // namespace doc_runtime::protocol::manifest
