/*
 * Turns a plugin folder into one Resolved value or stops at the first fatal error text. resolve
 * makes the root canonical, picks the manifest file, and hands its JSON to parse_manifest, which
 * checks shape and path spelling without opening anything. resolve_hooks, resolve_mcp and
 * resolve_skills then open what the manifest names, so they must run after it and with the
 * canonical root. A path written in the manifest passes two gates: normalize_rel on its text, then
 * inside_root on the real file system. The functions share no state; everything travels in
 * arguments and results.
 */
#include "plugins/internal/manifest.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <set>
#include <system_error>
#include <tuple>

#include "base/capped_read.h"
#include "base/component_path.h"
#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/utf8.h"
#include "framework/json_index.h"

namespace plugins {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kManifestFile = "plugin.json";
// The order is the precedence: resolve stops at the first folder that has a plugin.json entry.
constexpr std::array<std::string_view, 2> kManifestFolders = {".ambrel-plugin", ".vizari-plugin"};
// Accepted in silence: these keys appear neither in `unsupported` nor in `warnings`.
constexpr std::array<std::string_view, 5> kIgnoredKeys = {"$schema", "license", "homepage", "keywords", "repository"};
constexpr std::array<std::string_view, 10> kUnsupportedKeys = {"commands",     "agents",     "rules",    "instructions",
                                                               "outputStyles", "lspServers", "monitors", "userConfig",
                                                               "channels",     "settings"};
// The keys parse_manifest reads. A newly parsed key must be added here too, or the manifest that
// uses it also gets an unknownKey warning.
constexpr std::array<std::string_view, 9> kManifestKeys = {"name",   "version", "description", "requires",  "surfaces",
                                                           "author", "skills",  "hooks",       "mcpServers"};
// Both the permitted values and the default when the manifest names no surfaces.
constexpr std::array<std::string_view, 2> kSurfaces = {"code", "zorivu"};
constexpr std::size_t kMaxShortName = 32;
constexpr std::size_t kMaxLongName = 64;

bool contains(std::span<const std::string_view> set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// Explicit ranges rather than <cctype>: the result does not depend on the locale, and the negative
// char values that UTF-8 bytes can have are simply refused.
bool ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_alnum(char c) { return ascii_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

// 1 to `max` bytes, the first passing `first`, every one passing `rest`.
template <class First, class Rest>
bool name_rule(std::string_view text, std::size_t max, First first, Rest rest) {
  // The empty test must come first, because front() on an empty view is undefined. The first byte
  // has to pass both rules, so for plugin names "a-" is accepted and "-a" is not.
  return !text.empty() && text.size() <= max && first(text.front()) && std::all_of(text.begin(), text.end(), rest);
}

// Wider than a version: "_" is allowed and ".." is not refused.
bool is_valid_runtime(std::string_view text) {
  return name_rule(text, kMaxShortName, ascii_alnum,
                   [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

bool is_valid_server_name(std::string_view text) {
  return name_rule(text, kMaxLongName, ascii_alnum, [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

// Capitals are refused here, unlike in server names. A folder "My-Skill" therefore only yields a
// warning in resolve_skills and does not fail the plugin.
bool is_valid_skill_name(std::string_view text) {
  return name_rule(text, kMaxLongName, ascii_lower_or_digit,
                   [](char c) { return ascii_lower_or_digit(c) || c == '_' || c == '-'; });
}

// For messages only; a path with invalid UTF-8 cannot be turned back from this text, so file
// access keeps using the fs::path.
std::string shown(const fs::path& path) { return base::utf8_lossy(path.native()); }

std::string not_text(std::string_view key) { return fmt::format("„{}“ muss ein Text sein.", key); }

// The member's value; null counts as absent.
const json* member(const json& object, std::string_view key) {
  // The pointer refers into `object` and lives only as long as it does. find on a value that is no
  // object gives end(), so the result is then nullptr as well.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The order matters: json::parse alone would silently keep the last of two equal members, so
// {"name":"a","name":"b"} would read as "b". The scan has to refuse such text first.
base::Result<json> parse_json_text(const fs::path& path, std::string_view text) {
  if (!base::is_valid_utf8(text))
    return base::fail(
        base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8").text());
  framework::JsonScanOptions strict;
  strict.duplicate_keys = framework::DuplicateKeys::Refuse;
  // A repeated member would let what is shown for approval differ from what a reader keeps.
  if (auto scanned = framework::JsonIndex::scan(text, strict); !scanned)
    return base::fail(
        fmt::format("{}: kein gültiges JSON ({})", shown(path), base::scan_error_text(text, scanned.error().reason)));
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // The common base class is caught because parse reports more than syntax errors: a number too
    // large for a double, such as 1e999, throws out_of_range.
    return base::fail(fmt::format("{}: kein gültiges JSON ({})", shown(path), e.what()));
  }
}

// `final_link` says whether a link as the last path component is followed. resolve refuses it for
// the manifest; read_json_file follows it.
base::Result<json> read_json(const fs::path& path, base::FinalLink final_link) {
  auto bytes = base::read_capped_regular(path, kJsonFileCap, final_link);
  if (!bytes) {
    // Each case must return: leaving the switch would lead to *bytes, which holds no value here. A
    // new error kind needs its own case.
    switch (bytes.error().kind) {
      case base::CappedReadError::Kind::NotRegular: return base::fail(fmt::format("{} ist keine Datei.", shown(path)));
      case base::CappedReadError::Kind::TooLarge: return base::fail(fmt::format("{} ist zu groß.", shown(path)));
      case base::CappedReadError::Kind::Io: return base::fail(bytes.error().error.text());
    }
  }
  return parse_json_text(path, *bytes);
}

// Follows links, so a link to a regular file counts. A missing path, a dangling link or a failed
// stat is false, not an error.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The member map of a document: its `key` member when that is an object, else the document.
const json& inner_map(const json& document, std::string_view key) {
  // Accepts both spellings: {"hooks":{"A":[]}} gives the inner object and ignores its siblings,
  // {"A":[]} gives the document itself. The reference points into `document`, which must outlive
  // the loop over it.
  const auto it = document.find(key);
  return it != document.end() && it->is_object() ? *it : document;
}

// Absent, null and [] all give an empty list. The parameter has a trailing underscore because
// `requires` is a C++20 keyword.
base::Result<std::vector<std::string>> parse_runtimes(const json& requires_) {
  std::vector<std::string> runtimes;
  const json* list = member(requires_, "runtimes");
  if (list == nullptr) return runtimes;
  if (!list->is_array()) return base::fail("„requires.runtimes“ muss eine Liste sein.");
  for (const json& entry : *list) {
    if (!entry.is_string() || !is_valid_runtime(entry.get_ref<const std::string&>()))
      return base::fail("„requires.runtimes“ enthält einen ungültigen Eintrag.");
    runtimes.push_back(entry.get<std::string>());
  }
  return runtimes;
}

base::Result<std::vector<std::string>> parse_surfaces(const json* value) {
  if (value == nullptr) return std::vector<std::string>(kSurfaces.begin(), kSurfaces.end());
  // An empty list is refused rather than defaulted, so a parsed manifest has at least one surface.
  if (!value->is_array() || value->empty()) return base::fail("„surfaces“ muss eine nicht leere Liste sein.");
  std::vector<std::string> surfaces;
  for (const json& entry : *value) {
    if (!entry.is_string() || !contains(kSurfaces, entry.get_ref<const std::string&>()))
      return base::fail("„surfaces“ kennt nur „code“ und „zorivu“.");
    surfaces.push_back(entry.get<std::string>());
  }
  return surfaces;
}

// A skill candidate: its name as shown, its "/"-joined path below the root, and where it is.
struct Candidate {
  std::string name;
  std::string rel;
  // The path as the file system gave it. `name` and `rel` may hold replacement characters for
  // invalid UTF-8, so files are opened through this one.
  fs::path location;
};

// The empty case keeps a path below the plugin folder itself relative: "SKILL.md", not
// "/SKILL.md".
std::string joined(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : fmt::format("{}/{}", rel, name);
}

// A folder holding SKILL.md is one skill; else each subfolder (never a link) is a candidate.
base::Result<std::vector<Candidate>> candidates_of(const fs::path& folder, const std::string& rel) {
  std::vector<Candidate> found;
  // is_file follows links while has_skill_file does not. A folder whose SKILL.md is a link is
  // therefore still one candidate, its subfolders are not searched, and resolve_skills then drops
  // it without a warning.
  if (is_file(folder / "SKILL.md")) {
    const auto slash = rel.rfind('/');
    // "skills/pdf" gives "pdf", and "pdf" stays whole. An empty `rel`, the plugin folder itself,
    // gives an empty name, which is_valid_skill_name refuses.
    found.push_back({slash == std::string::npos ? rel : rel.substr(slash + 1), rel, folder});
    return found;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // `ec` is tested before the iterator, and again after the loop, so a listing that fails to open
  // or breaks off midway is an error and not a short list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a link to a folder is passed over. An entry
    // whose type cannot be read is skipped as well.
    if (!fs::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
    std::string name = base::utf8_lossy(it->path().filename().native());
    std::string below = joined(rel, name);
    found.push_back({std::move(name), std::move(below), it->path()});
  }
  if (ec) return base::fail(base::IoError::from_errno(ec.value()).text());
  // Directory order is up to the file system. Sorting keeps the result stable, including which
  // skills make it under kMaxSkills.
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return std::tie(a.name, a.rel) < std::tie(b.name, b.rel); });
  return found;
}

// The skill file is the candidate's own SKILL.md, a regular file (no link) that stays in the root.
bool has_skill_file(const fs::path& root, const Candidate& candidate) {
  const fs::path file = candidate.location / "SKILL.md";
  struct stat st {};
  // lstat judges the last component only; the canonical path below also resolves links in the
  // folders above it. Any failure is false, and the caller skips the candidate silently.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto canonical = base::canonicalize(file);
  return canonical && base::has_component_prefix(*canonical, root);
}

}  // namespace

// The name becomes a folder of the plugin cache and the front of the "<name>@local" key (store.h).
// The set admits no "/", "." or "@", so it stays one path component and the key stays unambiguous.
bool is_valid_plugin_name(std::string_view name) {
  return name_rule(name, kMaxShortName, ascii_lower_or_digit,
                   [](char c) { return ascii_lower_or_digit(c) || c == '-'; });
}

// The version is part of the install folder's path. "1.0.0+b2" passes; "1..2" and ".1" do not.
bool is_valid_version(std::string_view version) {
  return name_rule(version, kMaxShortName, ascii_alnum,
                   [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }) &&
         version.find("..") == std::string_view::npos;
}

// source_values passes a path that inside_root has already resolved and fenced.
base::Result<nlohmann::json> read_json_file(const fs::path& path) { return read_json(path, base::FinalLink::Follow); }

base::Result<std::string> normalize_rel(std::string_view text) {
  const auto refused = [&] {
    return base::fail(fmt::format("Der Pfad „{}“ muss relativ sein und im Plugin bleiben.", text));
  };
  const std::string_view trimmed = base::trim_unicode_white_space(text);
  // The explicit length 3 makes the NUL part of the searched set; built from the bare literal, the
  // view would end before it.
  if (trimmed.empty() || trimmed.front() == '/' || trimmed.front() == '~' ||
      trimmed.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return refused();
  std::string out;
  std::size_t at = 0;
  // `<=` also visits the empty segment after a trailing slash, and `at` then ends at size + 1. "
  // ./skills//pdf/ " is trimmed, loses "." and two empty segments, and becomes "skills/pdf".
  while (at <= trimmed.size()) {
    const std::size_t slash = std::min(trimmed.find('/', at), trimmed.size());
    const std::string_view segment = trimmed.substr(at, slash - at);
    at = slash + 1;
    if (segment.empty() || segment == ".") continue;
    // Refused even where it would stay inside, as in "a/..". Only the whole segment counts: "..a"
    // is an ordinary name.
    if (segment == "..") return refused();
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// `rel` must not start with "/", since operator/ would then discard `root`; normalize_rel ensures
// that. Any failure to resolve, not only a missing entry, gives the first message.
base::Result<fs::path> inside_root(const fs::path& root, std::string_view rel) {
  auto canonical = base::canonicalize(rel.empty() ? root : root / fs::path(std::string(rel)));
  if (!canonical) return base::fail(fmt::format("„{}“ gibt es im Plugin nicht.", rel));
  // Compared by components, so for a root "/p/demo" the path "/p/demo2/x" is outside. The
  // canonical path is returned, so callers open what was checked here.
  if (!base::has_component_prefix(*canonical, root))
    return base::fail(fmt::format("„{}“ zeigt aus dem Plugin heraus.", rel));
  return *std::move(canonical);
}

// Three outcomes: a failure for another type, nullopt for absent or null, else the text, which may
// be empty.
base::Result<std::optional<std::string>> string_field(const nlohmann::json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return base::fail(not_text(key));
  return value->get<std::string>();
}

base::Result<std::optional<Author>> parse_author(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  // "author": "A" is short for {"name": "A"}. In the object form only the name is required; other
  // members than name, email and url are ignored.
  if (value->is_string()) return Author{.name = value->get<std::string>()};
  if (!value->is_object()) return base::fail("„author“ muss ein Text oder ein Objekt sein.");
  const json* name = member(*value, "name");
  if (name == nullptr) return base::fail("„author“ braucht einen Namen.");
  if (!name->is_string()) return base::fail(not_text("name"));
  Author author{.name = name->get<std::string>()};
  ASSIGN_OR_RETURN(author.email, string_field(*value, "email"));
  ASSIGN_OR_RETURN(author.url, string_field(*value, "url"));
  return author;
}

// nullopt and an empty list differ: absent lets the default location apply, while "skills": [] is
// a present list that switches it off. Only the spelling is checked; whether a path exists shows
// when it is resolved.
base::Result<std::optional<std::vector<std::string>>> parse_paths(std::string_view key, const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::vector<std::string> paths;
  if (value->is_string()) {
    ASSIGN_OR_RETURN(std::string path, normalize_rel(value->get_ref<const std::string&>()));
    paths.push_back(std::move(path));
    return paths;
  }
  if (!value->is_array()) return base::fail(fmt::format("„{}“ muss ein Pfad oder eine Liste von Pfaden sein.", key));
  for (const json& entry : *value) {
    if (!entry.is_string()) return base::fail(fmt::format("„{}“ darf nur Pfade enthalten.", key));
    ASSIGN_OR_RETURN(std::string path, normalize_rel(entry.get_ref<const std::string&>()));
    paths.push_back(std::move(path));
  }
  return paths;
}

base::Result<std::optional<std::vector<Source>>> parse_sources(std::string_view key, const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_object()) return std::vector<Source>{Source{.kind = Source::Kind::Inline, .document = *value}};
  // Objects are inline only on their own: in a list, parse_paths refuses them. Null was handled
  // above, so `paths` has a value and the dereference below holds.
  ASSIGN_OR_RETURN(auto paths, parse_paths(key, value));
  std::vector<Source> sources;
  for (std::string& path : *paths) sources.push_back(Source{.kind = Source::Kind::Path, .path = std::move(path)});
  return sources;
}

base::Result<std::vector<nlohmann::json>> source_values(const fs::path& root,
                                                        const std::optional<std::vector<Source>>& sources,
                                                        std::string_view default_rel) {
  std::vector<Source> defaulted;
  // A missing default file is no failure, but a missing file the manifest names is one. "hooks":
  // [] leaves `sources` set, so the default is not read even if it exists. The default passes
  // inside_root like the others.
  if (!sources && is_file(root / default_rel))
    defaulted.push_back(Source{.kind = Source::Kind::Path, .path = std::string(default_rel)});
  std::vector<json> documents;
  for (const Source& source : sources ? *sources : defaulted) {
    if (source.kind == Source::Kind::Inline) {
      documents.push_back(source.document);
      continue;
    }
    ASSIGN_OR_RETURN(const fs::path path, inside_root(root, source.path));
    ASSIGN_OR_RETURN(json document, read_json_file(path));
    documents.push_back(std::move(document));
  }
  return documents;
}

base::Result<Manifest> parse_manifest(const nlohmann::json& object) {
  Manifest manifest;
  // The checks run in a fixed order and the first failure returns, so their order decides which
  // message the user sees.
  const json* name = member(object, "name");
  if (name == nullptr) return base::fail("plugin.json braucht einen Namen („name“).");
  if (!name->is_string()) return base::fail(not_text("name"));
  manifest.name = name->get<std::string>();
  if (!is_valid_plugin_name(manifest.name))
    return base::fail(fmt::format(
        "Ungültiger Plugin-Name „{}“: erlaubt sind Kleinbuchstaben, Ziffern und Bindestriche, höchstens 32 Zeichen.",
        manifest.name));

  const json* version = member(object, "version");
  if (version != nullptr && !version->is_string()) return base::fail(not_text("version"));
  // Null counts as absent and gives "0.0.0" too; the default then passes the same check as a
  // written version.
  manifest.version = version != nullptr ? version->get<std::string>() : "0.0.0";
  if (!is_valid_version(manifest.version)) return base::fail(fmt::format("Ungültige Version „{}“.", manifest.version));

  ASSIGN_OR_RETURN(manifest.description, string_field(object, "description"));
  // Counts Unicode characters, not bytes: 2,000 times "ä" takes 4,000 bytes and still fits.
  if (manifest.description && base::utf8_scalar_count(*manifest.description) > kMaxDescriptionChars)
    return base::fail("Die Beschreibung ist zu lang.");

  if (const json* requires_ = member(object, "requires")) {
    if (!requires_->is_object()) return base::fail("„requires“ muss ein Objekt sein.");
    ASSIGN_OR_RETURN(manifest.runtimes, parse_runtimes(*requires_));
    // Kept as written; no comparison with the app's version happens here.
    ASSIGN_OR_RETURN(manifest.requires_app, string_field(*requires_, "app"));
  }

  ASSIGN_OR_RETURN(manifest.surfaces, parse_surfaces(member(object, "surfaces")));

  // The object's members come in byte order, so both lists are sorted as they fill.
  for (const auto& [key, value] : object.items()) {
    // Goes over the raw members, so an unknown key is reported even when its value is null. Only
    // the top level is looked at: "license" gives nothing, "agents" goes to `unsupported`, "foo"
    // becomes "unknownKey:foo".
    if (contains(kManifestKeys, key) || contains(kIgnoredKeys, key)) continue;
    if (contains(kUnsupportedKeys, key))
      manifest.unsupported.push_back(key);
    else
      manifest.warnings.push_back(fmt::format("unknownKey:{}", key));
  }

  ASSIGN_OR_RETURN(manifest.author, parse_author(member(object, "author")));
  ASSIGN_OR_RETURN(manifest.skills, parse_paths("skills", member(object, "skills")));
  ASSIGN_OR_RETURN(manifest.hooks, parse_sources("hooks", member(object, "hooks")));
  ASSIGN_OR_RETURN(manifest.mcp_servers, parse_sources("mcpServers", member(object, "mcpServers")));
  return manifest;
}

// Documents naming the same event add up in source order: {"A":[1]} and {"A":[2,3]} give
// {"A":[1,2,3]}. The groups' contents are not checked.
base::Result<std::optional<nlohmann::json>> resolve_hooks(const fs::path& root, const Manifest& manifest) {
  ASSIGN_OR_RETURN(const std::vector<json> documents, source_values(root, manifest.hooks, "hooks/hooks.json"));
  json merged = json::object();
  for (const json& document : documents) {
    if (!document.is_object()) return base::fail("„hooks“ muss ein Objekt sein.");
    for (const auto& [event, groups] : inner_map(document, "hooks").items()) {
      // Skipped before the list check, since a document without the "hooks" wrapper may carry a
      // descriptive text beside its events.
      if (event == "description") continue;
      if (!groups.is_array()) return base::fail(fmt::format("Hooks für „{}“ müssen eine Liste sein.", event));
      json& into = merged[event];
      // operator[] creates a null for a new event. Without this line an event with an empty list
      // would stay null in the result.
      if (into.is_null()) into = json::array();
      for (const json& group : groups) into.push_back(group);
    }
  }
  // has_executable_parts tests only for a value, so an empty object would count as hooks. An event
  // with an empty list does count.
  if (merged.empty()) return std::nullopt;
  return merged;
}

base::Result<std::map<std::string, nlohmann::json>> resolve_mcp(const fs::path& root, const Manifest& manifest) {
  ASSIGN_OR_RETURN(const std::vector<json> documents, source_values(root, manifest.mcp_servers, ".mcp.json"));
  std::map<std::string, json> servers;
  for (const json& document : documents) {
    if (!document.is_object()) return base::fail("„mcpServers“ muss ein Objekt sein.");
    for (const auto& [name, entry] : inner_map(document, "mcpServers").items()) {
      if (!is_valid_server_name(name)) return base::fail(fmt::format("Ungültiger MCP-Servername „{}“.", name));
      if (!entry.is_object()) return base::fail(fmt::format("Der MCP-Server „{}“ ist kein Objekt.", name));
      // emplace keeps the first entry and reports the clash. Servers of one name are refused
      // across documents, where hooks of one event are merged.
      if (!servers.emplace(name, entry).second)
        return base::fail(fmt::format("Der MCP-Server „{}“ ist doppelt angegeben.", name));
    }
  }
  // 20 servers pass, 21 fail the whole plugin, unlike surplus skills, which are left out with a
  // warning.
  if (servers.size() > kMaxServers) return base::fail("Das Plugin bringt zu viele MCP-Server mit.");
  return servers;
}

base::Result<FoundSkills> resolve_skills(const fs::path& root, const Manifest& manifest) {
  std::vector<std::string> folders;
  if (manifest.skills)
    folders = *manifest.skills;
  else if (is_folder(root / "skills"))
    folders.emplace_back("skills");
  FoundSkills found;
  // Spans all folders: the first skill of a name wins, by the manifest's folder order and then by
  // sorted candidates.
  std::set<std::string, std::less<>> accepted;
  for (const std::string& rel : folders) {
    ASSIGN_OR_RETURN(const fs::path folder, inside_root(root, rel));
    if (!is_folder(folder)) return base::fail(fmt::format("„{}“ ist kein Ordner.", rel));
    ASSIGN_OR_RETURN(const std::vector<Candidate> candidates, candidates_of(folder, rel));
    for (const Candidate& candidate : candidates) {
      // Comes before the name check, so a subfolder without a skill file causes no warning,
      // whatever it is called.
      if (!has_skill_file(root, candidate)) continue;
      if (!is_valid_skill_name(candidate.name)) {
        found.warnings.push_back(fmt::format("invalidSkillName:{}", candidate.name));
        continue;
      }
      if (accepted.contains(candidate.name)) {
        found.warnings.push_back(fmt::format("duplicateSkill:{}", candidate.name));
        continue;
      }
      // Tested before adding: 200 skills are kept and the next valid, new name triggers the
      // warning. The break ends this folder only; later folders are still checked and can repeat
      // the warning.
      if (found.skills.size() >= kMaxSkills) {
        found.warnings.emplace_back("tooManySkills");
        break;
      }
      accepted.insert(candidate.name);
      found.skills.push_back(SkillEntry{.name = candidate.name, .path = joined(candidate.rel, "SKILL.md")});
    }
  }
  return found;
}

base::Result<Resolved> resolve(const fs::path& folder) {
  // Everything below compares canonical paths with this one, so a folder reached through a link
  // must be resolved first.
  auto root = base::canonicalize(folder);
  if (!root) return base::fail(root.error().text());
  Resolved resolved{.root = *std::move(root)};

  // The first location with an entry of its own is the manifest, usable or not.
  std::string_view used;
  for (const std::string_view candidate : kManifestFolders) {
    struct stat st {};
    const fs::path path = resolved.root / candidate / kManifestFile;
    // lstat sees a link itself. A link or folder in the first location is thus fatal below and
    // does not fall back to the second location.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode))
      return base::fail(fmt::format("{}/{} muss eine echte Datei sein.", candidate, kManifestFile));
    used = candidate;
    resolved.manifest_path = path;
    break;
  }
  if (used.empty()) return base::fail("Kein Plugin: .ambrel-plugin/plugin.json oder .vizari-plugin/plugin.json fehlt.");

  // Opened without following a link, so one swapped in after the check is refused too.
  ASSIGN_OR_RETURN(const json object, read_json(resolved.manifest_path, base::FinalLink::Refuse));
  if (!object.is_object()) return base::fail("plugin.json muss ein JSON-Objekt sein.");
  ASSIGN_OR_RETURN(resolved.manifest, parse_manifest(object));
  ASSIGN_OR_RETURN(resolved.hooks, resolve_hooks(resolved.root, resolved.manifest));
  ASSIGN_OR_RETURN(resolved.mcp_servers, resolve_mcp(resolved.root, resolved.manifest));
  ASSIGN_OR_RETURN(FoundSkills skills, resolve_skills(resolved.root, resolved.manifest));
  resolved.skills = std::move(skills.skills);
  resolved.warnings = std::move(skills.warnings);
  // Copied, not moved: resolved.manifest keeps its own warnings.
  resolved.warnings.insert(resolved.warnings.end(), resolved.manifest.warnings.begin(),
                           resolved.manifest.warnings.end());
  return resolved;
}

}  // namespace plugins
