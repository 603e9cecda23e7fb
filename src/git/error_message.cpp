/*
 * Looks for known failure phrases in the lower-cased stderr of a git run and returns the fixed
 * sentence of the first rule that matches. With no match it quotes the trimmed stderr, then the
 * trimmed stdout, and ends with a general sentence, so the result is never empty.
 */
#include "git/captured_run.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace git {
namespace {

struct Rule {
  // Matched against lower-cased text, so each pattern must be lower case itself. A rule with fewer
  // than six leaves the remaining slots as empty views.
  std::array<std::string_view, 6> patterns;
  std::string_view message;
};

// Rule order decides when a text holds patterns of several rules. The credential hint names
// the Secret Service helper that stands in for the macOS keychain on Linux.
constexpr Rule kRules[] = {
    {{"please tell me who you are", "user.email", "user.name", "empty ident"},
     "Git-Identität ist nicht gesetzt. Bitte zuerst user.name und user.email konfigurieren (git config --global "
     "user.name / user.email)."},
    {{"terminal prompts disabled", "could not read username", "could not read password", "authentication failed",
      "permission denied (publickey)", "host key verification failed"},
     "Zugangsdaten fehlen oder sind ungültig. Passwort-Abfragen sind hier nicht möglich — hinterlege einen "
     "SSH-Schlüssel oder einen Credential-Helper (z. B. git config --global credential.helper libsecret bzw. "
     "manager) und versuche es erneut."},
    {{"transport 'file' not allowed"},
     "Das Remote zeigt auf einen lokalen Pfad oder eine file://-URL. Diesen Weg nutzt die App in einem nicht "
     "vertrauenswürdigen Ordner nicht, weil Konfiguration und Hooks des Ziel-Repositorys mitlaufen würden. Fetch, "
     "Pull, Push und das Pushen eines Tags gehen damit nur in einem als vertrauenswürdig markierten Ordner. Markiere "
     "den Ordner als vertrauenswürdig oder nutze ein Remote über https oder ssh."},
    {{"does not have a commit checked out"},
     "Ein Unterordner ist ein leeres eingebettetes Git-Repository (noch kein Commit) und kann nicht bereitgestellt "
     "werden. Lösche dessen .git-Ordner, trage den Ordner in .gitignore ein oder erstelle darin einen Commit."},
};

}  // namespace

// The exit code is not looked at: the caller decides that the run failed, and a successful one
// would get a failure sentence too.
std::string git_error_message(const GitRun& run) {
  const std::string_view err = base::trim_unicode_white_space(run.stderr_text);
  const std::string lower = base::unicode_lower(err);
  for (const Rule& rule : kRules) {
    for (std::string_view p : rule.patterns) {
      // An empty view is found in every string, so without the check the unused slots of the first
      // rule would match every failure.
      if (!p.empty() && lower.find(p) != std::string::npos) return std::string(rule.message);
    }
  }
  // Quotes err, not lower, to keep git's own capitals.
  if (!err.empty()) return fmt::format("Git-Fehler: {}", err);
  const std::string_view out = base::trim_unicode_white_space(run.stdout_text);
  if (!out.empty()) return fmt::format("Git-Fehler: {}", out);
  return "Der Git-Befehl ist fehlgeschlagen.";
}

}  // namespace git
