/*
 * Locates the two global configuration roots in the home folder, sets up the product's own one and
 * lists and reads the Markdown files in both. Requests name a root, a subfolder and a file as
 * text; root_in, is_subfolder and checked_segment turn these into a path or an error before the
 * disk is touched. Reading goes through read_capped, which keeps a missing file apart from one
 * that is too large or fails to read. No state is held between calls.
 */
#include "agent_config/global_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent_config/internal/files.h"
#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "framework/app.h"

namespace agent_config {

namespace fs = std::filesystem;
using agent_config::internal::lstatus_of;
using agent_config::internal::read_whole;
using agent_config::internal::status_of;
using agent_config::internal::Utf8;

namespace {

// Both the folders that ensure creates and the only subfolder names that list and read accept.
constexpr std::string_view kSubfolders[] = {"commands", "skills", "agents"};
constexpr std::string_view kInstructionsFile = "anweisungen.md";

bool is_subfolder(std::string_view sub) {
  return std::find(std::begin(kSubfolders), std::end(kSubfolders), sub) != std::end(kSubfolders);
}

bool is_product_root(const std::optional<std::string>& root) { return !root || root->empty() || *root == "zorv"; }

// Letter case is ignored, so "Deploy.MD" counts. A bare ".md" would pass as well, but list and
// read turn away names with a leading dot beforehand.
bool ends_with_md(std::string_view name) {
  return name.size() >= 3 && base::ascii_iequals(name.substr(name.size() - 3), ".md");
}

// Lines of the README, each ended by a line feed; {} takes the instruction file's name.
constexpr std::string_view kReadmeTemplate =
    "# .ambrel (global)\n"
    "\n"
    "Dieser Ordner gilt für ALLE Arbeitsbereiche von Ambrel Code. Er ist das Gegenstück zum `.ambrel/`-Ordner in "
    "einem einzelnen Projekt: was hier liegt, steht in jedem Projekt zur Verfügung.\n"
    "\n"
    "## Inhalt\n"
    "\n"
    "- **{}**: Deine persönlichen Grundregeln. Sie werden zusätzlich zu den projekteigenen Anweisungen "
    "(`zorv.md`, `VIZARI.md`) geladen. Projektregeln haben Vorrang, wenn sich beides widerspricht.\n"
    "- **skills**: Eigene Fähigkeiten als Markdown-Dateien, eine Fähigkeit pro Datei. Im optionalen Kopfbereich "
    "beschreibst du sie mit einer Zeile `description:`. Der Agent sieht Name und Beschreibung und liest die Datei "
    "bei Bedarf.\n"
    "- **commands**: Eigene Slash-Befehle. Eine Datei `deploy.md` wird zum Befehl `/deploy`. Der Inhalt der Datei "
    "ist die Anweisung an den Agenten, `$ARGUMENTS` fügt die übergebenen Argumente ein.\n"
    "- **agents**: Eigene Teil-Agenten, eine Markdown-Datei pro Agent mit Kopfbereich (`name:`, `description:`, "
    "optional `tools:`). Der Agent kann sie über `task` mit ihrem Namen beauftragen.\n"
    "- **mcp.json**: Lokale MCP-Server für alle Projekte, im Format von Vizari (`{{ \"mcpServers\": {{ … }} }}`). "
    "Sie erscheinen in den Einstellungen unter „Integrationen“ (Bereich „Auf diesem Gerät“) und starten erst nach "
    "deiner Freigabe.\n"
    "\n"
    "Gibt es einen gleichnamigen Befehl oder Skill im Projekt, gewinnt die Projektversion.\n";

// A size-checked whole read; `too_large` and `failed` make the caller's messages.
struct Capped {
  enum class Outcome { Missing, TooLarge, Failed, Text } outcome;
  std::string text;  // the text, or the system's error text for Failed
};

// Anything that is not a regular file, a folder for instance, is reported as Missing. The size is
// checked before the read so that a huge file is not loaded first; exactly kMaxReadBytes is still
// accepted.
Capped read_capped(const fs::path& path) {
  auto st = status_of(path);
  if (!st || !S_ISREG(st->st_mode)) return {Capped::Outcome::Missing, {}};
  if (static_cast<std::uint64_t>(st->st_size) > kMaxReadBytes) return {Capped::Outcome::TooLarge, {}};
  auto text = read_whole(path, Utf8::Required);
  if (!text) return {Capped::Outcome::Failed, text.error().text()};
  return {Capped::Outcome::Text, *std::move(text)};
}

}  // namespace

base::Result<fs::path> home_dir(const framework::App& app) {
  const auto& home = app.paths().home;
  // An empty home would make root_in return the relative path ".ambrel", which depends on the
  // working directory.
  if (home.empty()) return base::fail(std::string(kHomeUnknown));
  return home;
}

// Joins without looking at the disk, so the folder returned need not exist.
base::Result<fs::path> root_in(const fs::path& home, const std::optional<std::string>& root) {
  if (is_product_root(root)) return home / ".ambrel";
  if (*root == "vizari") return home / ".vizari";
  return base::fail(fmt::format("Unbekannte Konfigurationswurzel: {}", *root));
}

// With both the home unknown and the root invalid, the caller gets the message about the home.
base::Result<fs::path> root_dir(const framework::App& app, const std::optional<std::string>& root) {
  ASSIGN_OR_RETURN(auto home, home_dir(app));
  return root_in(home, root);
}

// Has to accept the same names as root_in: list calls both for one request, and a root added to
// just one of them would fail there.
base::Result<std::string> root_label(const std::optional<std::string>& root) {
  if (is_product_root(root)) return std::string(".ambrel");
  if (*root == "vizari") return std::string(".vizari");
  return base::fail(fmt::format("Unbekannte Konfigurationswurzel: {}", *root));
}

// For display and JSON. Bytes that are not valid UTF-8 are replaced, so the text may no longer
// open the file; file access keeps to the fs::path.
std::string path_to_string(const fs::path& path) { return base::utf8_lossy(path.native()); }

// The result is a single path component, so joining it to a folder stays directly inside that
// folder. ".." is refused anywhere, which also rules out "a..b".
base::Result<std::string> checked_segment(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_white_space(text);
  // The test for emptiness comes first because front() on an empty view is undefined.
  const bool bad = trimmed.empty() || trimmed.find('/') != std::string_view::npos ||
                   trimmed.find('\\') != std::string_view::npos || trimmed.find("..") != std::string_view::npos ||
                   trimmed.front() == '.';
  if (bad) return base::fail(fmt::format("Ungültiger Name: {}", text));
  return std::string(trimmed);
}

base::Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  base::AtomicFileOptions options;
  options.mode = 0600;
  // For "deploy.md" the temporary name begins with ".deploy.md.tmp-"; the leading dot makes list
  // pass over one that is left behind.
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  options.temp_prefix = prefix;
  auto written = base::write_file_atomically(path, bytes, options);
  if (!written)
    return base::fail(
        fmt::format("{} konnte nicht geschrieben werden: {}", path_to_string(path), written.error().error.text()));
  return {};
}

std::string to_json(const GlobalConfigInfo& info) {
  nlohmann::ordered_json j;
  j["path"] = info.path;
  j["instructionsPath"] = info.instructions_path;
  j["exists"] = info.exists;
  j["vizariPath"] = info.vizari_path;
  return j.dump();
}

std::string to_json(const std::vector<GlobalConfigFile>& files) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json j;
    j["name"] = f.name;
    j["path"] = f.path;
    // null marks a plain file, a string the skill folder that holds the SKILL.md.
    j["folder"] = f.folder ? nlohmann::ordered_json(*f.folder) : nullptr;
    j["root"] = f.root;
    arr.push_back(std::move(j));
  }
  return arr.dump();
}

// The template is parsed at run time, so the compiler does not check it: literal braces in the
// text must be doubled, and a stray one makes fmt throw here.
std::string readme_text() { return fmt::format(fmt::runtime(kReadmeTemplate), kInstructionsFile); }

// Only looks and creates nothing. `exists` is false too when something other than a folder has the
// name .ambrel.
GlobalConfigInfo info(const fs::path& home) {
  const fs::path root = home / ".ambrel";
  auto st = status_of(root);
  return {path_to_string(root), path_to_string(root / kInstructionsFile), st && S_ISDIR(st->st_mode),
          path_to_string(home / ".vizari")};
}

// Can be called repeatedly. Only a failure to make the root itself is an error; subfolders and
// README are extras whose failures are ignored.
base::Result<GlobalConfigInfo> ensure(const fs::path& home) {
  const fs::path root = home / ".ambrel";
  // The user's alone, as everything the program makes in ~/.ambrel.
  if (auto made = base::create_dirs(root, 0700); !made)
    return base::fail("Der globale Konfigurationsordner konnte nicht angelegt werden: " + made.error());
  // A subfolder that could not be made does no harm later, as list answers with an empty result
  // when it cannot read the folder.
  for (auto sub : kSubfolders) (void)base::create_dirs(root / sub, 0700);
  const fs::path readme = root / "README.md";
  if (!status_of(readme)) {
    // A README that appeared meanwhile is the user's and stays.
    (void)base::write_file_atomically(readme, readme_text(), {.mode = 0600, .overwrite = base::Overwrite::Refuse});
  }
  auto result = info(home);
  result.exists = true;
  return result;
}

// Subfolder and root are checked before the home, so a wrong argument is reported as such even
// when the home is unknown.
base::Result<std::vector<GlobalConfigFile>> list(const std::optional<fs::path>& home, std::string_view sub,
                                                 const std::optional<std::string>& root) {
  if (!is_subfolder(sub)) return base::fail(fmt::format("Unbekannter Unterordner: {}", sub));
  ASSIGN_OR_RETURN(auto label, root_label(root));
  if (!home) return base::fail(std::string(kHomeUnknown));
  ASSIGN_OR_RETURN(auto root_folder, root_in(*home, root));
  const fs::path dir = root_folder / sub;
  std::vector<GlobalConfigFile> records;
  auto names = agent_config::internal::sorted_names(dir);
  // A folder that cannot be listed, such as one not created yet, gives an empty list rather than
  // an error.
  if (!names) return records;
  for (const auto& raw : *names) {
    // The converted name is for the record and the tests; the path below is built from the raw
    // bytes, which are what the file system knows.
    std::string name = base::utf8_lossy(raw);
    if (name.starts_with('.')) continue;
    const fs::path entry = dir / raw;
    // Links are not followed here, so a linked file or skill folder matches neither branch and is
    // left out.
    auto st = lstatus_of(entry);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      const fs::path skill = entry / "SKILL.md";
      auto main = status_of(skill);
      if (!main || !S_ISREG(main->st_mode)) continue;
      // The skill is identified by its folder: skills/deploy/SKILL.md gives name "SKILL.md" and
      // folder "deploy", the values that read takes to open it again.
      records.push_back({"SKILL.md", path_to_string(skill), name, label});
    } else if (S_ISREG(st->st_mode) && ends_with_md(name)) {
      records.push_back({name, path_to_string(entry), std::nullopt, label});
    }
  }
  // Names arrive sorted by raw bytes, but conversion can change that order: a lone byte FF sorts
  // after F0, its replacement character (EF BF BD) before it. Sorting by the shown name settles
  // this, with equal names left in raw order.
  std::stable_sort(records.begin(), records.end(), [](const GlobalConfigFile& a, const GlobalConfigFile& b) {
    return (a.folder ? *a.folder : a.name) < (b.folder ? *b.folder : b.name);
  });
  // Cut after sorting, so the entries kept are the first by name.
  if (records.size() > kMaxListed) records.resize(kMaxListed);
  return records;
}

// Builds root / sub / folder / name, where sub and folder may be absent or empty: "skills",
// "deploy" and "SKILL.md" lead to .ambrel/skills/deploy/SKILL.md, and "anweisungen.md" alone to
// the file in the root. The trimmed name is what gets opened, so " a.md " reads a.md.
base::Result<std::optional<std::string>> read(const std::optional<fs::path>& home, const ReadRequest& request) {
  auto name = checked_segment(request.name);
  if (!name) return base::fail(fmt::format("Ungültiger Dateiname: {}", request.name));
  if (!ends_with_md(*name)) return base::fail("Es können nur Markdown-Dateien gelesen werden.");
  if (!home) return base::fail(std::string(kHomeUnknown));
  ASSIGN_OR_RETURN(fs::path dir, root_in(*home, request.root));
  if (request.sub && !request.sub->empty()) {
    if (!is_subfolder(*request.sub)) return base::fail(fmt::format("Unbekannter Unterordner: {}", *request.sub));
    dir /= *request.sub;
  }
  if (request.folder && !request.folder->empty()) {
    // Unlike `sub`, the folder is a free name chosen by the user, so it is checked for its form
    // instead of against a list.
    ASSIGN_OR_RETURN(auto folder, checked_segment(*request.folder));
    dir /= folder;
  }
  auto got = read_capped(dir / *name);
  switch (got.outcome) {
    // An absent file is a successful answer without text, which lets callers tell it from an error
    // and from an empty file.
    case Capped::Outcome::Missing: return std::optional<std::string>();
    case Capped::Outcome::TooLarge:
      return base::fail(fmt::format("Die Datei {} ist zu groß für die globale Konfiguration.", *name));
    case Capped::Outcome::Failed: return base::fail(fmt::format("{} konnte nicht gelesen werden: {}", *name, got.text));
    case Capped::Outcome::Text: break;
  }
  return std::optional<std::string>(std::move(got.text));
}

// Uses a fixed path, so there are no names to check; the outcomes map as in read, with messages
// that name the file.
base::Result<std::optional<std::string>> read_vizari_md(const fs::path& home) {
  auto got = read_capped(home / ".vizari" / "VIZARI.md");
  switch (got.outcome) {
    case Capped::Outcome::Missing: return std::optional<std::string>();
    case Capped::Outcome::TooLarge: return base::fail("Die Datei ~/.vizari/VIZARI.md ist zu groß.");
    case Capped::Outcome::Failed: return base::fail("~/.vizari/VIZARI.md konnte nicht gelesen werden: " + got.text);
    case Capped::Outcome::Text: break;
  }
  return std::optional<std::string>(std::move(got.text));
}

}  // namespace agent_config
