/*
 * Judges whether a command line, already split into words, or a search pattern could reach a
 * protected location. For a command, the code first works out which folders the line may have
 * changed into and whether it walks trees, then tests the words against each of those folders. A
 * word that an interpreter would run as a script is split again and sent through the same
 * judgement one level deeper. The first verdict other than Clear ends the work and becomes the
 * refusal text. Commands are also checked against the disk, through canonical paths and a bounded
 * glob walk, whereas patterns are judged by their text alone.
 */
#include "workspace_access/protected_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/clock.h"
#include "base/component_path.h"
#include "base/utf8.h"
#include "workspace_access/path_segments.h"
#include "workspace_core/scope.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

using workspace_access::fold_component;

constexpr std::array<std::string_view, 2> kPowerShellPrograms = {"powershell", "pwsh"};
constexpr std::string_view kEncodedSwitch = "-encodedcommand";
constexpr std::array<std::string_view, 5> kChangeFolder = {"cd", "sl", "pushd", "chdir", "set-location"};
constexpr std::array<std::string_view, 17> kWalkingPrograms = {
    "rg",   "ag",    "fd",    "du",    "7z",      "ack",      "tar",         "zip",        "find",
    "tree", "rsync", "xcopy", "serve", "findstr", "robocopy", "http.server", "http-server"};

// Programs that walk a tree only when a switch asks for it. The flag is per program because "-r"
// differs: for ls it reverses the order and for chmod it takes away read permission, so there only
// "-R" counts in a cluster.
struct SwitchWalker {
  std::string_view program;
  bool lower_r;  // a lower-case "r" in a short-option cluster is its recursion switch
};
constexpr std::array<SwitchWalker, 16> kSwitchWalkers = {{
    {"ls", false},
    {"cp", true},
    {"rm", true},
    {"scp", true},
    {"gci", true},
    {"dir", true},
    {"grep", true},
    {"diff", true},
    {"egrep", true},
    {"fgrep", true},
    {"chmod", false},
    {"chown", false},
    {"chgrp", false},
    {"copy-item", true},
    {"remove-item", true},
    {"get-childitem", true},
}};

// How much of the line is the script: the one word after the switch, or everything up to the end,
// as cmd reads what follows "/c".
enum class NestedScript : unsigned char { Word, RestOfLine };
struct Interpreter {
  std::string_view previous;
  Dialect dialect;
  NestedScript script;
};
// Matched against the folded preceding word, so entries must be lower case. The program itself
// isn't looked at: the word after any "-c" is judged as a script, and then still as a path if the
// script is Clear.
constexpr std::array<Interpreter, 11> kInterpreters = {{
    {"-c", Dialect::Posix, NestedScript::Word},
    {"eval", Dialect::Posix, NestedScript::Word},
    {"/c", Dialect::WindowsStyle, NestedScript::RestOfLine},
    {"/k", Dialect::WindowsStyle, NestedScript::RestOfLine},
    {"-com", Dialect::WindowsStyle, NestedScript::Word},
    {"-comm", Dialect::WindowsStyle, NestedScript::Word},
    {"-comma", Dialect::WindowsStyle, NestedScript::Word},
    {"-comman", Dialect::WindowsStyle, NestedScript::Word},
    {"-command", Dialect::WindowsStyle, NestedScript::Word},
    {"iex", Dialect::WindowsStyle, NestedScript::Word},
    {"invoke-expression", Dialect::WindowsStyle, NestedScript::Word},
}};

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// PowerShell accepts shortened parameter names, so each prefix from "-e" up to the full 15
// characters counts: "-enc" matches, "-ex" doesn't. "-ec" is an alias and no prefix, hence its own
// test.
bool is_encoded_switch(std::string_view lowered) {
  return lowered == "-ec" || (lowered.size() >= 2 && lowered.size() <= 15 && kEncodedSwitch.starts_with(lowered));
}

std::string with_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// expand, then backslashes read as separators.
std::string normalised(std::string_view word, const ExpandContext& context, PwdSource pwd = PwdSource::WorkingFolder) {
  return with_slashes(expand(word, context, pwd));
}

bool has_substitution(std::string_view word) { return word.find_first_of("$`") != std::string_view::npos; }

// The leading components of `path` before the first one holding any of `stops`.
fs::path literal_prefix(const fs::path& path, std::string_view stops) {
  const auto parts = base::path_components(path.native());
  std::size_t n = 0;
  while (n < parts.size() && parts[n].text.find_first_of(stops) == std::string_view::npos) ++n;
  return base::components_to_path(parts, n);
}

// Follows links, and any stat failure counts as absent. In the caller an absent path leads to the
// stricter branch, where the starting folders themselves are judged.
bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Recognises three styles: the long and PowerShell forms ("--recursive", "-rec" and longer), a
// cluster of short options, and cmd's "/s".
bool is_recursion_switch(std::string_view word, bool lower_r_counts) {
  const std::string lowered = fold_component(word);
  if (lowered == "--recursive") return true;
  if (lowered.size() >= 4 && lowered.starts_with("-rec")) return true;
  if (word.size() >= 2 && word[0] == '-' && word[1] != '-') {
    // The cluster must be letters throughout: "-lR" counts, "-rf" counts if lower-case r does, and
    // "-r2" doesn't.
    bool letters = true, has_r = false;
    for (char c : word.substr(1)) {
      letters &= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      has_r |= c == 'R' || (c == 'r' && lower_r_counts);
    }
    if (letters && has_r) return true;
  }
  // Splits joined cmd switches at each slash: "/s/b" yields "", "s", "b" and matches, while "/src"
  // yields "src" and doesn't. The length limit keeps longer paths with a folder named "s" from
  // reading as a switch.
  if (lowered.starts_with('/') && lowered.size() <= 6) {
    std::size_t start = 0;
    while (start <= lowered.size()) {
      const std::size_t slash = std::min(lowered.find('/', start), lowered.size());
      if (std::string_view(lowered).substr(start, slash - start) == "s") return true;
      start = slash + 1;
    }
  }
  return false;
}

// Looks at every word as a possible program name, since a line can chain commands or put one
// behind another. The result covers the whole line: in "ls -r | grep x", grep lets lower-case r
// count, so the "-r" given to ls makes the line recursive.
Recursive recursive_flag(const std::vector<std::string>& words) {
  std::vector<std::string> names;
  names.reserve(words.size());
  for (const auto& w : words) names.push_back(program_name(w));
  for (const auto& n : names)
    if (in_table(kWalkingPrograms, n)) return Recursive::Yes;
  bool switch_walker = false, lower_r = false;
  for (const auto& n : names) {
    for (const SwitchWalker& s : kSwitchWalkers) {
      if (s.program != n) continue;
      switch_walker = true;
      lower_r |= s.lower_r;
    }
  }
  if (!switch_walker) return Recursive::No;
  for (const auto& w : words)
    if (is_recursion_switch(w, lower_r)) return Recursive::Yes;
  return Recursive::No;
}

// The folders the line may have changed into; nullopt when there would be more than the bound.
std::optional<std::vector<fs::path>> candidate_folders(const fs::path& working_folder,
                                                       const std::vector<std::string>& words,
                                                       const ExpandContext& context) {
  const std::optional<std::string> home = home_folder(context.env);
  // The starting folder stays a candidate, because a change of folder may fail or not be run. Each
  // change applies to every candidate so far: from /w, "cd a" and "cd b" give /w, /w/a, /w/b and
  // /w/a/b. The list can double each time, which is why it is bounded.
  std::vector<fs::path> out{working_folder};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!in_table(kChangeFolder, fold_component(words[i]))) continue;
    // Collected apart from `out`, since appending to `out` while looping over it would invalidate
    // the iteration.
    std::vector<fs::path> fresh;
    // Without a usable literal target (end of line, "-", an operator or a substitution) the home
    // folder is taken as the destination, if one is known.
    const bool has_target =
        i + 1 < words.size() && words[i + 1] != "-" && !is_operator(words[i + 1]) && !has_substitution(words[i + 1]);
    if (has_target) {
      const std::string target = normalised(words[i + 1], context);
      for (const fs::path& c : out) fresh.emplace_back(lexical(base::join_path(c, target).native()));
    } else if (home) {
      fresh.emplace_back(*home);
    }
    for (fs::path& f : fresh) {
      const bool known =
          std::any_of(out.begin(), out.end(), [&](const fs::path& c) { return base::components_equal(c, f); });
      if (known) continue;
      // Tested after the duplicate check, so returning to a known folder never uses up the bound.
      if (out.size() == kMaxCandidateFolders) return std::nullopt;
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The places a word may name besides itself: after "=", and a short option's glued value.
std::vector<std::string_view> path_candidates(std::string_view word) {
  // The results are views into `word`, which must outlive them. "--out=/x" leaves just "/x",
  // "-I/a" leaves "/a", and "-rf" leaves nothing, because its glued part is shorter than two
  // characters and the word itself starts with "-".
  std::vector<std::string_view> out{word};
  if (auto eq = word.find('='); eq != std::string_view::npos) out.push_back(word.substr(eq + 1));
  if (word.size() > 1 && word[0] == '-' && word[1] != '-' && word.size() - 2 >= 2) out.push_back(word.substr(2));
  std::erase_if(out, [](std::string_view c) { return c.empty() || c.starts_with('-'); });
  return out;
}

std::optional<CommandVerdict> nested_script(const workspace_access::ProtectedLocations& locations,
                                            const fs::path& working_folder, const std::vector<std::string>& words,
                                            std::size_t i, const ExpandContext& context, int depth) {
  // Scripts are opened at depths 0, 1 and 2, which bounds the recursion. A nullopt means that the
  // word isn't treated as a script, as opposed to a script found Clear.
  if (i == 0 || depth > 2) return std::nullopt;
  const std::string previous = fold_component(words[i - 1]);
  for (const Interpreter& interpreter : kInterpreters) {
    if (interpreter.previous != previous) continue;
    std::string script;
    if (interpreter.script == NestedScript::Word) {
      script = words[i];
    } else {
      for (std::size_t k = i; k < words.size(); ++k) {
        if (k > i) script += ' ';
        script += words[k];
      }
      // "^" is cmd's escape character; without it "a^b" reads as the "ab" that cmd would see.
      std::erase(script, '^');
    }
    return reaches_protected_words(locations, working_folder, script_words(script, interpreter.dialect), context,
                                   depth + 1);
  }
  return std::nullopt;
}

// Tests both directions: the path is blocked itself, or something protected lies beneath it.
bool holds_or_is_protected(const workspace_access::ProtectedLocations& locations, const fs::path& path) {
  return locations.blocks_access(path) || locations.contains_protected(path);
}

// The glob listing of `joined`, bounded by matches, time and entries read.
CommandVerdict judge_glob(const workspace_access::ProtectedLocations& locations, const fs::path& joined) {
  auto glob = base::PathGlob::compile(joined.native(), guard_glob_options());
  if (!glob) return CommandVerdict::Clear;
  const auto pattern = base::path_components(joined.native());
  // With "**" a match can have more or fewer components than the pattern, so the two can't be
  // compared position by position and hidden names are not skipped.
  const bool any_depth = std::any_of(pattern.begin(), pattern.end(), [](const base::Component& c) {
    return c.text.find("**") != std::string_view::npos;
  });
  base::Clock& clock = base::clock();
  const auto deadline = clock.steady_now() + kGlobTimeLimit;
  std::size_t entries = 0, matches = 0;
  bool limit = false, found = false;
  base::GlobWalkHooks hooks;
  hooks.on_entry = [&] {
    // Checked at every entry: a walk through a large tree with few matches is bounded too.
    if (++entries > kMaxGlobEntries || clock.steady_now() > deadline) {
      limit = true;
      return base::GlobWalkStep::Stop;
    }
    return base::GlobWalkStep::Continue;
  };
  hooks.on_match = [&](const fs::path& match) {
    if (++matches > kMaxGlobMatches || clock.steady_now() > deadline) {
      limit = true;
      return base::GlobWalkStep::Stop;
    }
    if (!any_depth) {
      // A shell's "*" does not match hidden names; the walker lets it, so skip those here.
      const auto parts = base::path_components(match.native());
      if (parts.size() == pattern.size()) {
        for (std::size_t k = 0; k < parts.size(); ++k)
          if (parts[k].text.starts_with('.') && !pattern[k].text.starts_with('.')) return base::GlobWalkStep::Continue;
      }
    }
    // A match may be a link, so its target is judged; if it can't be resolved, the name as matched
    // is used.
    auto canonical = base::canonicalize(match);
    if (holds_or_is_protected(locations, canonical ? *canonical : match)) {
      found = true;
      return base::GlobWalkStep::Stop;
    }
    return base::GlobWalkStep::Continue;
  };
  glob->walk(hooks);
  // A hit is final. A walk cut short says nothing about the entries it didn't read, so the glob's
  // base decides: if it is or holds something protected the command is too broad, otherwise Clear.
  if (found) return CommandVerdict::Protected;
  if (!limit) return CommandVerdict::Clear;
  return holds_or_is_protected(locations, glob->base()) ? CommandVerdict::TooBroad : CommandVerdict::Clear;
}

}  // namespace

std::string verdict_text(CommandVerdict verdict) {
  switch (verdict) {
    case CommandVerdict::Protected: return workspace_core::fs_error_string("protectedLocation", kProtectedMessage);
    case CommandVerdict::TooBroad: return std::string(kTooBroadText);
    case CommandVerdict::Encoded: return std::string(kEncodedText);
    case CommandVerdict::Clear: return {};
  }
  return {};
}

base::GlobOptions guard_glob_options() {
  // Uses the same fold as the protected-location comparison, so a wildcard and a plain name treat
  // case alike.
  return {base::GlobSlash::Separator, base::GlobUnit::CodePoint, &workspace_access::fold_component};
}

// Judges one word against one folder, cheapest test first: the text, then the canonical path, and
// the glob walk only if wildcards remain.
CommandVerdict reaches_protected(const workspace_access::ProtectedLocations& locations, const fs::path& folder,
                                 std::string_view word, const ExpandContext& context, Recursive recursive) {
  const std::string norm = normalised(word, context);
  std::string literal = norm;
  if (const std::size_t sub = norm.find_first_of("$`"); sub != std::string::npos) {
    // For "a/b$X/c" the last slash before the substitution leaves "a/", dropping the half-known
    // name. A substitution at position 0 needs its own case: 0 - 1 would wrap round and rfind
    // would find a slash behind it.
    const std::size_t slash = sub == 0 ? std::string::npos : norm.rfind('/', sub - 1);
    if (slash == std::string::npos) {
      // Nothing literal before the substitution: only a line-leading one with a telling shape counts.
      if (norm[0] != '$' && norm[0] != '`') return CommandVerdict::Clear;
      if (recursive == Recursive::Yes) return CommandVerdict::Protected;
      for (const base::Component& c : base::path_components(norm)) {
        if (c.kind == base::ComponentKind::ParentDir) return CommandVerdict::Protected;
        if (c.text.size() == 7 && workspace_access::same_component_fold(c.text, ".ambrel"))
          return CommandVerdict::Protected;
      }
      return CommandVerdict::Clear;
    }
    literal = norm.substr(0, slash + 1);
  } else if (literal.empty()) {
    return CommandVerdict::Clear;
  }
  const fs::path joined(lexical(base::join_path(folder, literal).native()));
  if (locations.blocks_access(joined)) return CommandVerdict::Protected;
  // Also tests the word as typed, neither expanded nor joined to the folder.
  if (locations.blocks_access(fs::path(lexical(word)))) return CommandVerdict::Protected;
  // The root folder itself is accepted unless the line walks trees.
  const bool judge_contains = recursive == Recursive::Yes || base::parent_path(joined).has_value();
  // So "ls /" passes this test but "find /" doesn't, if anything protected exists. Other folders
  // are refused for what lies beneath them even without recursion.
  if (judge_contains && locations.contains_protected(joined)) return CommandVerdict::Protected;
  // Catches links that the text can't show. A path that doesn't resolve, such as a file yet to be
  // created, keeps the verdict from its text.
  if (auto canonical = base::canonicalize(joined)) {
    if (locations.blocks_access(*canonical) || (judge_contains && locations.contains_protected(*canonical)))
      return CommandVerdict::Protected;
  }
  if (!base::Glob::has_wildcard(literal)) return CommandVerdict::Clear;
  return judge_glob(locations, joined);
}

CommandVerdict reaches_protected_words(const workspace_access::ProtectedLocations& locations,
                                       const fs::path& working_folder, const std::vector<std::string>& words,
                                       const ExpandContext& context, int depth) {
  const bool powershell = std::any_of(
      words.begin(), words.end(), [](const std::string& w) { return in_table(kPowerShellPrograms, program_name(w)); });
  // Comes first because an encoded script can't be read, so no later test could judge it. Once a
  // PowerShell program appears, every word of the line is checked for the switch.
  if (powershell) {
    for (const auto& w : words)
      if (is_encoded_switch(fold_component(w))) return CommandVerdict::Encoded;
  }

  const auto candidates = candidate_folders(working_folder, words, context);
  if (!candidates) return CommandVerdict::TooBroad;  // fail closed: a dropped candidate could be a `cd ~`

  const Recursive recursive = recursive_flag(words);
  // A tree walker given no existing path walks its current folder, which no word names. With "rg
  // foo" and no file "foo", the candidate folders themselves must therefore hold nothing
  // protected; with "rg foo src" and an existing "src", the loop over the words judges it.
  if (recursive == Recursive::Yes) {
    bool path_argument = false;
    for (std::size_t i = 1; i < words.size() && !path_argument; ++i) {
      const std::string& w = words[i];
      if (w.starts_with('-') || is_operator(w) || w.find('$') != std::string::npos) continue;
      const std::string target = normalised(w, context);
      for (const fs::path& c : *candidates) {
        if (path_exists(base::join_path(c, target))) {
          path_argument = true;
          break;
        }
      }
    }
    if (!path_argument) {
      for (const fs::path& c : *candidates)
        if (locations.contains_protected(c)) return CommandVerdict::Protected;
    }
  }

  std::unordered_set<std::string_view> examined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!examined.insert(word).second) continue;
    if (auto nested = nested_script(locations, working_folder, words, i, context, depth);
        nested && *nested != CommandVerdict::Clear)
      return *nested;
    // Covers the whole expanded word on its own, including words starting with "-", which
    // path_candidates drops.
    if (locations.blocks_access(fs::path(lexical(normalised(word, context))))) return CommandVerdict::Protected;
    for (std::string_view candidate : path_candidates(word)) {
      for (const std::string& alternative : brace_alternatives(candidate)) {
        for (const fs::path& folder : *candidates) {
          const CommandVerdict v = reaches_protected(locations, folder, alternative, context, recursive);
          if (v != CommandVerdict::Clear) return v;
        }
      }
    }
  }
  return CommandVerdict::Clear;
}

// The entry point for a command, at depth 0. An empty word list is Clear and so succeeds.
base::Status check_command(const workspace_access::ProtectedLocations& locations, const fs::path& working_folder,
                           const std::vector<std::string>& words, const EnvLookup& env) {
  const ExpandContext context{base::utf8_lossy(working_folder.native()), env};
  const CommandVerdict verdict = reaches_protected_words(locations, working_folder, words, context, 0);
  if (verdict == CommandVerdict::Clear) return {};
  return base::fail(verdict_text(verdict));
}

base::Status check_pattern(const workspace_access::ProtectedLocations& locations, const fs::path& folder,
                           std::string_view pattern, const EnvLookup& env) {
  const ExpandContext context{base::utf8_lossy(folder.native()), env};
  const fs::path pattern_path(
      lexical(base::join_path(folder, normalised(pattern, context, PwdSource::Variable)).native()));
  const fs::path prefix = literal_prefix(pattern_path, "*?[{");
  const bool inside = base::has_component_prefix(prefix, fs::path(lexical(folder.native())));
  if (locations.blocks_access(pattern_path) || locations.blocks_access(prefix) ||
      (!inside && locations.contains_protected(prefix)))
    return base::fail(verdict_text(CommandVerdict::Protected));
  return {};
}

}  // namespace workspace_access
