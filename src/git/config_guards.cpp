/*
 * Decides which settings in a repository's own git configuration must be refused or overridden
 * before git runs there. The listing is parsed once into entries with scope, key and value, and
 * the other functions work on that list, telling the user's scopes from the repository's. Some
 * answer with a refusal that names the setting; others return `key=value` overrides that put the
 * user's value, or a neutral one, in place of the repository's. Keys are compared in lower case,
 * the form in which git lists section and variable names; order in the list matters, because a
 * later entry wins over an earlier one.
 */
#include "git/internal/config_guards.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/ascii.h"

namespace git {
namespace {

// U+FFFD in UTF-8, which lossy decoding puts in place of invalid bytes. A key that contains it may
// not be the key git really has, so an override would miss its target.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whatever is not a user scope counts as the repository's, so `local`, `worktree` and a scope name
// unknown here are all treated with the same caution.
bool is_repo(const ConfigEntry& e) { return !is_user_scope(e.scope); }

// Returns a pointer into `entries`, valid only while that vector is unchanged; null when the
// repository sets none of the keys.
const ConfigEntry* first_repo_entry(const std::vector<ConfigEntry>& entries,
                                    std::initializer_list<std::string_view> keys) {
  for (const auto& e : entries) {
    if (is_repo(e) && std::find(keys.begin(), keys.end(), e.key) != keys.end()) return &e;
  }
  return nullptr;
}

// Overrides are written as `key=value`, so an '=' inside the key would move the point where name
// and value part.
bool unsafe_in_assignment(std::string_view text) {
  return text.find('=') != std::string_view::npos || text.find(kReplacement) != std::string_view::npos;
}

std::string unsafe_key_refusal(std::string_view key) {
  return fmt::format(
      "Die Git-Konfiguration enthält einen Schlüssel, den die App nicht sicher überschreiben kann ({}). Aus "
      "Sicherheitsgründen wird der Befehl nicht ausgeführt.",
      key);
}

bool has_subsection_variable(std::string_view key, std::string_view section, std::string_view variable) {
  // The length test demands at least one character between the two dots. `http.proxy` has 10
  // characters and 11 are not enough, so it fails, while `http.x.proxy` with 12 passes.
  return key.size() > section.size() + variable.size() + 2 && key.starts_with(section) && key[section.size()] == '.' &&
         key.ends_with(variable) && key[key.size() - variable.size() - 1] == '.';
}

// Where git sends an http request: the proxy (a remote's own before http.<url>.proxy before
// http.proxy) and the address a host name resolves to. Multi-valued: the resolve list, which an
// empty value clears.
bool is_route_list(std::string_view key) {
  return key == "http.curloptresolve" || has_subsection_variable(key, "http", "curloptresolve");
}
bool is_route_key(std::string_view key) {
  return key == "http.proxy" || has_subsection_variable(key, "http", "proxy") ||
         has_subsection_variable(key, "remote", "proxy") || is_route_list(key);
}

// Keeps a name unless it equals the one directly before it.
void push_unless_repeat(std::vector<std::string>& list, std::string name) {
  if (list.empty() || list.back() != name) list.push_back(std::move(name));
}

bool points_to_local_or_helper(std::string_view base) {
  // Lower case is used for the prefixes alone, so `FILE:` is caught too; the path test gets the
  // text as it was.
  const std::string lower = base::ascii_lower(base);
  if (lower.starts_with("file:") || lower.starts_with("ext::") || lower.starts_with("fd::")) return true;
  return names_local_path(base);
}

}  // namespace

bool names_local_path(std::string_view url) {
  if (url.find("://") != std::string_view::npos || url.find("::") != std::string_view::npos) return false;
  // A single letter and a colon is read as a drive, so `C:/work` is local although its colon comes
  // before the slash.
  if (url.size() >= 2 && ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z')) && url[1] == ':')
    return true;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  // Git's rule for `host:path`: a colon before the first slash means a remote host. In
  // `host:dir/x` the colon is at 4 and the slash at 8, so it is remote; in `./a:b` the slash at 1
  // comes before the colon at 3, so it is local.
  const auto slash = url.find('/');
  return slash != std::string_view::npos && slash < colon;
}

bool is_user_scope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

// Expects scope and entry in turn, each ended by NUL, with key and value separated by a line feed.
// `local\0core.bare\nfalse\0` gives one entry with scope `local`, key `core.bare` and value
// `false`.
std::vector<ConfigEntry> parse_config_entries(std::string_view text) {
  std::vector<std::string_view> pieces;
  // `<=` lets a text that ends in NUL yield one last empty piece, which the loop below skips where
  // it expects a scope.
  for (std::size_t at = 0; at <= text.size();) {
    const auto nul = text.find('\0', at);
    if (nul == std::string_view::npos) {
      pieces.push_back(text.substr(at));
      break;
    }
    pieces.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  std::vector<ConfigEntry> entries;
  for (std::size_t i = 0; i < pieces.size();) {
    if (pieces[i].empty()) {
      ++i;
      continue;
    }
    if (i + 1 >= pieces.size()) break;  // a scope without its entry
    const std::string_view kv = pieces[i + 1];
    // Split at the first line feed, since a value may contain more of them. An entry without one
    // is a key with no value: find gives npos, the whole piece becomes the key, and the value is
    // stored as empty.
    const auto lf = kv.find('\n');
    ConfigEntry e{std::string(pieces[i]), std::string(kv.substr(0, lf)),
                  lf == std::string_view::npos ? std::string() : std::string(kv.substr(lf + 1))};
    entries.push_back(std::move(e));
    i += 2;
  }
  return entries;
}

std::optional<std::string> inherited_value(const std::vector<ConfigEntry>& entries,
                                           std::initializer_list<std::string_view> keys) {
  std::optional<std::string> value;
  for (const auto& e : entries) {
    // The last match wins across all the given keys together, not per key, so callers pass several
    // only when they are names for the same setting.
    if (is_user_scope(e.scope) && std::find(keys.begin(), keys.end(), e.key) != keys.end()) value = e.value;
  }
  return value;
}

base::Status reject_repo_merge_drivers(const std::vector<ConfigEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) {
    // 13 is `merge.` (6) plus `.driver` (7), which keeps `merge.driver` out, where the two would
    // overlap. From `merge.foo.driver`, 16 characters long, substr(6, 3) takes `foo`.
    if (is_repo(e) && e.key.size() >= 13 && e.key.starts_with("merge.") && e.key.ends_with(".driver"))
      push_unless_repeat(names, e.key.substr(6, e.key.size() - 13));
  }
  if (names.empty()) return {};
  return base::fail(fmt::format(
      "Das Repository definiert in seiner lokalen Git-Konfiguration einen eigenen Merge-Treiber ({}). Er würde ein "
      "Programm ausführen, und der Ordner ist nicht als vertrauenswürdig markiert. Markiere den Ordner als "
      "vertrauenswürdig oder entferne den Treiber aus .git/config.",
      fmt::join(names, ", ")));
}

base::Status reject_local_url_rewrites(const std::vector<ConfigEntry>& entries) {
  std::vector<std::string> bases;
  for (const auto& e : entries) {
    if (!is_repo(e) || !e.key.starts_with("url.")) continue;
    std::string_view base;
    if (e.key.size() >= 18 && e.key.ends_with(".pushinsteadof")) {
      base = std::string_view(e.key).substr(4, e.key.size() - 18);
    } else if (e.key.size() >= 14 && e.key.ends_with(".insteadof")) {
      base = std::string_view(e.key).substr(4, e.key.size() - 14);
    } else {
      continue;
    }
    // Only the target of the rewrite counts; one that leads to another network address is let
    // through.
    if (points_to_local_or_helper(base)) push_unless_repeat(bases, std::string(base));
  }
  if (bases.empty()) return {};
  return base::fail(fmt::format(
      "Das Repository leitet in seiner lokalen Git-Konfiguration Remote-URLs auf einen lokalen Pfad oder einen "
      "Transport-Helper um (url.{}.insteadOf). Dort würden Konfiguration und Hooks eines anderen Repositorys "
      "mitlaufen, und der Ordner ist nicht als vertrauenswürdig markiert. Markiere den Ordner als vertrauenswürdig "
      "oder entferne den Eintrag aus .git/config.",
      fmt::join(bases, ", url.")));
}

base::Status reject_repo_http_settings(const std::vector<ConfigEntry>& entries) {
  for (const auto& e : entries) {
    if (!is_repo(e) || !e.key.starts_with("http.")) continue;
    // Taking the part after the last dot catches both `http.sslverify` and the form for one URL,
    // `http.<url>.sslverify`. The value is not looked at: setting the key at all is enough for a
    // refusal.
    const std::string_view tail = std::string_view(e.key).substr(e.key.rfind('.') + 1);
    if (tail != "sslverify" && tail != "sslcainfo" && tail != "sslcapath" && tail != "cookiefile" &&
        tail != "extraheader")
      continue;
    return base::fail(fmt::format(
        "Das Repository setzt in seiner lokalen Git-Konfiguration {}. Damit gingen Zugangsdaten an einen Server, den "
        "das Repository wählt, und der Ordner ist nicht als vertrauenswürdig markiert. Markiere den Ordner als "
        "vertrauenswürdig oder entferne den Eintrag aus .git/config.",
        e.key));
  }
  return {};
}

base::Result<std::vector<std::string>> route_overrides(const std::vector<ConfigEntry>& entries) {
  // Views into the key strings of `entries`, each key once, so that a key set several times gets
  // one round of overrides.
  std::vector<std::string_view> keys;
  for (const auto& e : entries) {
    if (is_repo(e) && is_route_key(e.key) && std::find(keys.begin(), keys.end(), e.key) == keys.end())
      keys.push_back(e.key);
  }
  std::vector<std::string> out;
  for (const std::string_view key : keys) {
    if (unsafe_in_assignment(key)) return base::fail(unsafe_key_refusal(key));
    if (is_route_list(key)) {
      // The empty value must come first: it clears what the repository put on the list, and the
      // user's values are then added again in their order. A user value `u` gives
      // `http.curloptresolve=` followed by `http.curloptresolve=u`.
      out.push_back(fmt::format("{}=", key));
      for (const auto& e : entries) {
        if (is_user_scope(e.scope) && e.key == key) out.push_back(fmt::format("{}={}", key, e.value));
      }
      continue;
    }
    // Without a value of the user's for this key, the user's own http.proxy still applies; an
    // empty value means no proxy at all.
    std::optional<std::string> user;
    for (const auto& e : entries) {
      if (is_user_scope(e.scope) && e.key == key) user = e.value;
    }
    // If the repository sets `remote.origin.proxy` and the user has just `http.proxy=u`, the
    // result is `remote.origin.proxy=u`, so the request takes the user's route.
    if (!user) user = inherited_value(entries, {"http.proxy"});
    out.push_back(fmt::format("{}={}", key, user.value_or("")));
  }
  return out;
}

base::Result<std::vector<std::string>> filter_overrides(const std::vector<ConfigEntry>& entries) {
  std::map<std::string, std::string> user;
  std::vector<std::pair<std::string, std::string>> repo;  // key, filter name
  for (const auto& e : entries) {
    if (!e.key.starts_with("filter.")) continue;
    const auto dot = e.key.rfind('.');
    // `filter.` is 7 characters long, so a last dot at 6 means a key such as `filter.clean` that
    // has no filter name.
    if (dot < 7) continue;
    const std::string_view last = std::string_view(e.key).substr(dot + 1);
    if (last != "process" && last != "smudge" && last != "clean") continue;
    if (is_user_scope(e.scope)) {
      // Assignment, not insert: a later user entry replaces an earlier one, as it does in git.
      user[e.key] = e.value;
    } else if (std::none_of(repo.begin(), repo.end(), [&](const auto& p) { return p.first == e.key; })) {
      repo.emplace_back(e.key, e.key.substr(7, dot - 7));
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, name] : repo) {
    if (unsafe_in_assignment(name))
      return base::fail(fmt::format(
          "Das Repository definiert einen Git-Filter mit ungültigem Namen ({}). Aus Sicherheitsgründen wird der Befehl "
          "nicht ausgeführt.",
          name));
    // The user has a command for this very key, so it is put back and the filter stays in use.
    if (auto it = user.find(key); it != user.end()) {
      out.push_back(fmt::format("{}={}", key, it->second));
      continue;
    }
    // An empty command switches the filter off, but git would fail on a filter marked as required,
    // so that mark is lifted too. `clean` and `smudge` of a filter `x` give `filter.x.clean=`,
    // `filter.x.required=false` and `filter.x.smudge=`, with the middle one added once.
    out.push_back(key + "=");
    std::string required = fmt::format("filter.{}.required=false", name);
    if (std::find(out.begin(), out.end(), required) == out.end()) out.push_back(std::move(required));
  }
  return out;
}

std::optional<std::string> pack_program_flag(const std::vector<ConfigEntry>& entries, std::string_view subcommand,
                                             const std::optional<std::string>& remote) {
  std::string_view suffix, flag;
  if (subcommand == "fetch" || subcommand == "pull") {
    suffix = "uploadpack";
    flag = "--upload-pack=git-upload-pack";
  } else if (subcommand == "push") {
    suffix = "receivepack";
    flag = "--receive-pack=git-receive-pack";
  } else {
    return std::nullopt;
  }
  // Without a remote name the key of each remote matches. The name runs to the last dot, so
  // `remote.a.b.uploadpack` belongs to the remote `a.b`.
  auto matches = [&](std::string_view key) {
    if (!key.starts_with("remote.")) return false;
    const auto dot = key.rfind('.');
    if (dot < 7 || key.substr(dot + 1) != suffix) return false;
    return !remote || key.substr(7, dot - 7) == *remote;
  };
  // Collected in a pass of its own, so the result does not depend on whether the user's entry
  // comes before or after the repository's. A key the user sets as well raises no flag.
  std::vector<std::string_view> user_keys;
  for (const auto& e : entries)
    if (is_user_scope(e.scope) && matches(e.key)) user_keys.push_back(e.key);
  for (const auto& e : entries) {
    if (is_repo(e) && matches(e.key) && std::find(user_keys.begin(), user_keys.end(), e.key) == user_keys.end())
      return std::string(flag);
  }
  return std::nullopt;
}

base::Result<std::vector<std::string>> credential_overrides(const std::vector<ConfigEntry>& entries) {
  auto is_credential = [](std::string_view key) {
    return key == "credential.helper" || (key.starts_with("credential.") && key.ends_with(".helper"));
  };
  // With no helper from the repository the user's configuration applies untouched and needs no
  // override.
  if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return is_repo(e) && is_credential(e.key); }))
    return std::vector<std::string>{};
  // Git collects helpers from all scopes, and an empty one clears the list so far. It therefore
  // leads, and the user's helpers, those for single URLs included, follow in their order.
  std::vector<std::string> out{"credential.helper="};
  for (const auto& e : entries) {
    if (!is_user_scope(e.scope) || !is_credential(e.key)) continue;
    if (unsafe_in_assignment(e.key)) return base::fail(unsafe_key_refusal(e.key));
    out.push_back(fmt::format("{}={}", e.key, e.value));
  }
  return out;
}

std::vector<std::string> alternate_refs_override(const std::vector<ConfigEntry>& entries) {
  // The lookup uses the lower-case form of the listing; the override may use mixed case because
  // git ignores case in section and variable names.
  if (!first_repo_entry(entries, {"core.alternaterefscommand"})) return {};
  return {fmt::format("core.alternateRefsCommand={}",
                      inherited_value(entries, {"core.alternaterefscommand"}).value_or(""))};
}

base::Result<bool> git_proxy_needs_clearing(const std::vector<ConfigEntry>& entries, bool env_proxy_set) {
  // With a proxy set through the environment the configuration is not consulted at all, so not
  // even the conflict below is reported.
  if (env_proxy_set) return false;
  if (!first_repo_entry(entries, {"core.gitproxy"})) return false;
  if (inherited_value(entries, {"core.gitproxy"}))
    return base::fail(
        "Das Repository setzt in seiner lokalen Git-Konfiguration core.gitProxy, und deine eigene Konfiguration setzt "
        "ebenfalls einen. Die App kann den Wert des Repositorys so nicht sicher abschalten. Entferne core.gitProxy aus "
        ".git/config.");
  return true;
}

base::Result<std::vector<std::string>> signing_overrides(const std::vector<ConfigEntry>& entries, bool trusted) {
  std::vector<std::string> out;
  // Two names for one setting: either from the repository triggers the override, and the last user
  // value under either name fills it, with git's default `gpg` as the fallback.
  if (first_repo_entry(entries, {"gpg.program", "gpg.openpgp.program"}))
    out.push_back(fmt::format("gpg.program={}",
                              inherited_value(entries, {"gpg.program", "gpg.openpgp.program"}).value_or("gpg")));
  if (first_repo_entry(entries, {"gpg.x509.program"}))
    out.push_back(fmt::format("gpg.x509.program={}", inherited_value(entries, {"gpg.x509.program"}).value_or("gpgsm")));
  if (first_repo_entry(entries, {"gpg.ssh.program"}))
    out.push_back(
        fmt::format("gpg.ssh.program={}", inherited_value(entries, {"gpg.ssh.program"}).value_or("ssh-keygen")));
  if (first_repo_entry(entries, {"gpg.ssh.defaultkeycommand"})) {
    // The user's own command takes the repository's place whether the folder is trusted or not.
    // Without one, a trusted folder gets no override and keeps the repository's command, while an
    // untrusted one is refused.
    if (auto user = inherited_value(entries, {"gpg.ssh.defaultkeycommand"})) {
      out.push_back(fmt::format("gpg.ssh.defaultKeyCommand={}", *user));
    } else if (!trusted) {
      return base::fail(
          "Das Repository setzt in seiner lokalen Git-Konfiguration gpg.ssh.defaultKeyCommand. Das ist ein Programm, "
          "und "
          "der Ordner ist nicht als vertrauenswürdig markiert. Markiere den Ordner als vertrauenswürdig oder entferne "
          "den Eintrag aus .git/config.");
    }
  }
  return out;
}

bool repo_sets_worktree(const std::vector<ConfigEntry>& entries) {
  return first_repo_entry(entries, {"core.worktree"}) != nullptr;
}

}  // namespace git
