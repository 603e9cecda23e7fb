/*
 * Wraps the git runner and the text handling around it. A command body resolves its folder with
 * scoped_dir, checks user values with the validate functions, then runs git through a checked call
 * or a one-line read. The parsing helpers mostly return views into the captured text, so that text
 * must outlive their results. Malformed numbers become 0 and malformed quoting leaves the name as
 * it was, so neither raises an error.
 */
#include "git/call_helpers.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/read_prefix.h"
#include "base/utf8.h"
#include "git/captured_run.h"
#include "workspace_access/path_resolution.h"

namespace git {

base::Result<std::filesystem::path> scoped_dir(const workspace_access::ZorivuState& state, std::string_view cwd) {
  const workspace_access::ScopedRoots view = state.scoped(workspace_core::Scope::Code);
  ASSIGN_OR_RETURN(std::filesystem::path dir,
                   workspace_access::resolve_path(view, cwd, workspace_access::Reach::Extended));
  std::error_code ec;
  // The error_code overload keeps a filesystem error from throwing; it counts as not being a
  // folder.
  if (!std::filesystem::is_directory(dir, ec)) return base::fail("Das Arbeitsverzeichnis ist kein Ordner.");
  return dir;
}

namespace {
base::Result<std::string> checked(base::Result<GitRun> run) {
  if (!run) return base::fail(std::move(run).error());
  if (run->code == 0) return std::move(run->stdout_text);
  return base::fail(git_error_message(*run));
}
}  // namespace

base::Result<std::string> git_checked_limited(const std::filesystem::path& dir, GitPosture posture,
                                              std::vector<std::string> args, std::uint64_t time_limit_secs,
                                              std::size_t stdout_cap) {
  return checked(run_git_with_env(dir, posture, std::move(args), time_limit_secs, stdout_cap, Trust::Untrusted));
}

// Differs from git_checked_limited in that the caller picks the trust level, while the output cap
// is fixed at kReadCap.
base::Result<std::string> git_checked_hooked(const std::filesystem::path& dir, GitPosture posture,
                                             std::vector<std::string> args, std::uint64_t time_limit_secs,
                                             Trust trust) {
  return checked(run_git_with_env(dir, posture, std::move(args), time_limit_secs, kReadCap, trust));
}

std::optional<std::string> git_single_line(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto run = run_git_with_env(dir, GitPosture::Read, std::move(args), kLocalSecs, kReadCap, Trust::Untrusted);
  // A cut output is refused even at exit code 0, since part of a value could pass for a whole one.
  if (!run || run->code != 0 || run->truncated) return std::nullopt;
  const std::string_view line = trim_ws(run->stdout_text);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// The suffix makes git peel the name down to a commit: "v1" is asked as "v1^{commit}", so an
// annotated tag gives the commit it points to, and a name that leads to no commit gives nothing.
std::optional<std::string> ref_commit(const std::filesystem::path& dir, std::string_view ref) {
  return git_single_line(dir, {"rev-parse", "--verify", "--quiet", fmt::format("{}^{{commit}}", ref)});
}

std::string_view raw_stdout(const GitRun& run) {
  std::string_view out = run.stdout_text;
  // The marker plus the newline before it. Both must be there and the run must be flagged as
  // truncated, so output that merely ends in the same text is kept whole.
  const std::size_t tail = kCutMarker.size() + 1;
  if (run.truncated && out.size() > tail && out.ends_with(kCutMarker) && out[out.size() - tail] == '\n')
    return out.substr(0, out.size() - tail);
  return out;
}

// Trimming serves the emptiness test only; the value itself is not changed. That test comes first
// because front() needs at least one character. A leading '-' is refused because git would read
// the value as an option, and a NUL would end the argument early.
base::Status validate_token(std::string_view value, std::string_view label) {
  if (trim_ws(value).empty()) return base::fail(fmt::format("{} darf nicht leer sein.", label));
  if (value.find('\0') != std::string_view::npos)
    return base::fail(fmt::format("{} enthält ein ungültiges Zeichen (NUL).", label));
  if (value.front() == '-') return base::fail(fmt::format("{} darf nicht mit '-' beginnen.", label));
  return {};
}

base::Status validate_ref_name(std::string_view value, std::string_view label) {
  TRY(validate_token(value, label));
  if (value.find(':') != std::string_view::npos || value.starts_with('+'))
    return base::fail(fmt::format("{} darf weder ':' enthalten noch mit '+' beginnen.", label));
  return {};
}

base::Status validate_hash(std::string_view value) {
  const bool hex = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // all_of is true for an empty value, so the length check is what refuses it.
  if (value.size() < 4 || value.size() > 64 || !hex)
    return base::fail("Der Commit-Hash ist ungültig (erwartet werden 4 bis 64 Hex-Zeichen).");
  return {};
}

// Unlike validate_token this accepts a leading '-', which is legal in a file name, so such a path
// belongs after "--" on the command line.
base::Status validate_path(std::string_view value) {
  if (trim_ws(value).empty()) return base::fail("Der Pfad darf nicht leer sein.");
  if (value.find('\0') != std::string_view::npos) return base::fail("Der Pfad enthält ein ungültiges Zeichen (NUL).");
  return {};
}

// Splits paths, in order, into batches whose estimated length together with the leading arguments
// stays within kBudget. Each argument costs its size plus 3. With leading arguments costing 100,
// paths may add 4900. The batches hold paths only, so the caller puts the leading arguments before
// each one. No paths give no batches.
std::vector<std::vector<std::string>> argv_batches(const std::vector<std::string>& leading,
                                                   const std::vector<std::string>& paths) {
  constexpr std::size_t kBudget = 5000;
  std::size_t base = 0;
  for (const auto& a : leading) base += a.size() + 3;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> batch;
  std::size_t count = base;
  for (const auto& p : paths) {
    // The emptiness test lets a path that exceeds the budget alone go out in a batch of its own.
    if (!batch.empty() && count + p.size() + 3 > kBudget) {
      batches.push_back(std::move(batch));
      batch.clear();
      count = base;
    }
    batch.push_back(p);
    count += p.size() + 3;
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

std::vector<std::string_view> z_fields(std::string_view text, bool cut) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  for (;;) {
    const auto nul = text.find('\0', at);
    if (nul == std::string_view::npos) {
      fields.push_back(text.substr(at));
      break;
    }
    fields.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  // After a cut the last field may be incomplete, so it is dropped. Uncut text ending in NUL keeps
  // an empty last field: "a\0b\0" gives "a", "b" and "".
  if (cut && !fields.empty()) fields.pop_back();
  return fields;
}

std::string unquote_path(std::string_view field) {
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::string(field);
  std::string out;
  for (std::size_t i = 1; i + 1 < field.size(); ++i) {
    char c = field[i];
    if (c == '"') return std::string(field);  // not one whole quoted name
    if (c != '\\') {
      out += c;
      continue;
    }
    // The escaped character must lie before the closing quote; otherwise the backslash escapes
    // that quote and the name is not whole.
    if (i + 2 >= field.size()) return std::string(field);
    c = field[++i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: {
        // Octal escapes have exactly three digits, the first at most 3 so the value fits a byte:
        // \303 gives 3*64 + 0*8 + 3 = 195. A multibyte UTF-8 character is rebuilt from several
        // such escapes.
        if (c < '0' || c > '3' || i + 3 >= field.size()) return std::string(field);
        const char d1 = field[i + 1], d2 = field[i + 2];
        if (d1 < '0' || d1 > '7' || d2 < '0' || d2 > '7') return std::string(field);
        out += static_cast<char>(((c - '0') << 6) | ((d1 - '0') << 3) | (d2 - '0'));
        i += 2;
      }
    }
  }
  return out;
}

std::string_view trim_ws(std::string_view text) { return base::trim_unicode_white_space(text); }

bool is_blank(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Tab to carriage return and space pass; bytes from 0x80 up may belong to Unicode white space,
    // so trim_ws decides on those.
    if (b < 0x80 && b != ' ' && (b < '\t' || b > '\r')) return false;
  }
  return trim_ws(text).empty();
}

namespace {
template <class T>
T parse_signed_number(std::string_view text, bool allow_minus) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars takes no '+', so it is stripped above; without this check "+-5" would then read
    // as -5.
    if (text.starts_with('-') || text.starts_with('+')) return 0;
  } else if (text.starts_with('-') && !allow_minus) {
    return 0;
  }
  if (text.empty()) return 0;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requires the whole text to be consumed, so "12x" gives 0 and not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}
}  // namespace

std::uint32_t parse_u32(std::string_view text) { return parse_signed_number<std::uint32_t>(text, false); }
std::int64_t parse_i64(std::string_view text) { return parse_signed_number<std::int64_t>(text, true); }

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return lines;
}

std::optional<std::string> read_regular(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  // The type check comes before the size is used, because st_size gives no content length for a
  // pipe or device.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::nullopt;
  // The size it had when looked at: what grows meanwhile is left for the next look.
  auto bytes = base::read_prefix(fd, static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::nullopt;
  return *std::move(bytes);
}

}  // namespace git
