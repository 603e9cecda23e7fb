#pragma once
// The words of a shell command line as the protected-command guard reasons with them: splitting a
// line into words and operator tokens (POSIX or Windows-style escaping), expanding the tilde and
// variable references, one level of brace alternatives, lexical normalisation and the program name
// a word would start. None of it is a shell: it over-approximates cheaply and leaves the rest as
// written. No file-system access.
//
// Thread-safety: pure functions; `ExpandContext::env` is called on the caller's thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workspace_access {

enum class Dialect : unsigned char { Posix, WindowsStyle };

// A variable lookup: the value of a name, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct ExpandContext {
  std::string cwd;  // the working folder as text (invalid UTF-8 replaced)
  EnvLookup env;
};

// The words and operator tokens of `line`; words are never empty.
[[nodiscard]] std::vector<std::string> script_words(std::string_view line, Dialect dialect);

// Non-empty and made only of ; & | ( ) < >.
[[nodiscard]] bool is_operator(std::string_view word);

// How `~+` and the name `pwd` resolve: through the context's working folder (command lines) or
// through the variable PWD like any other name (search patterns).
enum class PwdSource : unsigned char { WorkingFolder, Variable };

// The tilde forms, then `${NAME}` / `${env:NAME}`, `$env:NAME`, `$NAME` and `%NAME%`; unresolved
// references stay as written and values are not scanned again.
[[nodiscard]] std::string expand(std::string_view word, const ExpandContext& context,
                                 PwdSource pwd = PwdSource::WorkingFolder);

// The home folder: HOME, else USERPROFILE.
[[nodiscard]] std::optional<std::string> home_folder(const EnvLookup& env);

// One string per comma-separated part of the first `{…}` holding a comma; else the word alone.
[[nodiscard]] std::vector<std::string> brace_alternatives(std::string_view word);

// "." dropped, ".." removing the last name appended (dropped at the root or when there is none).
[[nodiscard]] std::string lexical(std::string_view path);

// Lower-cased, last component, one ".exe" removed; empty when the word has no last name.
[[nodiscard]] std::string program_name(std::string_view word);

}  // namespace workspace_access
