/*
 * Reads the permissions and hooks of settings files under project folders and the home folder, and
 * adds hook entries to a project's local settings. load calls read_into per file, where the text
 * passes read_fenced and root_object before its parts are written as canonical text and hashed;
 * mark_approved_hooks compares the hooks hashes with approved ones, and bundle_json turns the
 * result into JSON. For writing, template_for supplies a group, with_hook_group merges it into the
 * file's text and write_local_settings stores that text. Hashes and the duplicate check rest on
 * the same canonical writer, so changing its output makes stored approvals stop matching.
 */
#include "agent_settings/settings_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/atomic_file.h"
#include "base/component_path.h"
#include "base/confined_walk.h"
#include "base/io_error.h"
#include "base/json_string.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/json_fields.h"
#include "framework/json_index.h"

namespace agent_settings {
namespace {

// The shortest round-trip digits laid out the way Ryū's printer does: plain decimals while the
// point stays within 16 places (with ".0" for whole numbers), else one digit, an optional
// fraction and "e" with the exponent.
void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no text for these
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars does not accept a leading plus, which to_chars writes for exponents of zero and
  // above.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (digits == "0") {
    out += "0.0";
    return;
  }
  const int length = static_cast<int>(digits.size());
  // 150 arrives as 1.5e+02: the digits are 15, length is 2, k = 2 - 1 = 1 and kk = 3, which the
  // next branch prints as 15, one zero and .0, that is 150.0.
  const int k = exp10 - (length - 1);  // value = digits × 10^k
  const int kk = length + k;           // where the decimal point falls
  // The limit of 16 makes 1e15 print as 1000000000000000.0, while 1e16 has kk = 17 and falls
  // through to the exponent form 1e16.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00125 has digits 125 and kk = -2, so two zeros stand between the point and the digits.
    // 0.00001 is still written this way (kk = -4); 0.000001 becomes 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

// Integers and floating values keep separate forms: 1 is written as 1 and 1.0 as 1.0, so changing
// one to the other in a file changes its hash.
template <class Json>
void write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: write_double(out, v.template get<double>()); break;
    case nlohmann::json::value_t::string:
      base::append_json_string(out, v.template get_ref<const std::string&>());
      break;
    default: out += "null"; break;  // binary and discarded values never come from a parsed text
  }
}

enum class Layout { Compact, Indented };

// `Json` is nlohmann::json (members by key bytes: std::map compares std::string as unsigned
// bytes) or nlohmann::ordered_json (members as inserted).
template <class Json>
void write_value(std::string& out, const Json& v, Layout layout, std::size_t depth) {
  const bool indented = layout == Layout::Indented;
  // Does nothing in the compact layout, so one walk serves both layouts. When indented, the 1 in
  // {"a":[1]} is at level 2 and gets four spaces, and its closing bracket gets two.
  auto newline = [&](std::size_t level) {
    if (!indented) return;
    out += '\n';
    out.append(level * 2, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      base::append_json_string(out, it.key());
      out += indented ? ": " : ":";
      write_value(out, it.value(), layout, depth + 1);
    }
    newline(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      write_value(out, element, layout, depth + 1);
    }
    newline(depth);
    out += ']';
  } else {
    write_scalar(out, v);
  }
}

std::string parse_error_text(const nlohmann::json::exception& e) { return framework::json_fields::exception_text(e); }

}  // namespace

// Objects of this type hold their members sorted by key, so {"b":1, "a":2} comes out as
// {"a":2,"b":1}. Member order and spacing in a settings file thus do not affect its hashes.
std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, Layout::Compact, 0);
  return out;
}

std::string indented_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, Layout::Indented, 0);
  return out;
}

std::string indented_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, Layout::Indented, 0);
  return out;
}

// Appends the path after a line feed when one is given, which ties the hash to a place: the same
// hooks in another file get another hash.
std::string approval_hash(const nlohmann::json& value, std::optional<std::string_view> path) {
  std::string text = canonical_json(value);
  if (path) {
    text += '\n';
    text += *path;
  }
  return base::sha256_hex(text);
}

std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

// Returns the text, an empty optional when the file does not exist, or an error. Links are allowed
// as long as the final location stays within the fence.
base::Result<std::optional<std::string>> read_fenced(const std::filesystem::path& path,
                                                     const std::filesystem::path& fence) {
  static constexpr std::string_view kOutside =
      "Die Datei ist ein Verweis auf eine Stelle außerhalb ihres Ordners und wird nicht gelesen.";
  static constexpr std::string_view kTooLarge = "Die Datei ist größer als 256 KB und wird nicht gelesen.";
  auto real = base::canonicalize(path);
  if (!real) {
    if (real.error().os_code == ENOENT) return std::optional<std::string>();
    return base::fail(real.error().text());
  }
  // The fence is resolved too; left unresolved, a fence reached through a link would not be a
  // prefix of the resolved file path.
  auto real_fence = base::canonicalize(fence);
  if (!real_fence || !base::has_component_prefix(*real, *real_fence)) return base::fail(std::string(kOutside));
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return base::fail(base::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return base::fail("Das ist keine Datei.");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsBytes) return base::fail(std::string(kTooLarge));
  // The real location holds no link; O_NOFOLLOW keeps one swapped in since from leading out.
  base::UniqueFd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::fail(base::os_error_text(errno));
  // The path may name something else than it did at the stat above, so the type is checked again
  // on the open descriptor. O_NONBLOCK keeps the open from waiting if a pipe has taken the file's
  // place.
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return base::fail("Das ist keine Datei.");
  auto read = base::read_file(fd.get(), kMaxSettingsBytes);
  if (!read && read.error().os_code == EFBIG) return base::fail(std::string(kTooLarge));
  if (!read) return base::fail(read.error().text());
  std::string text = *std::move(read);
  if (!base::is_valid_utf8(text)) return base::fail("Die Datei ist kein UTF-8-Text.");
  return std::optional<std::string>(std::move(text));
}

// Syntax errors come back as a failed result rather than an exception. Valid JSON such as [] or 3
// is refused too, so callers can rely on an object.
base::Result<nlohmann::json> root_object(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::fail("Kein gültiges JSON: " + parse_error_text(e));
  }
  // The writers here recurse once per level; the framework's scan bounds the nesting.
  std::string too_deep;
  if (!framework::validate_json(text, &too_deep)) return base::fail("Kein gültiges JSON: " + too_deep);
  if (!value.is_object()) return base::fail("Die Datei enthält kein JSON-Objekt.");
  return value;
}

nlohmann::json hooks_from(const nlohmann::json& object) {
  if (!object.is_object()) return nullptr;
  auto it = object.find("hooks");
  return it == object.end() ? nlohmann::json() : *it;
}

std::optional<std::string> hooks_hash_of(const nlohmann::json& hooks, const std::filesystem::path& path) {
  if (hooks.is_null()) return std::nullopt;
  return approval_hash(hooks, path_text(path));
}

// Takes the same steps as read_into, so text not yet on disk gets the hash a later load would
// report for the same path.
base::Result<std::optional<std::string>> hooks_hash_of_text(std::string_view text, const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(auto object, root_object(text));
  return hooks_hash_of(hooks_from(object), path);
}

std::string_view source_name(SettingsSource source) {
  switch (source) {
    case SettingsSource::User: return "user";
    case SettingsSource::Project: return "project";
    case SettingsSource::Local: return "local";
  }
  return "project";
}

std::vector<std::filesystem::path> shared_roots(const std::vector<std::filesystem::path>& requested,
                                                const std::vector<std::filesystem::path>& granted) {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : requested)
    if (std::ranges::any_of(granted, [&](const auto& g) { return base::components_equal(g, folder); }))
      out.push_back(folder);
  base::sort_unique_by_components(out);
  return out;
}

void read_into(AgentSettingsBundle& bundle, SettingsSource source, const std::filesystem::path& path,
               const std::filesystem::path& fence, const std::optional<std::filesystem::path>& root) {
  const std::string path_string = path_text(path);
  std::optional<std::string> root_string;
  if (root) root_string = path_text(*root);
  // A refused file becomes an entry in errors, and load goes on with the next file.
  auto refuse = [&](std::string error) {
    bundle.errors.push_back(SettingsFileError{path_string, source, root_string, std::move(error)});
  };
  auto text = read_fenced(path, fence);
  if (!text) return refuse(text.error());
  if (!*text) return;
  auto object = root_object(**text);
  if (!object) return refuse(object.error());
  nlohmann::json permissions;
  if (auto it = object->find("permissions"); it != object->end()) {
    if (it->is_object()) {
      permissions = nlohmann::json::object();
      // Other members are left out of the text and so out of the hash: {"allow":["x"],"note":1} is
      // reported as {"allow":["x"]}. Missing keys are not filled in.
      for (const char* key : {"allow", "ask", "deny"})
        if (auto member = it->find(key); member != it->end()) permissions[key] = *member;
    } else {
      permissions = *it;
    }
  }
  const nlohmann::json hooks = hooks_from(*object);
  SettingsFile file;
  file.path = path_string;
  file.source = source;
  file.root = root_string;
  file.permissions_json = canonical_json(permissions);
  // Unlike hooks_hash, this hash does not include the path, so equal permissions in two files hash
  // alike.
  file.hash = base::sha256_hex(file.permissions_json);
  file.hooks_json = canonical_json(hooks);
  file.hooks_hash = hooks_hash_of(hooks, path);
  bundle.files.push_back(std::move(file));
}

AgentSettingsBundle load(const std::vector<std::filesystem::path>& roots,
                         const std::optional<std::filesystem::path>& home) {
  AgentSettingsBundle bundle;
  for (const auto& root : roots) {
    read_into(bundle, SettingsSource::Local, root / ".ambrel" / "settings.local.json", root, root);
    read_into(bundle, SettingsSource::Project, root / ".ambrel" / "settings.json", root, root);
  }
  // The fence here is the .ambrel folder rather than home, so a link in it may not lead to other
  // places in home.
  if (home)
    read_into(bundle, SettingsSource::User, *home / ".ambrel" / "settings.json", *home / ".ambrel", std::nullopt);
  return bundle;
}

void mark_approved_hooks(AgentSettingsBundle& bundle, const ApprovedHash& approved) {
  // Without a hash there is nothing to approve and the result is false. An edit to the hooks
  // changes the hash, so an earlier approval no longer matches.
  for (auto& file : bundle.files) file.hooks_approved = file.hooks_hash && approved(file.path) == file.hooks_hash;
}

std::string bundle_json(const AgentSettingsBundle& bundle) {
  using Ordered = nlohmann::ordered_json;
  auto place = [](Ordered& item, const std::string& path, SettingsSource source,
                  const std::optional<std::string>& root) {
    item["path"] = path;
    item["source"] = source_name(source);
    item["root"] = root ? Ordered(*root) : Ordered();
  };
  Ordered files = Ordered::array();
  for (const auto& f : bundle.files) {
    Ordered item;
    place(item, f.path, f.source, f.root);
    // Parsed again so that the canonical text lands in the result as JSON values and not as one
    // quoted string.
    item["permissions"] = Ordered::parse(f.permissions_json);
    item["hash"] = f.hash;
    item["hooks"] = Ordered::parse(f.hooks_json);
    item["hooksHash"] = f.hooks_hash ? Ordered(*f.hooks_hash) : Ordered();
    item["hooksApproved"] = f.hooks_approved;
    files.push_back(std::move(item));
  }
  Ordered errors = Ordered::array();
  for (const auto& e : bundle.errors) {
    Ordered item;
    place(item, e.path, e.source, e.root);
    item["error"] = e.error;
    errors.push_back(std::move(item));
  }
  Ordered out;
  out["files"] = std::move(files);
  out["errors"] = std::move(errors);
  return out.dump();
}

namespace {

// The awk program that turns the check's output into one hook-output line: backslash, quote
// and tab escaped, each line ended by an escaped line feed, at most 40 lines.
constexpr std::string_view kAwkProgram =
    "function esc(s,  out, i, c) {\n"
    "  out = \"\"\n"
    "  for (i = 1; i <= length(s); i++) {\n"
    "    c = substr(s, i, 1)\n"
    "    if (c == \"\\\\\") out = out \"\\\\\\\\\"\n"
    "    else if (c == \"\\\"\") out = out \"\\\\\\\"\"\n"
    "    else if (c == \"\\t\") out = out \"\\\\t\"\n"
    "    else out = out c\n"
    "  }\n"
    "  return out\n"
    "}\n"
    "BEGIN { printf \"{\\\"hookSpecificOutput\\\":{\\\"hookEventName\\\":\\\"PostToolUse\\\",\\\"additionalContext\\\":"
    "\\\"%s\\\\n\", esc(head) }\n"
    "NR <= 40 { printf \"%s\\\\n\", esc($0) }\n"
    "END { if (NR > 40) printf \"(%d more lines not shown)\", NR - 40; printf \"\\\"}}\\n\" }";

bool is_regular_file_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Builds a shell script that leaves early for files outside case_pattern, runs the check and stays
// silent when it succeeds. On failure the check's output goes to standard output as one JSON line.
// The script ends with status 0 on these paths, so problems are reported through the output alone.
std::string template_script(const HookTemplate& t) {
  std::string s;
  s += "case \"$ZORV_FILE\" in\n";
  s += "  " + std::string(t.case_pattern) + ") ;;\n";
  s += "  *) exit 0 ;;\n";
  s += "esac\n";
  // The status of this assignment is that of the command inside it, so && sees whether the check
  // passed; 2>&1 puts its error output into the report as well.
  s += "out=$(" + std::string(t.check) + " 2>&1) && exit 0\n";
  // tr removes control characters that awk would not escape, but leaves tab (octal 011) and line
  // feed (012), which awk turns into escapes. Both t.check and the awk program are placed between
  // single quotes here, so neither may contain one.
  s += "printf '%s\\n' \"$out\" | tr -d '\\000-\\010\\013-\\037\\177' | awk -v head='" + std::string(t.check) +
       " reports problems after this change:' '\n";
  s += kAwkProgram;
  s += "\n'\n";
  s += "exit 0";
  return s;
}

nlohmann::json template_group(const HookTemplate& t) {
  nlohmann::json handler = {{"type", "command"}, {"command", template_script(t)}, {"timeout", 120}};
  // The explicit array keeps a list of one handler from being read as the handler itself.
  return {{"matcher", "editFile|writeFile"}, {"hooks", nlohmann::json::array({handler})}};
}

std::vector<const HookTemplate*> templates_for(const std::filesystem::path& root) {
  std::vector<const HookTemplate*> out;
  for (const auto& t : kHookTemplates)
    if (is_regular_file_following_links(root / t.detect_file)) out.push_back(&t);
  return out;
}

base::Result<nlohmann::json> template_for(const std::filesystem::path& root, std::string_view id) {
  for (const auto& t : kHookTemplates) {
    if (t.id != id) continue;
    if (!is_regular_file_following_links(root / t.detect_file))
      return base::fail("Die Vorlage passt nicht zu diesem Ordner, " + std::string(t.detect_file) + " fehlt.");
    return template_group(t);
  }
  return base::fail("Unbekannte Vorlage \"" + std::string(id) + "\".");
}

base::Result<std::filesystem::path> shared_root(const std::filesystem::path& root,
                                                const std::vector<std::filesystem::path>& granted) {
  if (std::ranges::none_of(granted, [&](const auto& g) { return base::components_equal(g, root); }))
    return base::fail("Der Ordner ist nicht freigegeben.");
  return root;
}

// Returns the new file text, an empty optional when the group is already there and nothing needs
// writing, or an error when the existing text does not fit. With no existing file and the event
// PostToolUse, the text holds {"hooks":{"PostToolUse":[group]}}.
base::Result<std::optional<std::string>> with_hook_group(const std::optional<std::string>& existing,
                                                         std::string_view event, const nlohmann::json& group) {
  nlohmann::json root = nlohmann::json::object();
  if (existing) {
    ASSIGN_OR_RETURN(root, root_object(*existing));
  }
  auto hooks = root.find("hooks");
  if (hooks == root.end()) hooks = root.emplace("hooks", nlohmann::json::object()).first;
  // A value of an unexpected type is refused rather than replaced, which would drop what the user
  // put there. This includes an explicit null.
  if (!hooks->is_object()) return base::fail("\"hooks\" in der Datei ist kein Objekt und wird nicht verändert.");
  auto list = hooks->find(event);
  if (list == hooks->end()) list = hooks->emplace(std::string(event), nlohmann::json::array()).first;
  if (!list->is_array())
    return base::fail("\"hooks." + std::string(event) + "\" in der Datei ist keine Liste und wird nicht verändert.");
  // Compared as canonical text, so the same group with other spacing or key order counts as
  // present.
  const std::string wanted = canonical_json(group);
  for (const auto& present : *list)
    if (canonical_json(present) == wanted) return std::optional<std::string>();
  list->push_back(group);
  // The whole file is written anew, with two-space indents and sorted keys, so its earlier layout
  // is not kept.
  return std::optional<std::string>(indented_json(root) + "\n");
}

base::Result<std::filesystem::path> write_local_settings(const std::filesystem::path& root, std::string_view text) {
  const std::filesystem::path folder = root / ".ambrel";
  // The project folder and its .ambrel are held open without following a link anywhere on the
  // way, so a folder swapped for a link after the check cannot move the write elsewhere.
  const auto parts = base::path_components(root.native());
  if (parts.empty() || parts.front().kind != base::ComponentKind::Root)
    return base::fail("Der Projektordner ist kein gewöhnlicher Ordner und wird nicht beschrieben.");
  auto project = base::open_folder_no_links(parts, parts.size());
  if (!project) {
    if (project.error().os_code == ELOOP || project.error().os_code == ENOTDIR)
      return base::fail("Der Projektordner ist kein gewöhnlicher Ordner und wird nicht beschrieben.");
    return base::fail(project.error().text());
  }
  struct stat st {};
  if (::fstatat(project->get(), ".ambrel", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return base::fail(base::os_error_text(errno));
    if (::mkdirat(project->get(), ".ambrel", 0777) != 0 && errno != EEXIST)
      return base::fail(base::os_error_text(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    return base::fail(".ambrel: ist kein gewöhnlicher Ordner und wird nicht beschrieben.");
  }
  // Repeats the folder test at the moment of opening: O_NOFOLLOW and O_DIRECTORY make a link or a
  // file swapped in after the check fail here.
  base::UniqueFd dir(::openat(project->get(), ".ambrel", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR)
      return base::fail(".ambrel: ist kein gewöhnlicher Ordner und wird nicht beschrieben.");
    return base::fail(base::os_error_text(errno));
  }
  constexpr std::string_view kName = "settings.local.json";
  // A missing file is fine and is created by the write below. A link is refused rather than
  // followed or replaced.
  if (::fstatat(dir.get(), kName.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return base::fail(base::os_error_text(errno));
  } else if (!S_ISREG(st.st_mode)) {
    return base::fail("Die Einstellungsdatei ist ein Verweis oder keine Datei und wird nicht beschrieben.");
  }
  base::AtomicFileOptions options;
  options.mode = std::nullopt;  // 0666 under the umask, as any file the user makes
  options.durability = base::Durability::Sync;
  options.temp_prefix = ".settings.local.json.";
  // Written relative to the held descriptor and not through the path in folder, so renaming a
  // folder in between does not change where the text goes.
  auto written = base::write_file_atomically(dir.get(), kName, text, options);
  if (!written)
    return base::fail("Die Einstellungsdatei konnte nicht geschrieben werden: " + written.error().error.text());
  return folder / kName;
}

}  // namespace agent_settings
